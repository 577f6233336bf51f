/*
 * Judges host:port texts and connected peers against a switchable offline mode, and closes
 * connections that a change of state has ruled out. One normalising function builds the keys for
 * the stored sets and for each lookup, so both sides compare alike. The dialer wrapper asks the
 * gate before a dial, before the socket connects and after it has connected; that last step also
 * registers the connection for later sweeps. Transports are remembered separately, for their idle
 * pools. Wrappers hold the gate by shared pointer, while connection callbacks hold it weakly. The
 * free functions forward to one process-wide gate.
 */
#include "netgate/netgate.h"

#include <algorithm>

#include "base/netaddr/netaddr.h"
#include "base/unicode/case.h"

namespace sonavel::netgate {
namespace {

namespace netaddr = base::netaddr;

// Fixed addresses, parsed once when the component starts.
struct Fixed {
  netaddr::Addr metadata = *netaddr::Addr::Parse("169.254.169.254");
  netaddr::Addr mdns4 = *netaddr::Addr::Parse("224.0.0.251");
  netaddr::Addr mdns6 = *netaddr::Addr::Parse("ff02::fb");
};
// Built on the first call rather than at load, so it can be used whatever the initialisation
// order; C++ makes that first call thread-safe. The dereferenced parses rely on the literals being
// valid addresses.
const Fixed& Addrs() {
  static const Fixed fixed;
  return fixed;
}

// The normalised form of a host:port text; names are never resolved, so a
// name and its address give different keys, and the port text is kept as
// written (0443 is not 443).
std::optional<std::string> key(std::string_view text) {
  auto hp = netaddr::SplitHostPort(text);
  if (!hp.has_value() || hp->host.empty() || hp->port.empty()) return std::nullopt;
  std::string_view host = hp->host;
  // Only one dot goes: "NAS.Local.:8443" gives "nas.local:8443", while a host ending in two dots
  // keeps one and is a different key.
  if (host.ends_with('.')) host.remove_suffix(1);
  return netaddr::JoinHostPort(base::unicode::SimpleLower(host), hp->port);
}

// Entries that give no key are skipped, and spellings that normalise alike collapse into one
// element.
std::unordered_set<std::string> keys(const std::vector<std::string>& entries) {
  std::unordered_set<std::string> out;
  for (const auto& e : entries) {
    if (auto k = key(e)) out.insert(*std::move(k));
  }
  return out;
}

// Goes through the raw bytes so that LocalIP stays the single definition of local. An address that
// is neither IPv4 nor IPv6 counts as not local.
bool LocalAddr(const netaddr::Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    return LocalIP(b);
  }
  if (a.Is6()) {
    auto b = a.As16();
    return LocalIP(b);
  }
  return false;
}

}  // namespace

// ---- The dialer ----

class GatedDialer final : public http::Dialer {
 public:
  // A null next becomes a plain http::Dialer, so the methods below can call next_ without testing
  // it.
  GatedDialer(std::shared_ptr<Gate> g, std::shared_ptr<http::Dialer> next)
      : g_(std::move(g)), next_(next ? std::move(next) : std::make_shared<http::Dialer>()) {}

  base::Result<void> Check(std::string_view network, std::string_view address) override {
    SONAVEL_RETURN_IF_ERROR(g_->Check(network, address));
    return next_->Check(network, address);
  }

  base::Result<void> Control(std::string_view network, std::string_view address,
                             const netaddr::AddrPort& peer) override {
    // A local-only host that resolves to a public address is refused here,
    // before the connection exists, rather than left to the next sweep.
    if (g_->Offline() && g_->LocalOnlyListed(address) && !LocalAddr(peer.addr)) return ErrOffline;
    return next_->Control(network, address, peer);
  }

  base::Result<void> Connected(const std::shared_ptr<http::Conn>& conn) override {
    SONAVEL_RETURN_IF_ERROR(next_->Connected(conn));
    if (conn->Network().starts_with("unix")) return base::Ok();
    // Must come before the check below. If offline mode begins after this line, its sweep finds
    // the connection in the map; if it began earlier, the check sees it. Checking first would
    // leave a gap in which neither notices.
    g_->Add(conn);
    // Offline mode, or a change of the library set, may have come while the
    // dial was in flight.
    bool refused = !g_->Check(conn->Network(), conn->Address()).has_value() ||
                   (g_->Offline() && g_->PublicPeerOfLocalOnly(*conn));
    if (refused) {
      // Closing also runs the callback that Add registered, which takes the connection out of the
      // gate's map.
      conn->Close();
      return ErrOffline;
    }
    return base::Ok();
  }

 private:
  const std::shared_ptr<Gate> g_;
  const std::shared_ptr<http::Dialer> next_;
};

namespace {

class GatedRoundTripper final : public http::RoundTripper {
 public:
  GatedRoundTripper(std::shared_ptr<Gate> g, std::shared_ptr<http::RoundTripper> next)
      : g_(std::move(g)), next_(std::move(next)) {}

  base::Result<http::Response> RoundTrip(const base::Context& ctx, http::Request req) override {
    if (auto u = base::url::Parse(req.url); u.has_value()) {
      // The check is made on the request's target, even when a proxy would carry the request.
      if (auto r = g_->Check("tcp", hostPort(*u)); !r) {
        return http::RequestError(req.method, u->Redacted(), r.error());
      }
    }
    return next_->RoundTrip(ctx, std::move(req));
  }

 private:
  const std::shared_ptr<Gate> g_;
  const std::shared_ptr<http::RoundTripper> next_;
};

}  // namespace

// ---- Gate ----

std::shared_ptr<Gate> Gate::New() { return std::shared_ptr<Gate>(new Gate()); }

void Gate::SetOffline(bool on) {
  bool entering;
  {
    std::unique_lock lock(mu_);
    entering = on && !offline_;
    offline_ = on;
  }
  // Runs with mu_ released, because the sweep reads the mode and sets under the same non-recursive
  // lock. The flag is already set by now, so dials that finish during the sweep are refused by
  // their own second check.
  if (entering) {
    CloseIdle();
    CloseForbidden();
  }
}

bool Gate::Offline() const {
  std::shared_lock lock(mu_);
  return offline_;
}

void Gate::SetLibrary(const std::vector<std::string>& hostPorts) {
  // Parsed before locking, so concurrent checks wait only for the move.
  auto set = keys(hostPorts);
  std::unique_lock lock(mu_);
  allowed_ = std::move(set);
}

void Gate::SetLocalOnly(const std::vector<std::string>& hostPorts) {
  auto set = keys(hostPorts);
  bool offline;
  {
    std::unique_lock lock(mu_);
    localOnly_ = std::move(set);
    // Read under the same lock as the change: if it is false here, a later switch to offline mode
    // does its own sweep and sees the new set.
    offline = offline_;
  }
  if (offline) CloseForbidden();
}

base::Result<void> Gate::Check(std::string_view network, std::string_view address) const {
  if (network.starts_with("unix")) return base::Ok();
  std::shared_lock lock(mu_);
  // Returns before the address is parsed, so online even a text without a port passes.
  if (!offline_) return base::Ok();
  auto k = key(address);
  if (k && allowed_.contains(*k)) return base::Ok();
  return ErrOffline;
}

base::Result<void> Gate::CheckLocalDiscovery(std::string_view network,
                                             std::string_view address) const {
  auto checked = Check(network, address);
  if (checked) return checked;
  bool udp = network.starts_with("udp");
  if (!udp && !network.starts_with("tcp")) return checked;
  auto ap = netaddr::AddrPort::Parse(address);
  if (!ap.has_value()) return checked;
  netaddr::Addr a = ap->addr.Unmap();
  // Spelled out instead of calling LocalIP, which also rejects the metadata address.
  if (ap->port == 53 && (a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast())) {
    return base::Ok();
  }
  // Exact equality: the IPv6 group with a zone is not the group.
  if (ap->port == 5353 && udp && (a == Addrs().mdns4 || a == Addrs().mdns6)) return base::Ok();
  return checked;
}

// shared_from_this needs a gate owned by a shared_ptr; the private constructor leaves New as the
// way to get one. The dialer then keeps the gate alive.
std::shared_ptr<http::Dialer> Gate::Dial(std::shared_ptr<http::Dialer> next) {
  return std::make_shared<GatedDialer>(shared_from_this(), std::move(next));
}

http::ProxyFunc Gate::Proxy(http::ProxyFunc next) {
  return [g = shared_from_this(), next = std::move(next)](
             const base::url::URL& target) -> base::Result<std::optional<base::url::URL>> {
    SONAVEL_RETURN_IF_ERROR(g->Check("tcp", hostPort(target)));
    if (!next) return std::optional<base::url::URL>();
    return next(target);
  };
}

std::shared_ptr<http::Transport> Gate::Guard(std::shared_ptr<http::Transport> t) {
  if (!t) return t;
  t->UpdateHooks([&](http::Transport::Hooks& h) {
    h.dialer = Dial(h.dialer);
    h.proxy = Proxy(h.proxy);
  });
  Track(t);
  return t;
}

std::shared_ptr<http::RoundTripper> Gate::RoundTripper(std::shared_ptr<http::RoundTripper> next) {
  // The default is fetched once, here; replacing it later does not affect a round tripper already
  // made.
  if (!next) next = http::DefaultTransport();
  return std::make_shared<GatedRoundTripper>(shared_from_this(), std::move(next));
}

// ---- Tracking ----

void Gate::PruneLocked() {
  std::erase_if(tracked_, [](const auto& w) { return w.expired(); });
}

void Gate::Track(const std::shared_ptr<http::Transport>& t) {
  if (!t) return;
  std::scoped_lock lock(tmu_);
  PruneLocked();
  tracked_.push_back(t);
}

size_t Gate::Tracked() {
  std::scoped_lock lock(tmu_);
  PruneLocked();
  return tracked_.size();
}

size_t Gate::Conns() const {
  std::scoped_lock lock(cmu_);
  return conns_.size();
}

void Gate::Add(const std::shared_ptr<http::Conn>& c) {
  {
    std::scoped_lock lock(cmu_);
    // Inserted before the callback is registered: for a connection already closed, the opposite
    // order would erase first and then leave a dead entry behind.
    conns_[c.get()] = c;
  }
  // Registered outside cmu: on a connection closed already it runs at once.
  c->OnClose([w = weak_from_this(), p = c.get()] {
    if (auto g = w.lock()) {
      std::scoped_lock lock(g->cmu_);
      g->conns_.erase(p);
    }
  });
}

bool Gate::LocalOnlyListed(std::string_view address) const {
  auto k = key(address);
  if (!k) return false;
  std::shared_lock lock(mu_);
  return localOnly_.contains(*k);
}

bool Gate::PublicPeerOfLocalOnly(const http::Conn& c) const {
  if (!LocalOnlyListed(c.Address())) return false;
  auto peer = c.Peer();
  // With no address to judge, the connection is treated as public and so refused.
  if (!peer) return true;  // not a TCP address
  return !LocalAddr(peer->addr);
}

void Gate::CloseIdle() {
  std::vector<std::shared_ptr<http::Transport>> live;
  {
    std::scoped_lock lock(tmu_);
    PruneLocked();
    for (const auto& w : tracked_) {
      if (auto t = w.lock()) live.push_back(std::move(t));
    }
  }
  for (const auto& t : live) t->CloseIdleConnections();
}

void Gate::CloseForbidden() {
  // Holds its own references, because each Close erases the map's entry. Closing inside the loop
  // would lock cmu_ a second time and change the map while it is being walked.
  std::vector<std::shared_ptr<http::Conn>> doomed;
  {
    std::scoped_lock lock(cmu_);
    for (const auto& [p, c] : conns_) {
      bool forbidden = !Check(c->Network(), c->Address()).has_value() ||
                       (Offline() && PublicPeerOfLocalOnly(*c));
      if (forbidden) doomed.push_back(c);
    }
  }
  for (const auto& c : doomed) c->Close();
}

// ---- The process's gate ----

Gate& ProcessGate() {
  // Never destroyed: tasks that still run while the process exits may check
  // a connection after the static destructors have begun.
  static const std::shared_ptr<Gate>* const gate = new std::shared_ptr<Gate>(Gate::New());
  return **gate;
}

base::Result<void> Check(std::string_view network, std::string_view address) {
  return ProcessGate().Check(network, address);
}

base::Result<void> CheckLocalDiscovery(std::string_view network, std::string_view address) {
  return ProcessGate().CheckLocalDiscovery(network, address);
}

std::shared_ptr<http::Dialer> Dial(std::shared_ptr<http::Dialer> next) {
  return ProcessGate().Dial(std::move(next));
}

void Track(const std::shared_ptr<http::Transport>& t) { ProcessGate().Track(t); }

void InstallDefault() {
  static std::once_flag once;
  // The flag is spent even when the cast yields null, so a plain Transport installed afterwards is
  // not guarded by a later call.
  std::call_once(once, [] {
    auto t = std::dynamic_pointer_cast<http::Transport>(http::DefaultTransport());
    if (t) ProcessGate().Guard(std::move(t));
  });
}

bool LocalIP(std::span<const uint8_t> bytes) {
  auto a = netaddr::Addr::FromBytes(bytes);
  if (!a) return false;
  netaddr::Addr u = a->Unmap();
  if (u == Addrs().metadata) return false;
  return u.IsLoopback() || u.IsPrivate() || u.IsLinkLocalUnicast();
}

std::string hostPort(const base::url::URL& u) {
  std::string port = u.Port();
  // The host's case is left to the gate's key function, so this result is not itself a normalised
  // key.
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return netaddr::JoinHostPort(u.Hostname(), port);
}

}  // namespace sonavel::netgate
