/*
 * Downloads images and JSON over HTTPS from hosts the options allow, within limits on time, size
 * and redirects. Get does the network work for Fetch and GetJSONDocument and follows redirects
 * itself, so that each target passes CheckURL before it is requested. Resolved addresses are
 * tested later, at connect time, by the dialer hook. The proxy hook must run before that, because
 * it records the proxies that the dialer hook exempts. A Fetcher without a State refuses to fetch.
 */
#include "artwork/fetcher.h"

#include <mutex>
#include <unordered_set>

#include "base/http/message.h"
#include "base/url/url.h"
#include "netgate/netgate.h"

namespace sonavel::artwork {

namespace http = base::http;
namespace netaddr = base::netaddr;
namespace url = base::url;

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);
constexpr int64_t kDefaultMaxBytes = 5 << 20;
constexpr int64_t kDefaultMaxPixels = 16777216;
constexpr int kDefaultMaxRedirects = 3;
constexpr std::string_view kUserAgent = "Sonavel/1 ( " SONAVEL_PRODUCT_URL " )";
constexpr std::string_view kImageAccept = "image/png,image/jpeg,image/webp,image/x-icon";

// Zero and negative limits count as unset, so options cannot ask for unlimited size or for no
// redirects at all.
FetchOptions WithDefaults(FetchOptions o) {
  if (o.Timeout <= base::Duration::zero()) o.Timeout = kDefaultTimeout;
  if (o.MaxBytes <= 0) o.MaxBytes = kDefaultMaxBytes;
  if (o.MaxPixels <= 0) o.MaxPixels = kDefaultMaxPixels;
  if (o.MaxRedirects <= 0) o.MaxRedirects = kDefaultMaxRedirects;
  // Without a host rule every host is refused, so a caller has to name what it wants to reach.
  if (!o.AllowHost) o.AllowHost = [](std::string_view) { return false; };
  if (!o.BlockedAddr) o.BlockedAddr = isBlockedAddr;
  if (!o.Proxies) o.Proxies = http::ProxyFromEnvironment();
  if (!o.Clock) o.Clock = &base::SystemClock();
  return o;
}

// "host:port" as the proxy's address appears when it is dialled: the port
// defaults to 80, or 443 for an https proxy; an IPv6 host in brackets.
std::string ProxyKey(const url::URL& p) {
  std::string port = p.Port();
  if (port.empty()) port = p.scheme == "https" ? "443" : "80";
  // IsProxy compares this text exactly with the dialled address, so both must be written the same
  // way.
  return netaddr::JoinHostPort(p.Hostname(), port);
}

base::Error Blocked(std::string_view what) {
  // Cut to 64 bytes because a host name taken from an address can be long.
  return base::Errorf("{}: {}", ErrBlockedAddress, what.substr(0, 64));
}

// Other 3xx answers, such as 304, are not followed and end in Get as status errors.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Fetcher::State {
  FetchOptions o;  // immutable after construction
  std::shared_ptr<http::RoundTripper> client;

  mutable std::mutex mu;
  std::unordered_set<std::string> proxies;  // guarded by mu; only grows

  bool IsProxy(std::string_view address) const {
    std::scoped_lock lock(mu);
    return proxies.contains(std::string(address));
  }

  // The address test of the first address and of every redirect target.
  base::Result<void> CheckURL(const url::URL& u) const {
    if (u.scheme != "https") return ErrHTTPSOnly;
    std::string host = u.Hostname();
    // A user part in the address is refused even when the host is allowed.
    if (u.user || host.empty() || !o.AllowHost(host)) return ErrHostNotAllowed;
    return base::Ok();
  }

  // The connect-time test of every resolved address. Proxies handed out by
  // the proxy choice are exempt: they are the user's own configuration.
  base::Result<void> CheckAddr(std::string_view address, const netaddr::AddrPort& peer) const {
    if (IsProxy(address)) return base::Ok();
    // A peer without a valid address counts as blocked and is not passed to BlockedAddr.
    if (!peer.addr.IsValid() || o.BlockedAddr(peer.addr)) return Blocked(peer.String());
    return base::Ok();
  }

  base::Result<std::optional<url::URL>> ChooseProxy(const url::URL& target) {
    if (!o.Proxies) return std::optional<url::URL>();  // no proxy variables at all
    auto p = o.Proxies(target);
    // A failed choice or no proxy goes back as it is; on a direct connection CheckAddr judges the
    // target itself.
    if (!p || !p->has_value()) return p;
    {
      std::scoped_lock lock(mu);
      // Recorded before the choice is returned, so CheckAddr knows the proxy by the time it is
      // dialled.
      proxies.insert(ProxyKey(**p));
    }
    // A name is resolved by the proxy, out of our sight; an address literal
    // can still be judged here.
    std::string host = target.Hostname();
    if (auto a = netaddr::Addr::Parse(host); a && o.BlockedAddr(*a)) return Blocked(host);
    return p;
  }
};

Fetcher NewFetcher(FetchOptions options) {
  auto s = std::make_shared<Fetcher::State>();
  s->o = WithDefaults(std::move(options));
  // The State owns the client, which keeps the hooks below. A shared pointer in them would close a
  // cycle and the State would never be freed.
  std::weak_ptr<Fetcher::State> weak = s;
  http::TransportOptions t;
  t.schemes = http::Schemes::kHttpsOnly;
  t.proxy = [weak](const url::URL& target) -> base::Result<std::optional<url::URL>> {
    auto st = weak.lock();
    if (!st) return std::optional<url::URL>();
    return st->ChooseProxy(target);
  };
  t.dialer = netgate::Dial(
      http::ControlDialer([weak](std::string_view, std::string_view address,
                                 const netaddr::AddrPort& peer) -> base::Result<void> {
        auto st = weak.lock();
        // Once the State is gone there are no rules left to ask, so the connection is refused.
        if (!st) return Blocked(peer.String());
        return st->CheckAddr(address, peer);
      }));
  t.resolve = s->o.Resolve;
  t.dialTimeout = s->o.Timeout;
  t.maxIdleConns = 8;
  t.idleTimeout = std::chrono::seconds(30);
  t.http2 = true;
  if (s->o.TLS) t.tls = *s->o.TLS;
  auto transport = http::Transport::New(std::move(t));
  netgate::Track(transport);
  s->client = netgate::ProcessGate().RoundTripper(transport);
  Fetcher f;
  f.s_ = std::move(s);
  return f;
}

const FetchOptions& Fetcher::Options() const {
  // Lets a Fetcher without a State still report usable limits; the static keeps the returned
  // reference valid.
  static const FetchOptions kNone = WithDefaults({});
  return s_ ? s_->o : kNone;
}

base::Result<std::string> Fetcher::Get(const base::Context& ctx, std::string_view address,
                                       std::string_view accept, int64_t cap) const {
  auto u = url::Parse(address);
  // Only text that is no address at all is a bad URL; a relative address
  // parses and then fails the scheme test like any other non-https one.
  if (!u) return base::Errorf("artwork: bad URL: {}", ErrHostNotAllowed);
  if (!s_) return ErrHostNotAllowed;
  SONAVEL_RETURN_IF_ERROR(s_->CheckURL(*u));
  // One deadline spans the first request and its redirects: with the defaults, all hops share 5
  // seconds.
  auto [rctx, cancel] = base::WithTimeout(ctx, *s_->o.Clock, s_->o.Timeout);
  struct Cancel {
    base::CancelFunc f;
    // Runs on every way out, including the returns hidden in the macros, and only after the loop
    // has finished with the response.
    ~Cancel() { f(); }
  } release{cancel};

  url::URL current = *u;
  for (int requests = 1;; ++requests) {
    http::Request req{.url = current.String()};
    req.headers.Set("User-Agent", std::string(kUserAgent));
    req.headers.Set("Accept", std::string(accept));
    req.maxBody = cap;
    SONAVEL_ASSIGN_OR_RETURN(http::Response resp, s_->client->RoundTrip(rctx, std::move(req)));
    std::string location = resp.headers.Get("Location");
    // A redirect status without a Location falls through and is reported as a status error.
    if (IsRedirect(resp.status) && !location.empty()) {
      resp.body.Close();
      // A relative Location is resolved against the current hop, not the first address.
      auto next = current.Resolve(location);
      if (!next) return http::RequestError("GET", current.Redacted(), next.error());
      // With a limit of 3, requests 1 to 3 may redirect; a redirect from the fourth fails.
      if (requests > s_->o.MaxRedirects) {
        return http::RequestError("GET", next->Redacted(), ErrTooManyRedirects);
      }
      // Tested before the next request, so an allowed host cannot lead to plain http or to a host
      // outside the rule.
      if (auto r = s_->CheckURL(*next); !r) {
        return http::RequestError("GET", next->Redacted(), r.error());
      }
      current = std::move(*next);
      continue;
    }
    if (resp.status != 200) return NewStatusError(resp.status);
    // Refuses early on the declared length; ReadAll still holds the body that really arrives to
    // the cap.
    if (resp.contentLength > cap) return ErrTooLarge;
    auto body = resp.body.ReadAll(cap);
    if (!body && base::Is(body.error(), http::ErrBodyTooLarge)) return ErrTooLarge;
    return body;
  }
}

base::Result<FetchedImage> Fetcher::Fetch(const base::Context& ctx,
                                          std::string_view address) const {
  // Options() rather than s_->o, since s_ may be null; Get then returns the error.
  SONAVEL_ASSIGN_OR_RETURN(std::string body, Get(ctx, address, kImageAccept, Options().MaxBytes));
  SONAVEL_ASSIGN_OR_RETURN(FetchedImage img, Check(Bytes(std::move(body)), Options().MaxPixels));
  // Keeps the address that was asked for, not the one the redirects ended at.
  img.URL = std::string(address);
  return img;
}

base::Result<base::json::Document> Fetcher::GetJSONDocument(const base::Context& ctx,
                                                            std::string_view address,
                                                            int64_t maxBytes) const {
  SONAVEL_ASSIGN_OR_RETURN(std::string body, Get(ctx, address, "application/json", maxBytes));
  base::json::ParseOptions p;
  p.maxBytes = size_t(maxBytes);
  // Repeated keys pass the parser here; LenientRead settles them by letting the last one win.
  p.duplicates = base::json::Duplicates::kAllow;
  p.strings = base::json::StringMode::kReplace;
  return base::json::Parse(body, p);
}

const base::json::ReadOptions& LenientRead() {
  static const base::json::ReadOptions kLenient{.unknown = base::json::Unknown::kIgnore,
                                                .match = base::json::Match::kFold,
                                                .repeated = base::json::Repeated::kLastWins,
                                                .nulls = base::json::Nulls::kAsAbsent};
  return kLenient;
}

}  // namespace sonavel::artwork
