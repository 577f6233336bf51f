// Inside the test server: its routes, queued answers and what it recorded,
// apart from the networking so it stays small and free of Asio. Only
// testing/test_server.cpp uses it; tests use TestServer.
//
// Thread safety: every method may be called from any thread; one private
// mutex guards everything, and handlers run outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/http_script.h"

namespace sonavel::testing::internal {

class ServerRoutes {
 public:
  // Adds (or replaces, for the same method and path) an exact or prefix route.
  void Add(bool prefix, std::string method, std::string path, Handler handler);
  void Enqueue(std::string method, std::string path, Response r);
  // The answer for `req`, as TestServer documents the order; runs the
  // handler (on the caller's thread, outside the lock).
  Response Choose(const Request& req);

  // Counts an accepted connection; returns its number (1, 2, …).
  int OnAccept();
  void Record(Request r);
  std::vector<Request> Requests() const;
  size_t Connections() const;
  // Waits for `n` requests (or connections). Errors: "testing: …".
  base::Result<void> WaitFor(size_t n, std::chrono::milliseconds timeout, bool connections) const;
  void ClearRequests();

 private:
  struct Route {
    std::string method;
    std::string path;  // the exact path or the prefix
    Handler handler;
  };

  std::optional<Response> TakeQueued(const std::string& method, const std::string& path);
  Handler FindHandler(const std::string& method, const std::string& path) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // signalled on every request and connection
  std::vector<Route> exact_;            // guarded by mu_
  std::vector<Route> prefixes_;         // guarded by mu_
  std::map<std::pair<std::string, std::string>, std::deque<Response>> queued_;  // guarded by mu_
  std::vector<Request> requests_;                                               // guarded by mu_
  size_t connections_ = 0;                                                      // guarded by mu_
};

}  // namespace sonavel::testing::internal
