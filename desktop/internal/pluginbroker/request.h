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
#include "base/error.h"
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

// A refusal or failure of the broker: a kind and the rule that refused.
// Text: "pluginbroker: <kind> (<rule>)", or "pluginbroker: <kind>" without a
// rule.
struct Error {
  std::string Kind;
  std::string Rule;
  std::string Text() const {
    return Rule.empty() ? "pluginbroker: " + Kind : "pluginbroker: " + Kind + " (" + Rule + ")";
  }
  // The wire code of the plugin protocol: busy; permission_denied for
  // policy, redirect, permission and blocked-address; deadline_exceeded;
  // invalid_output for response; cancelled; quota_exceeded for too-large;
  // dependency_unavailable for anything else (transport, dns).
  std::string Code() const {
    if (Kind == "busy") return "busy";
    if (Kind == "policy" || Kind == "redirect" || Kind == "permission" ||
        Kind == "blocked-address") {
      return "permission_denied";
    }
    if (Kind == "deadline") return "deadline_exceeded";
    if (Kind == "response") return "invalid_output";
    if (Kind == "cancelled") return "cancelled";
    if (Kind == "too-large") return "quota_exceeded";
    return "dependency_unavailable";
  }
};
inline base::Error Refusal(std::string_view kind, std::string_view rule = {}) {
  return base::Error::Of(Error{std::string(kind), std::string(rule)});
}
inline const Error* AsError(const base::Error& err) noexcept { return base::As<Error>(err); }

// Executes one request for a principal (the Broker does); the authority's
// network tickets hand their requests to it.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual base::Result<Response> Do(const base::Context& ctx, const Principal& p,
                                    const Request& r) = 0;
};

// Drops what is kept for a principal's requests (the broker's transports).
class Forgetter {
 public:
  virtual ~Forgetter() = default;
  virtual void Forget(const Principal& principal) = 0;
};

}  // namespace sonavel::pluginbroker
