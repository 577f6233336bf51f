// A scripted HTTP/HTTPS server on loopback for tests.
//
//   TestServer srv;                                   // or TestServer srv({.tls = true});
//   srv.Handle("GET", "/a", [](const Request&) { return Response::Text(200, "hi"); });
//   srv.Enqueue("GET", "/flaky", Response::Status(503));   // first answer, then the route
//   Fetch(srv.Url("/a"));                             // "http://127.0.0.1:PORT/a"
//   EXPECT_EQ(srv.Requests().at(0).Get("User-Agent"), "Sonavel/1.0");
//
// It listens on 127.0.0.1 (or ::1) on an ephemeral port from construction
// until destruction, on its own thread. Each connection is served by its own
// asynchronous task, so a response that waits (delays, stalls) never holds up
// another connection. Connections are kept alive between requests unless the
// client or the response asks to close. See testing/http_script.h for what a
// response can do (chunks with delays, stalls, drops, raw ICY answers, Range).
//
// Choosing the answer, first match wins:
//   1. the next response queued with Enqueue for this method and path;
//   2. the handler registered with Handle for this method and exact path;
//   3. the handler registered with HandlePrefix (or ServeDir) with the longest
//      matching prefix;
//   4. "404 Not Found".
// Paths are matched without the query. The method "*" matches any method; a
// HEAD request that matches nothing falls back to the GET routes and gets
// the head only. Registering the same method and path again replaces the
// handler.
//
// HTTPS: with `tls`, the server presents a certificate for "localhost",
// "127.0.0.1" and "::1" (or `certNames`) issued by `ca` or by a CA of its
// own; clients trust CaFile() / CaPem(). TLS 1.2 and later.
//
// Threads: every public method may be called from any thread. Handlers run
// on the server's thread, one at a time, outside the server's locks; they
// must not block (script waits with Then()/Stall() instead) and may call any
// method but Stop and Start, which wait for the server's thread to end. A
// handler that throws gets a 500 answer whose body is the exception's text.
// State a handler shares with the test needs its own lock or atomics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/http_script.h"
#include "testing/tls.h"

namespace sonavel::testing {

struct TestServerOptions {
  bool tls = false;
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  // The address to listen on instead (a test host in a network namespace,
  // netns.h); the listener is made in the namespace of the constructing
  // thread.
  std::string host;
  uint16_t port = 0;  // 0 = an ephemeral port
  // The CA issuing the server certificate (tls only); null = a fresh one.
  std::shared_ptr<const TestCa> ca;
  // Names in the server certificate (tls only).
  std::vector<std::string> certNames = {"localhost", "127.0.0.1", "::1"};
};

class TestServer {
 public:
  using Options = TestServerOptions;

  // Starts listening. A failure (port taken, OpenSSL) is reported as a
  // non-fatal gtest failure, and the server stays stopped (Port() == 0 on a
  // first start).
  explicit TestServer(Options options = {});
  // Stops: closes the listener and every connection, ends the thread.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // ---- scripting ----
  void Handle(std::string method, std::string path, Handler handler);
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  // Answers requests for `method` and `path` with `response`, once, in the
  // order queued; after the queue runs dry the routes answer.
  void Enqueue(std::string method, std::string path, Response response);
  // Serves the files below `dir` for GET and HEAD under `prefix` ("/hls/"),
  // typed by extension and honouring Range. Paths with ".." segments get 404.
  void ServeDir(std::string prefix, std::filesystem::path dir);
  // Lets every stalled response go on, and every later stall pass at once,
  // until Start() runs again.
  void Release();
  // Lets only the responses stalled right now go on; a later stall holds
  // again until the next release. Returns how many were let go.
  size_t ReleaseStalled();

  // ---- addresses ----
  // The port listened on (the same across Stop/Start).
  uint16_t Port() const;
  // "http://127.0.0.1:PORT", "https://…", "http://[::1]:PORT".
  std::string Origin() const;
  // Origin() + pathAndQuery ("/a?b=1").
  std::string Url(std::string_view pathAndQuery) const;

  // ---- HTTPS ----
  // The CA that issued the server certificate; null without tls.
  const std::shared_ptr<const TestCa>& Ca() const { return ca_; }
  // Its certificate as PEM text and as a file; empty without tls.
  std::string CaPem() const;
  std::filesystem::path CaFile() const;
  // The SHA-256 digest of the server's certificate (DER), 64 lower-case hex
  // digits, for clients that pin it; empty without tls.
  const std::string& LeafSha256() const { return leafSha256_; }

  // ---- what arrived ----
  // Every request read so far, in arrival order (a copy).
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far, counted before any TLS handshake.
  size_t ConnectionCount() const;
  // Waits until at least `n` requests (connections) have arrived.
  // Errors: "testing: …" naming what arrived when `timeout` passes first.
  base::Result<void> WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  base::Result<void> WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` responses are held at a stall right now (their
  // head and the bytes before the stall written), so that ReleaseStalled
  // lets all of them go. Errors: "testing: …" when `timeout` passes first.
  base::Result<void> WaitForStalled(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the recorded requests (counts start again from zero; connection
  // numbers keep growing).
  void ClearRequests();

  // ---- life ----
  // Closes every live connection (the listener keeps accepting); returns
  // once they are closed.
  void CloseConnections();
  // Closes the listener and every connection and ends the thread; no-op
  // when stopped. Recorded requests and routes are kept.
  void Stop();
  // Starts again on the same port (or starts the first time).
  // Errors: "testing: listen on …: …" when the port cannot be bound.
  base::Result<void> Start();
  bool Running() const;

 private:
  class Impl;
  std::shared_ptr<const TestCa> ca_;  // null without tls
  std::string leafSha256_;            // empty without tls
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonavel::testing
