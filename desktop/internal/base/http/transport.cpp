/*
 * Keeps idle curl lanes for reuse and fills in the defaults a transport runs with. An exchange
 * takes a lane out of the pool with Acquire, owns it alone while it is in use, and hands it back
 * through Release, which stamps the idle time that the next Acquire measures. One mutex guards the
 * idle list and another the hooks; lanes are destroyed outside the list's lock because closing a
 * connection runs its callbacks.
 */
#include "base/http/transport.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/dns/dns.h"
#include "base/http/internal.h"
#include "base/task.h"

namespace sonavel::base::http {

// ---- Dialers ----

Result<void> Dialer::Check(std::string_view, std::string_view) { return Ok(); }
Result<void> Dialer::Control(std::string_view, std::string_view, const netaddr::AddrPort&) {
  return Ok();
}
Result<void> Dialer::Connected(const std::shared_ptr<Conn>&) { return Ok(); }

namespace {

class FuncDialer final : public Dialer {
 public:
  explicit FuncDialer(ControlFunc f) : f_(std::move(f)) {}
  Result<void> Control(std::string_view network, std::string_view address,
                       const netaddr::AddrPort& peer) override {
    // An empty function allows every address; calling it would throw.
    return f_ ? f_(network, address, peer) : Ok();
  }

 private:
  const ControlFunc f_;
};

}  // namespace

std::shared_ptr<Dialer> ControlDialer(ControlFunc control) {
  return std::make_shared<FuncDialer>(std::move(control));
}

// ---- Resolution ----

ResolveFunc SystemResolver(Duration timeout) {
  if (timeout <= Duration::zero()) timeout = std::chrono::seconds(30);
  return
      [timeout](const Context& ctx, std::string_view host) -> Result<std::vector<netaddr::Addr>> {
        auto [lookup, cancel] = WithTimeout(ctx, SystemClock(), timeout);
        static const dns::Resolver resolver;
        auto r = resolver.LookupHost(host, dns::Family::kAny, lookup);
        cancel();
        return r;
      };
}

namespace internal {

namespace {

// Must run before the pool binds its clock reference, which dereferences the pointer that may be
// null until here.
TransportOptions Filled(TransportOptions o) {
  if (o.dialTimeout <= Duration::zero()) o.dialTimeout = std::chrono::seconds(30);
  if (!o.resolve) o.resolve = SystemResolver(o.dialTimeout);
  if (!o.clock) o.clock = &SystemClock();
  if (!o.dialer) o.dialer = std::make_shared<Dialer>();
  return o;
}

}  // namespace

Pool::Pool(TransportOptions o) : options(Filled(std::move(o))), clock(*options.clock) {
  hooks.proxy = options.proxy;
  hooks.dialer = options.dialer;
}

Pool::~Pool() = default;

// Returns a warm lane for this key, the most recently released first, or else a fresh one whose
// key is not set here.
std::unique_ptr<Lane> Pool::Acquire(const std::string& key) {
  std::vector<std::unique_ptr<Lane>> expired;
  std::unique_ptr<Lane> found;
  {
    std::scoped_lock lock(mu_);
    MonoTime now = clock.Monotonic();
    for (auto& lane : idle_) {
      if (now - lane->idleSince >= options.idleTimeout) expired.push_back(std::move(lane));
    }
    // Moving a lane out left a null pointer behind, which the search below would dereference.
    std::erase(idle_, nullptr);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        found = std::move(*it);
        // A reverse iterator's base is one element further on, hence the step: for the last of
        // three lanes, next(it).base() is index 2, that same lane.
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  expired.clear();  // closes their connections, outside the lock
  // The connection may have closed while the lane sat idle.
  if (found && !found->Warm(key)) found.reset();
  return found ? std::move(found) : std::make_unique<Lane>();
}

void Pool::Release(std::unique_ptr<Lane> lane) {
  // Declared outside the locked block so that the lanes die after the mutex is released; an
  // OnClose callback that asks for the idle count would otherwise deadlock.
  std::vector<std::unique_ptr<Lane>> dropped;
  {
    std::scoped_lock lock(mu_);
    lane->idleSince = clock.Monotonic();
    idle_.push_back(std::move(lane));
    size_t keep = options.maxIdleConns > 0 ? static_cast<size_t>(options.maxIdleConns) : 0;
    // The front has been idle longest. With a limit of 8 a ninth lane pushes it out; with 0 the
    // lane just returned goes too.
    while (idle_.size() > keep) {
      dropped.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
}

void Pool::CloseIdle() {
  std::vector<std::unique_ptr<Lane>> all;
  {
    std::scoped_lock lock(mu_);
    all.swap(idle_);
  }
}

size_t Pool::Idle() const {
  std::scoped_lock lock(mu_);
  return idle_.size();
}

}  // namespace internal

// ---- Transport ----

Transport::Transport(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
Transport::~Transport() { pool_->CloseIdle(); }

std::shared_ptr<Transport> Transport::New(TransportOptions options) {
  return std::shared_ptr<Transport>(
      new Transport(std::make_shared<internal::Pool>(std::move(options))));
}

void Transport::CloseIdleConnections() { pool_->CloseIdle(); }
size_t Transport::IdleConnections() const { return pool_->Idle(); }

Transport::Hooks Transport::GetHooks() const {
  std::scoped_lock lock(pool_->hooksMu);
  return pool_->hooks;
}

void Transport::UpdateHooks(const std::function<void(Hooks&)>& fn) {
  std::scoped_lock lock(pool_->hooksMu);
  // Working on a copy leaves the current hooks untouched if the function throws.
  Hooks h = pool_->hooks;
  fn(h);
  if (!h.dialer) h.dialer = std::make_shared<Dialer>();
  pool_->hooks = std::move(h);
}

namespace {

std::mutex defaultMu;
std::shared_ptr<RoundTripper>& DefaultSlot() {
  static std::shared_ptr<RoundTripper> slot;
  return slot;
}

}  // namespace

void OpenClientAhead() {
  static std::once_flag once;
  // Covers only starting the task; a lane created meanwhile waits on the once flag inside
  // GlobalInit.
  std::call_once(once, [] { StartTask("http.open", [] { internal::GlobalInit(); }); });
}

std::shared_ptr<RoundTripper> DefaultTransport() {
  std::scoped_lock lock(defaultMu);
  auto& slot = DefaultSlot();
  // Also true after SetDefaultTransport was given null, so that call brings back a default made on
  // next use.
  if (!slot) slot = Transport::New();
  return slot;
}

void SetDefaultTransport(std::shared_ptr<RoundTripper> rt) {
  std::scoped_lock lock(defaultMu);
  DefaultSlot() = std::move(rt);
}

}  // namespace sonavel::base::http
