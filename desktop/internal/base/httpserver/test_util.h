// For tests only: a Server on 127.0.0.1 serving on its own thread, a plain
// blocking TCP client, and curl run as a peer.
//
//   hs::testutil::Running s({.handler = h});           // or (opts, tlsContext)
//   testing::ProgramResult r = hs::testutil::Curl({"-i", s.Url("/a")});
//   hs::testutil::Client c(s.port);  c.Send("GET / HTTP/1.1\r\n\r\n");  c.ReadAll();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpserver/httpserver.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::base::httpserver::testutil {

struct Running {
  explicit Running(Options o, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                   std::string_view addr = "127.0.0.1:0")
      : server(std::make_unique<Server>(std::move(o))), tls_(tls) {
    Result<Listener> l = Listener::Listen(addr);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
    if (!l) return;
    port = l->Addr()->port;
    thread = std::thread([this, l = std::move(*l)]() mutable {
      served.set_value(tls_ ? server->ServeTLS(std::move(l), tls_) : server->Serve(std::move(l)));
    });
  }
  ~Running() {
    server->Close();
    if (thread.joinable()) thread.join();
  }
  std::string Url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port, path);
  }
  std::unique_ptr<Server> server;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  uint16_t port = 0;
  std::promise<Result<void>> served;
  std::thread thread;
};

struct Client {
  explicit Client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until the server closes, or `text` has arrived when given (a 60 s
  // guard against a hang).
  std::string ReadAll() { return ReadUntil(""); }
  std::string ReadUntil(std::string_view text) {
    std::string out;
    while (text.empty() || out.find(text) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // What one read gives ("" at the end, or after 60 s without data).
  std::string ReadSome() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return "";
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  int fd = -1;
};

inline testing::ProgramResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<testing::ProgramResult> r = testing::RunProgram({.argv = argv});
  EXPECT_TRUE(r.has_value());
  return r ? *r : testing::ProgramResult{};
}

// The value of header `name` in curl's "-i" output (the last answer), or "".
inline std::string HeaderOf(std::string_view response, std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = response.rfind("HTTP/");
  size_t end = response.find("\r\n\r\n", start);
  std::string_view head = response.substr(start, end - start);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string k(line.substr(0, colon));
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == lower) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 2;
  }
  return "";
}

// The body of curl's "-i" output.
inline std::string BodyOf(std::string_view response) {
  size_t start = response.rfind("HTTP/");
  size_t end = response.find("\r\n\r\n", start);
  return end == std::string_view::npos ? "" : std::string(response.substr(end + 4));
}

}  // namespace sonavel::base::httpserver::testutil
