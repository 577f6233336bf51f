// The network broker of sandboxed plugins: for an admitted network ticket it
// makes exactly one HTTPS GET of one granted endpoint, and nothing else.
//
//   auto broker = pluginbroker::Broker::New(authority);     // the run's Authorizer
//   auto r = broker->Do(ticketCtx, principal, {.EndpointID = "search", .Query = {{"term", "x"}}});
//   if (!r) code = pluginbroker::AsError(r.error())->Code();
//
// For each request: the authorizer must confirm the endpoint for the ticket
// in the context; the declaration is validated; the URL is built from the
// host, the filled path and the form-encoded query; the host is resolved
// (2 s) and every address must pass the destination filter before anything
// connects; only port 443 with certificate verification (TLS 1.2 or later),
// no proxy, no redirect, no compression; answers within 10 s, headers of at
// most 16384 bytes, bodies of at most 131072 bytes, text endpoints only
// UTF-8 HTML or plain text. Every connection goes through the network gate:
// in offline mode nothing is resolved or sent, and entering offline mode
// closes a request's connection even while its answer is still coming.
// Request headers: Accept, Accept-Encoding
// "identity" and the User-Agent "Sonavel/1 ( <product address> )"; never a
// cookie or a credential. Nine response headers come back.
//
// Errors are pluginbroker::Error {Kind, Rule} (request.h).
//
// Threads: Do from many tasks at once; the transport table's lock is held
// only while the table is read or changed. At most 4 requests of one
// transport run at once (one connection each), so no host sees more than 4
// connections of a transport.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http/transport.h"
#include "base/netaddr/netaddr.h"
#include "pluginbroker/request.h"

namespace sonavel::pluginbroker {

// Resolves a host name (network "ip"): its addresses in the order to try.
using LookupFunc = std::function<base::Result<std::vector<base::netaddr::Addr>>(
    const base::Context& ctx, std::string_view network, std::string_view host)>;

struct Options {
  LookupFunc Resolver;           // empty: the system's resolver
  std::string RootsPEM;          // empty: the system's roots
  base::Clock* Clock = nullptr;  // null: the system clock
};

class Broker final : public Doer, public Forgetter {
 public:
  // `auth` must outlive the broker.
  static std::unique_ptr<Broker> New(Authorizer& auth, Options opts = {});
  ~Broker() override;

  base::Result<Response> Do(const base::Context& ctx, const Principal& p,
                            const Request& r) override;
  // Closes the idle connections of the principal's transports and drops
  // them; requests in flight finish on their connections.
  void Forget(const Principal& p) override;
  // Closes the idle connections of every transport.
  void CloseIdle();
  // Transports kept now.
  size_t Transports() const;

 private:
  struct identity {
    Principal p;
    std::string id;
    std::string origin;
    auto operator<=>(const identity&) const = default;
  };
  struct entry;
  Broker(Authorizer& auth, Options opts);
  base::Result<std::shared_ptr<entry>> transport(const identity& key, const std::string& host);

  Authorizer& auth_;
  const Options opts_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<identity, std::shared_ptr<entry>> transports_;  // guarded by mu_
};

// ---- the rules, for tests ----

// The endpoint's host, or {"policy", "method" | "origin" | "path" |
// "response-kind" | "query"}.
base::Result<std::string> validateEndpoint(const Endpoint& e);
// "https://" + host + the filled path + "?" and the sorted, form-encoded
// query. Errors: {"policy", "path-value" | "query" | "url-size"}.
base::Result<std::string> requestURL(const std::string& host, const Endpoint& e, const Request& r);
// Whether `v` is a valid value of a query parameter of type `type`.
bool validValue(std::string_view type, std::string_view v);
// Whether exactly one Content-Type value names UTF-8 HTML or plain text.
bool checkTextContentType(const std::vector<std::string>& values);

}  // namespace sonavel::pluginbroker
