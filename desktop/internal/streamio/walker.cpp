// The walker's set-up and its dial hooks: origin trust, pinning, the
// destination check of every connection and every proxy use.
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/unicode/props.h"
#include "diag/redact.h"
#include "netgate/netgate.h"
#include "streamio/internal.h"

namespace sonavel::streamio::internal {

namespace {

constexpr base::Duration kStallTimeout = std::chrono::seconds(15);
constexpr base::Duration kConnectTimeout = std::chrono::seconds(10);
constexpr base::Duration kDocTimeout = std::chrono::seconds(15);
constexpr base::Duration kOpenBudget = std::chrono::seconds(60);
constexpr base::Duration kIdleTimeout = std::chrono::seconds(30);
constexpr size_t kMaxHead = 64 << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<netaddr::Addr> Literal(std::string_view host) {
  auto a = netaddr::Addr::Parse(host);
  if (!a) return std::nullopt;
  return *a;
}

uint16_t PortOf(const url::URL& u) {
  auto p = netaddr::ParsePort(u.Port());
  return p ? *p : 0;
}

// Every connection the transport makes passes here (behind the network
// gate's own dialer): a numeric address is refused when the filter blocks
// it, unless this open allows private destinations or it is a proxy's.
class WalkerDialer final : public http::Dialer {
 public:
  explicit WalkerDialer(std::shared_ptr<DialState> s) : s_(std::move(s)) {}

  base::Result<void> Control(std::string_view, std::string_view address,
                             const netaddr::AddrPort& peer) override {
    if (s_->allowPrivate || s_->priv.load()) return base::Ok();
    {
      std::scoped_lock lock(s_->mu);
      if (s_->proxies.contains(std::string(address))) return base::Ok();
    }
    if (!s_->blocked(peer.addr, peer.port)) return base::Ok();
    return base::Errorf("{}: {}", destfilter::ErrDestinationNotAllowed, base::S(peer.String(), 64));
  }

 private:
  std::shared_ptr<DialState> s_;
};

}  // namespace

bool IsLocalName(std::string_view host) {
  std::string h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (auto a = Literal(h)) return a->IsLoopback();
  return false;
}

base::Result<url::URL> ParseStreamURL(std::string_view text) {
  text = base::unicode::TrimWhiteSpace(text);
  auto u = url::Parse(text);
  if (!u) {
    // The parser's texts name the faulty piece, never the address.
    return base::Errorf("{}: {}", media::ErrInvalidURL, u.error().Text());
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Errorf("{}: {}", media::Derived(media::errUnsupportedScheme),
                        base::Q(u->scheme, 16));
  }
  if (u->Hostname().empty()) return base::Errorf("{}: no host", media::ErrInvalidURL);
  u->fragment.clear();
  u->rawFragment.clear();
  return *u;
}

base::Result<std::shared_ptr<Walker>> Walker::New(std::string_view address, Options o, Tuning t) {
  SONAVEL_ASSIGN_OR_RETURN(url::URL u, ParseStreamURL(address));
  if (o.StallTimeout <= base::Duration::zero()) o.StallTimeout = kStallTimeout;
  if (o.ConnectTimeout <= base::Duration::zero()) o.ConnectTimeout = kConnectTimeout;
  if (t.clock == nullptr) t.clock = &base::SystemClock();
  if (!t.blocked) t.blocked = [](const netaddr::Addr& a, uint16_t) { return IsBlockedAddr(a); };
  if (!t.lookup) t.lookup = http::SystemResolver(o.ConnectTimeout);
  if (!t.proxy) t.proxy = http::ProxyFromEnvironment();
  if (t.pollClock == nullptr) t.pollClock = t.clock;
  if (t.docTimeout <= base::Duration::zero()) t.docTimeout = kDocTimeout;
  if (t.openBudget <= base::Duration::zero()) t.openBudget = kOpenBudget;

  std::shared_ptr<Walker> w(new Walker(std::move(o), std::move(t)));
  w->originURL_ = u;
  w->originAddr_ = netgate::hostPort(u);
  auto dial = std::make_shared<DialState>();
  dial->allowPrivate = w->o_.AllowPrivate;
  dial->blocked = w->t_.blocked;
  dial->lookup = w->t_.lookup;
  w->dial_ = dial;
  bool blockedLiteral = w->LiteralBlocked(u);
  if (w->o_.UntrustedOrigin && !w->o_.AllowPrivate) {
    w->originAddr_.clear();
    if (blockedLiteral) {
      return base::Errorf("{}: {}", destfilter::ErrDestinationNotAllowed,
                          base::S(u.Hostname(), 64));
    }
  } else if (blockedLiteral) {
    dial->priv = true;
  }

  http::TransportOptions to;
  to.tls = w->t_.tls;
  to.maxHeaderBytes = kMaxHead;
  to.dialTimeout = w->o_.ConnectTimeout;
  to.idleTimeout = kIdleTimeout;
  to.http2 = true;
  to.clock = w->t_.clock;
  to.dialer = netgate::Dial(std::make_shared<WalkerDialer>(dial));
  // Pinned dialing: the origin's name resolves to the addresses found once.
  to.resolve = [dial](const base::Context& ctx,
                      std::string_view host) -> base::Result<std::vector<netaddr::Addr>> {
    if (!dial->pinned.empty() && Lower(host) == dial->pinHost) return dial->pinned;
    return dial->lookup(ctx, host);
  };
  std::weak_ptr<Walker> weak = w;
  // The gate judges the target before the proxy choice, which may look its
  // name up: a refused request resolves nothing.
  to.proxy = netgate::ProcessGate().Proxy(
      [weak](const url::URL& target) -> base::Result<std::optional<url::URL>> {
        auto self = weak.lock();
        if (!self) return std::optional<url::URL>();
        return self->ProxyFor(target);
      });
  w->transport_ = http::Transport::New(std::move(to));
  netgate::Track(w->transport_);
  w->client_ = w->o_.Client ? w->o_.Client : w->transport_;
  return w;
}

bool Walker::IsOrigin(const url::URL& u) const {
  return u.scheme == originURL_.scheme && u.host == originURL_.host;
}

bool Walker::LiteralBlocked(const url::URL& u) const {
  auto a = Literal(u.Hostname());
  return a && t_.blocked(*a, PortOf(u));
}

void Walker::CloseIdle() { transport_->CloseIdleConnections(); }

// Pinning leaves dialing by name in place whenever it cannot help: private
// destinations allowed, an IP literal, a proxy in the way, a bad port, the
// gate's refusal, a failed lookup.
void Walker::DecideOrigin(const base::Context& ctx) {
  const url::URL& u = originURL_;
  if (o_.AllowPrivate || Literal(u.Hostname())) return;
  auto proxy = SelectProxy(u);
  if (!proxy || *proxy) return;
  std::string pin = netgate::hostPort(u);
  auto hp = netaddr::SplitHostPort(pin);
  if (!hp || !netaddr::ParsePort(hp->port)) return;
  if (!netgate::Check("tcp", pin)) return;
  auto [lctx, cancel] = base::WithTimeout(ctx, *t_.clock, o_.ConnectTimeout);
  auto addrs = t_.lookup(lctx, u.Hostname());
  cancel();
  if (!addrs || addrs->empty()) return;
  std::vector<netaddr::Addr> pinned;
  for (const netaddr::Addr& a : *addrs) pinned.push_back(a.Unmap());
  uint16_t port = *netaddr::ParsePort(hp->port);
  bool allBlocked = std::all_of(pinned.begin(), pinned.end(),
                                [&](const netaddr::Addr& a) { return t_.blocked(a, port); });
  dial_->pinHost = Lower(u.Hostname());
  dial_->pinned = std::move(pinned);
  if (allBlocked && !o_.UntrustedOrigin) dial_->priv = true;
}

// The proxy choice of every request. Local names never go to a proxy (they
// reach the address check instead); a proxied request to a blocked literal,
// or to a name that resolves here only to blocked addresses, is refused.
// Names that do not resolve here are left to the proxy (proxy-only
// networks, split DNS).
base::Result<std::optional<url::URL>> Walker::SelectProxy(const url::URL& target) const {
  if (IsLocalName(target.Hostname()) || !*t_.proxy) return std::optional<url::URL>();
  return (*t_.proxy)(target);
}

base::Result<std::optional<url::URL>> Walker::ProxyFor(const url::URL& target) const {
  auto p = SelectProxy(target);
  if (!p || !*p) return p;
  {
    std::scoped_lock lock(dial_->mu);
    dial_->proxies.insert(netgate::hostPort(**p));
  }
  if (o_.AllowPrivate || dial_->priv.load()) return p;
  if (netgate::hostPort(target) == originAddr_) return p;
  std::string host = target.Hostname();
  if (LiteralBlocked(target)) {
    return base::Errorf("{}: {}", destfilter::ErrDestinationNotAllowed, base::S(host, 64));
  }
  if (!Literal(host)) {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *t_.clock, o_.ConnectTimeout);
    auto addrs = t_.lookup(ctx, host);
    cancel();
    if (addrs && !addrs->empty() &&
        std::all_of(addrs->begin(), addrs->end(), [&](const netaddr::Addr& a) {
          return t_.blocked(a.Unmap(), PortOf(target));
        })) {
      return base::Errorf("{}: {}", destfilter::ErrDestinationNotAllowed, base::S(host, 64));
    }
  }
  return p;
}

}  // namespace sonavel::streamio::internal
