/*
 * Runs nginx as a child process from a configuration generated in a temporary folder, and reports
 * what reached it from two sources. The access log, re-read from disk on each call, tells of
 * finished requests. The status page, fetched with curl, tells of accepted connections. Start
 * takes a baseline of that counter once both ports answer, and Accepted later subtracts it.
 */
#include "testing/nginx.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

namespace sonavel::testing {

base::Result<Nginx> Nginx::Start(Options o) {
  TempDir conf;
  std::string host = o.ns ? o.ns->Inside() : "127.0.0.1";
  // A namespace has ports of its own, so fixed numbers cannot clash there; on loopback both are
  // picked at run time.
  uint16_t port = o.ns ? (o.tls ? 443 : 80) : FreePort();
  uint16_t statusPort = o.ns ? 8080 : FreePort();
  std::filesystem::path log = conf / "access.log";
  conf.Write("access.log", "");
  std::string tls;
  if (o.tls) {
    conf.Write("leaf.pem", o.tls->certPem);
    conf.Write("leaf.key", o.tls->keyPem);
    // This lands right after "listen HOST:PORT", hence the leading blank and no final semicolon:
    // the template supplies it.
    tls = fmt::format(
        " ssl;\n    ssl_certificate {0}/leaf.pem;\n    ssl_certificate_key {0}/leaf.key",
        conf.Path().string());
  }
  // Doubled braces are literal ones to fmt. The status server stays plain HTTP and unlogged, so
  // status reads never show up in Requests.
  conf.Write("nginx.conf",
             fmt::format(R"(user root root;
daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  types {{
    video/mp4 mp4;
    video/mp2t ts;
    application/vnd.apple.mpegurl m3u8;
  }}
  default_type application/octet-stream;
  log_format plain '$request_method $uri $status';
  access_log {dir}/access.log plain;
  client_body_temp_path {dir}/body;
  sendfile off;
  server {{
    listen {host}:{port}{tls};
    root {root};
    etag on;
  }}
  server {{
    listen {host}:{statusPort};
    access_log off;
    location = /status {{ stub_status; }}
  }}
}}
)",
                         fmt::arg("dir", conf.Path().string()), fmt::arg("host", host),
                         fmt::arg("port", port), fmt::arg("tls", tls),
                         fmt::arg("statusPort", statusPort), fmt::arg("root", o.root.string())));
  std::vector<std::string> argv = {"nginx", "-p", conf.Path().string(), "-c",
                                   (conf / "nginx.conf").string()};
  if (o.ns) argv.insert(argv.begin(), {"ip", "netns", "exec", o.ns->Name()});
  SONAVEL_ASSIGN_OR_RETURN(ChildPeer peer, ChildPeer::Start({.argv = argv}));
  Nginx n(std::move(peer));
  n.host_ = host;
  n.port_ = port;
  n.statusPort_ = statusPort;
  n.tls_ = o.tls.has_value();
  n.log_ = log;
  n.conf_ = std::move(conf);
  for (uint16_t p : {port, statusPort}) {
    if (auto up = WaitForPort(p, std::chrono::seconds(60), host); !up) {
      return base::Error::New(
          fmt::format("testing: nginx: {}: {}", up.error().Text(), n.peer_.Stderr()));
    }
  }
  // The probes above and this read itself are connections too, so the baseline includes them.
  SONAVEL_ASSIGN_OR_RETURN(n.before_, n.accepts());
  return n;
}

std::string Nginx::Url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host_, port_, path);
}

base::Result<size_t> Nginx::accepts() const {
  // "Active connections: 1 \nserver accepts handled requests\n 16 16 31 \n…"
  SONAVEL_ASSIGN_OR_RETURN(
      ProgramResult r,
      RunProgram({.argv = {"curl", "-sS", "--max-time", "30", "--noproxy", "*",
                           fmt::format("http://{}:{}/status", host_, statusPort_)}}));
  size_t at = r.out.find("requests\n");
  // Without -f curl exits 0 even for an HTTP error page, so the text is checked as well.
  if (r.exitCode != 0 || at == std::string::npos) {
    return base::Error::New(fmt::format("testing: nginx: status: {}{}", r.out, r.err));
  }
  // "requests\n" is 9 characters; stoull skips the blank after it and stops at the next, so " 16
  // 16 31" gives 16, the accepts.
  return size_t(std::stoull(r.out.substr(at + 9)));
}

// With a baseline of 3 and two client connections, the first call reads 6 and returns 6 - 3 - 1 =
// 2; a second reads 7 and returns 7 - 3 - 2 = 2.
base::Result<size_t> Nginx::Accepted() const {
  SONAVEL_ASSIGN_OR_RETURN(size_t all, accepts());
  // Each status read is an accepted connection of its own.
  return all - before_ - ++statusReads_;
}

std::vector<std::string> Nginx::Requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

size_t Nginx::Count(std::string_view path) const {
  // The closing blank keeps "/a.ts" from also counting "/a.tsx".
  std::string prefix = fmt::format("GET {} ", path);
  size_t n = 0;
  for (const std::string& l : Requests()) n += l.starts_with(prefix);
  return n;
}

bool Nginx::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit) const {
  // The watch is set before the first reading, so a line logged between a reading and the poll
  // leaves an event queued and wakes it.
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return done(Requests());
  ::inotify_add_watch(fd, log_.c_str(), IN_MODIFY);
  auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (;;) {
    if (done(Requests())) {
      ok = true;
      break;
    }
    // After a poll that times out, the log is read once more before this gives up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, int(left.count())) > 0) {
      char buf[4096];
      // Drains the queue, as leftover events would make the next poll return at once; non-blocking
      // reads end the loop when it is empty.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace sonavel::testing
