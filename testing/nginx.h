// nginx (nginx-light) serving a folder, for tests that want a real web
// server (ranges, ETags, static files as browsers and players meet them)
// and its access log as the record of what reached it. On loopback, or
// inside a network namespace the test made (testing/netns.h).
//
//   SONAVEL_SKIP_UNLESS_PROGRAM("nginx");
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto ns, NetNamespace::Create());
//   SONAVEL_ASSERT_OK_AND_ASSIGN(Nginx web, Nginx::Start({.root = dir.Path(), .ns = ns.get()}));
//   Open(web.Url("/media/clip.mp4"));                    // http://198.51.100.7:80/media/clip.mp4
//   web.WaitFor([](auto& log) { return log.size() > 2; }, 30s);
//   EXPECT_THAT(web.Requests(), Contains("GET /media/clip.mp4 206"));
//   EXPECT_EQ(web.Accepted(), 3u);       // connections, also those that sent nothing
//
// With `tls` it serves HTTPS with that certificate (port 443 in a
// namespace), for clients that trust its CA (testing/tls.h).
//
// The access log has one line a request when nginx finished it: the
// method, the path (no query) and the status, separated by blanks. nginx
// runs as one process in the foreground (no workers) and stops with the
// object.
//
// Threads: one thread uses the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/netns.h"
#include "testing/peers.h"
#include "testing/tls.h"

namespace sonavel::testing {

class Nginx {
 public:
  struct Options {
    std::filesystem::path root;        // served as "/"
    const NetNamespace* ns = nullptr;  // null: loopback
    std::optional<CertAndKey> tls;     // HTTPS with this certificate
  };
  // Starts it and waits until it accepts connections: on 127.0.0.1 at a
  // free port, or on the namespace's inside address at port 80 (443 with
  // tls).
  // Errors: ChildPeer's; "testing: nginx: …" when it never accepted.
  static base::Result<Nginx> Start(Options o);

  // http://HOST:PORT (https with tls) followed by `path`.
  std::string Url(std::string_view path) const;
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }

  // The access log so far, a line a request ("GET /index.m3u8 200").
  std::vector<std::string> Requests() const;
  // Lines of the access log that begin with "GET " + path + " ".
  size_t Count(std::string_view path) const;
  // Waits until `done` holds over the access log (checked at once and at
  // every write to it), at most `limit` (only a broken run takes that long).
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Connections accepted on the served port since Start returned, counted
  // when accepted (before a TLS handshake or a request), read from nginx's
  // status page on a port of its own (those reads are not counted).
  // Errors: "testing: nginx: status: …".
  base::Result<size_t> Accepted() const;

 private:
  explicit Nginx(ChildPeer peer) : peer_(std::move(peer)) {}
  TempDir conf_;    // its configuration and logs; outlives the process
  ChildPeer peer_;  // stopped first
  // Every connection nginx has accepted, status reads included.
  base::Result<size_t> accepts() const;

  std::string host_;
  uint16_t port_ = 0;
  uint16_t statusPort_ = 0;
  bool tls_ = false;
  std::filesystem::path log_;
  size_t before_ = 0;               // accepts() when Start returned
  mutable size_t statusReads_ = 0;  // reads of the status page since then
};

}  // namespace sonavel::testing
