/*
 * Decides what the test server answers and keeps count of what reached it. Choose tries queued
 * one-shot answers, then exact routes, then the longest matching prefix, and falls back to 404.
 * Record and OnAccept feed the counters that WaitFor sleeps on through cv_. TakeQueued and
 * FindHandler take no lock themselves: Choose calls them with mu_ held.
 */
#include "testing/server_routes.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace sonavel::testing::internal {

namespace {

bool MethodMatches(const std::string& routeMethod, const std::string& method) {
  return routeMethod == "*" || routeMethod == method;
}

}  // namespace

void ServerRoutes::Add(bool prefix, std::string method, std::string path, Handler handler) {
  Route route{std::move(method), std::move(path), std::move(handler)};
  std::scoped_lock l(mu_);
  std::vector<Route>& routes = prefix ? prefixes_ : exact_;
  // Replacing in place keeps the route's position, which matters when two exact routes match, say
  // "GET" and "*" on one path: the one added first wins.
  auto same = std::ranges::find_if(
      routes, [&](const Route& r) { return r.method == route.method && r.path == route.path; });
  if (same != routes.end()) {
    *same = std::move(route);
  } else {
    routes.push_back(std::move(route));
  }
}

void ServerRoutes::Enqueue(std::string method, std::string path, Response r) {
  std::scoped_lock l(mu_);
  queued_[{std::move(method), std::move(path)}].push_back(std::move(r));
}

std::optional<Response> ServerRoutes::TakeQueued(const std::string& method,
                                                 const std::string& path) {
  for (const std::string& m : {method, std::string("*")}) {
    auto it = queued_.find({m, path});
    // A drained queue stays in the map, hence the check for empty.
    if (it == queued_.end() || it->second.empty()) continue;
    Response r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  return std::nullopt;
}

Handler ServerRoutes::FindHandler(const std::string& method, const std::string& path) const {
  for (const Route& r : exact_) {
    if (MethodMatches(r.method, method) && r.path == path) return r.handler;
  }
  const Route* best = nullptr;
  for (const Route& r : prefixes_) {
    // For "/a/b/c" the prefix "/a/b/" beats "/a/". On equal length the strict comparison keeps the
    // route added first.
    if (MethodMatches(r.method, method) && path.starts_with(r.path) &&
        (best == nullptr || r.path.size() > best->path.size())) {
      best = &r;
    }
  }
  return best ? best->handler : Handler();
}

Response ServerRoutes::Choose(const Request& req) {
  // Holds a copy of the route's handler, so it can run after the lock is gone, even if Add
  // replaces the route meanwhile or the handler calls back into this object.
  Handler handler;
  {
    std::scoped_lock l(mu_);
    std::vector<std::string> methods = {req.method};
    // HEAD falls back to what GET would answer, but a queued answer or route for HEAD or "*" is
    // found first.
    if (req.method == "HEAD") methods.push_back("GET");
    for (const std::string& m : methods) {
      if (std::optional<Response> q = TakeQueued(m, req.path)) return std::move(*q);
      if ((handler = FindHandler(m, req.path))) break;
    }
  }
  if (!handler) return Response::Text(404, "not found\n");
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return Response::Text(500, fmt::format("testing: handler threw: {}\n", e.what()));
  } catch (...) {
    return Response::Text(500, "testing: handler threw\n");
  }
}

int ServerRoutes::OnAccept() {
  std::scoped_lock l(mu_);
  ++connections_;
  cv_.notify_all();
  return static_cast<int>(connections_);
}

void ServerRoutes::Record(Request r) {
  std::scoped_lock l(mu_);
  requests_.push_back(std::move(r));
  cv_.notify_all();
}

std::vector<Request> ServerRoutes::Requests() const {
  std::scoped_lock l(mu_);
  return requests_;
}

size_t ServerRoutes::Connections() const {
  std::scoped_lock l(mu_);
  return connections_;
}

void ServerRoutes::ClearRequests() {
  std::scoped_lock l(mu_);
  requests_.clear();
}

base::Result<void> ServerRoutes::WaitFor(size_t n, std::chrono::milliseconds timeout,
                                         bool connections) const {
  const char* what = connections ? "connections" : "requests";
  std::unique_lock l(mu_);
  // Counts are totals, not arrivals since the call: requests start over at ClearRequests,
  // connections do not. Waiting for a number already reached returns at once.
  auto count = [&] { return connections ? connections_ : requests_.size(); };
  if (cv_.wait_for(l, timeout, [&] { return count() >= n; })) return base::Ok();
  return base::Error::New(fmt::format("testing: {} {} arrived within {} ms, want {}", count(), what,
                                      timeout.count(), n));
}

}  // namespace sonavel::testing::internal
