// The broker's request and answer records, and the port through which it
// asks who may call what. The authority of a plugin run implements
// `Authorizer`; the authority's network tickets hand `Request`s to whatever
// executes them (the broker) and get `Response`s back.
//
//   pluginbroker::Request r{.EndpointID = "search", .Query = {{"term", "x"}}};
//   if (auto e = authorizer.Endpoint(ctx, principal, r.EndpointID)) ...
//
// Thread safety: values; Authorizer implementations are called from many
// request tasks at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "pluginbroker/endpoint.h"

namespace sonavel::pluginbroker {

// One request of a plugin: a granted endpoint and the values it supplies.
struct Request {
  std::string EndpointID;
  std::map<std::string, std::string> Query;  // by query key
  std::map<std::string, std::string> Path;   // by placeholder name
  bool operator==(const Request&) const = default;
};

// What came back: the status, the kept headers (canonical names, one value
// each) and the body.
struct Response {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Header;
  std::string Body;
};

// Confirms, for the request running under `ctx`, that `principal` may call
// the endpoint `id` now, and returns its declaration; nullopt refuses. It
// never fails otherwise.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual std::optional<pluginbroker::Endpoint> Endpoint(const base::Context& ctx,
                                                         const Principal& principal,
                                                         std::string_view id) = 0;
};

}  // namespace sonavel::pluginbroker
