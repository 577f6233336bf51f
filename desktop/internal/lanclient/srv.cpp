/*
 * Wraps dial hooks and round trippers so that the offline rule and the token rule hold at
 * connection time. Addresses are filtered when a name is resolved and checked again on the actual
 * peer in Control, since either step can be reached without the other. A request with a token
 * tries the local-only transport first; ErrPeerNotLocal from its dialer triggers the repeat
 * without the token and sets a marker in the context. That marker must be placed with
 * WithWithheldMarker beforehand. The process gate is asked on each call, so switching offline mode
 * affects objects already built.
 */
#include "lanclient/srv.h"

#include <atomic>

#include <fmt/format.h>

#include "base/dns/dns.h"
#include "base/url/url.h"
#include "netgate/netgate.h"

namespace sonavel::lanclient {
namespace {

using base::Error;
using base::Result;
using base::netaddr::Addr;

// Holds a pointer to an atomic because contexts are passed as const: the round tripper can set the
// flag and the caller, perhaps on another thread, sees it.
const base::ContextKey<std::shared_ptr<std::atomic<bool>>> withheldKey;

class OfflineDialer final : public http::Dialer {
 public:
  OfflineDialer(std::shared_ptr<http::Dialer> next, PeerLocalFunc local)
      : next_(std::move(next)), local_(std::move(local)) {}
  Result<void> Check(std::string_view network, std::string_view address) override {
    SONAVEL_RETURN_IF_ERROR(netgate::ProcessGate().Check(network, address));
    return next_ ? next_->Check(network, address) : base::Ok();
  }
  Result<void> Control(std::string_view network, std::string_view address,
                       const base::netaddr::AddrPort& peer) override {
    // Judges the peer's address, not the address text, which may be a name. Online, local_ is not
    // consulted.
    if (netgate::ProcessGate().Offline() && !local_(peer.addr)) return netgate::ErrOffline;
    return next_ ? next_->Control(network, address, peer) : base::Ok();
  }
  Result<void> Connected(const std::shared_ptr<http::Conn>& conn) override {
    return next_ ? next_->Connected(conn) : base::Ok();
  }

 private:
  std::shared_ptr<http::Dialer> next_;
  PeerLocalFunc local_;
};

// Applies whether or not the gate is offline. Check lets names through, as the peer is known only
// in Control.
class LocalPeerDialer final : public http::Dialer {
 public:
  LocalPeerDialer(std::shared_ptr<http::Dialer> next, PeerLocalFunc local)
      : next_(std::move(next)), local_(std::move(local)) {}
  Result<void> Check(std::string_view network, std::string_view address) override {
    return next_ ? next_->Check(network, address) : base::Ok();
  }
  Result<void> Control(std::string_view network, std::string_view address,
                       const base::netaddr::AddrPort& peer) override {
    if (!local_(peer.addr)) return ErrPeerNotLocal;
    return next_ ? next_->Control(network, address, peer) : base::Ok();
  }
  Result<void> Connected(const std::shared_ptr<http::Conn>& conn) override {
    return next_ ? next_->Connected(conn) : base::Ok();
  }

 private:
  std::shared_ptr<http::Dialer> next_;
  PeerLocalFunc local_;
};

class SRVRoundTripper final : public http::RoundTripper {
 public:
  SRVRoundTripper(std::shared_ptr<http::RoundTripper> local,
                  std::shared_ptr<http::RoundTripper> plain)
      : local_(std::move(local)), plain_(std::move(plain)) {}
  Result<http::Response> RoundTrip(const base::Context& ctx, http::Request req) override {
    // Without a token there is nothing to withhold, so the local attempt is skipped and the marker
    // stays as it was.
    if (!req.headers.Has("Authorization")) return plain_->RoundTrip(ctx, std::move(req));
    // Copied before req is moved away, as the second attempt needs its own request.
    http::Request copy = req;
    auto r = local_->RoundTrip(ctx, std::move(req));
    // Only this error allows a repeat. It is raised before connecting, so the server cannot
    // receive the request twice; other failures and all responses are returned as they are.
    if (r || !base::Is(r.error(), ErrPeerNotLocal)) return r;
    copy.headers.Del("Authorization");
    // Without a marker the request still goes out; the withholding is just not recorded.
    if (const auto* m = ctx.Value(withheldKey)) (*m)->store(true);
    return plain_->RoundTrip(ctx, std::move(copy));
  }

 private:
  std::shared_ptr<http::RoundTripper> local_, plain_;
};

class OfflineDialErrors final : public http::RoundTripper {
 public:
  explicit OfflineDialErrors(std::shared_ptr<http::RoundTripper> next) : next_(std::move(next)) {}
  Result<http::Response> RoundTrip(const base::Context& ctx, http::Request req) override {
    // Parsed first because req is moved into the next call.
    auto u = base::url::Parse(req.url);
    auto r = next_->RoundTrip(ctx, std::move(req));
    if (r || !base::Is(r.error(), http::ErrDial) || !netgate::ProcessGate().Offline()) return r;
    // An IP literal involved no name lookup, so its dial error is left as it is.
    if (!u || Addr::Parse(u->Hostname())) return r;
    return Error::Wrapping(fmt::format("{}: {}", ErrLocalNoAnswer.Text(), r.error().Text()),
                           {ErrLocalNoAnswer, r.error()});
  }

 private:
  std::shared_ptr<http::RoundTripper> next_;
};

}  // namespace

bool srvLocalIP(const Addr& ip) {
  Addr u = ip.Unmap();
  if (u.Is4()) {
    auto b = u.As4();
    return netgate::LocalIP(b);
  }
  auto b = u.As16();
  return netgate::LocalIP(b);
}

DialHooks SRVOfflineDial(DialHooks next, PeerLocalFunc local, LookupIPFunc lookup) {
  // Filled in before the dialer and the lambda copy it, since both call it without testing for
  // empty.
  if (!local) local = srvLocalIP;
  if (!lookup) {
    lookup = [](const base::Context& ctx, std::string_view host) {
      base::dns::Options o;
      // Limits which nameservers may be asked, so that offline even the query goes only where the
      // gate permits local discovery.
      o.allowServer = [](std::string_view network, const base::netaddr::AddrPort& server) {
        return netgate::CheckLocalDiscovery(network, server.String()).has_value();
      };
      return base::dns::Resolver(std::move(o)).LookupHost(host, base::dns::Family::kAny, ctx);
    };
  }
  http::ResolveFunc plainResolve =
      next.resolve ? next.resolve : http::SystemResolver(std::chrono::seconds(10));
  DialHooks out;
  out.dialer = std::make_shared<OfflineDialer>(next.dialer, local);
  // Captures by value because the hook outlives this call.
  out.resolve = [plainResolve, local, lookup](const base::Context& ctx,
                                              std::string_view host) -> Result<std::vector<Addr>> {
    if (!netgate::ProcessGate().Offline()) return plainResolve(ctx, host);
    if (auto ip = Addr::Parse(host)) {
      if (!local(*ip)) return netgate::ErrOffline;
      return std::vector<Addr>{*ip};
    }
    SONAVEL_ASSIGN_OR_RETURN(std::vector<Addr> all, lookup(ctx, host));
    std::vector<Addr> kept;
    for (const Addr& a : all) {
      if (local(a)) kept.push_back(a);
    }
    // An empty list would hide the reason, so the refusal is reported as being offline. A failed
    // lookup returns its own error above.
    if (kept.empty()) return netgate::ErrOffline;
    return kept;
  };
  return out;
}

std::shared_ptr<http::RoundTripper> srvOfflineDialErrors(std::shared_ptr<http::RoundTripper> next) {
  return std::make_shared<OfflineDialErrors>(std::move(next));
}

std::shared_ptr<http::Dialer> localPeerDial(std::shared_ptr<http::Dialer> next,
                                            PeerLocalFunc local) {
  if (!local) local = srvLocalIP;
  return std::make_shared<LocalPeerDialer>(std::move(next), std::move(local));
}

std::shared_ptr<http::RoundTripper> NewSRVRoundTripper(std::shared_ptr<http::RoundTripper> local,
                                                       std::shared_ptr<http::RoundTripper> plain) {
  return std::make_shared<SRVRoundTripper>(std::move(local), std::move(plain));
}

// Each call makes a new flag; requests sharing one context also share its flag.
base::Context WithWithheldMarker(const base::Context& ctx) {
  return base::WithValue(ctx, withheldKey, std::make_shared<std::atomic<bool>>(false));
}

bool TokenWithheld(const base::Context& ctx) {
  const auto* m = ctx.Value(withheldKey);
  return m && (*m)->load();
}

Error withheldError::Unwrap() const {
  return Error::Wrapping(api.Text(), {Error::Of(api), ErrTokenWithheld});
}

Error WithheldError(const Error& apiErr) {
  const APIError* a = base::As<APIError>(apiErr);
  // Errors without an APIError pass through unchanged. The status is not examined, so calling this
  // only for a 401 is up to the caller.
  if (!a) return apiErr;
  return Error::Of(withheldError{*a});
}

}  // namespace sonavel::lanclient
