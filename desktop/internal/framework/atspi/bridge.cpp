// The bridge's life: finding the accessibility bus, exporting the objects,
// registering with the registry, and taking the snapshots the UI publishes.
#include "framework/atspi/bridge.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "framework/atspi/impl.h"

namespace sonavel::framework::atspi {

namespace dbus = base::dbus;
using dbus::Message;
using dbus::Reply;
using dbus::Value;
using namespace std::chrono_literals;

namespace {

// Calls during start-up wait at most this long: a bus that does not answer
// leaves the bridge inactive, never the program waiting.
constexpr auto kStartTimeout = 5000ms;

}  // namespace

std::unique_ptr<Bridge> Bridge::Start(Options o) {
  auto impl = std::make_shared<Impl>(std::move(o));
  Impl* p = impl.get();
  impl->connector = std::jthread([p](std::stop_token st) { p->Connect(st); });
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::~Bridge() { impl_->Shutdown(); }

bool Bridge::Active() const { return impl_->active; }

bool Bridge::WaitSettled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->settledMu);
  impl_->settledCv.wait_for(lock, limit, [&] { return impl_->settled.load(); });
  return impl_->active;
}

bool Bridge::WaitListened(std::chrono::milliseconds limit) const {
  std::shared_ptr<dbus::Connection> c;
  {
    std::scoped_lock lock(impl_->mu);
    c = impl_->conn;
  }
  if (!c) return false;
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool known = false;
    // The listeners live on the bus thread, which reads the registry's signals.
    if (!c->Run([&] { known = impl_->listeners && !impl_->listeners->empty(); })) return false;
    if (known) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(10ms);  // polling, not a bound
  }
}

std::string Bridge::BusName() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->conn ? impl_->conn->UniqueName() : std::string();
}

void Bridge::Publish(WindowSnapshot s) {
  uint32_t w = s.window;
  auto ix = std::make_shared<Indexed>(std::move(s));
  Impl& m = *impl_;
  std::scoped_lock lock(m.mu);
  if (m.closing) return;
  auto [it, fresh] = m.pending.try_emplace(w, ix);
  if (!fresh) {
    // A snapshot not yet taken is replaced; what it had to say is not lost.
    std::vector<std::string>& older = it->second->s.announcements;
    older.insert(older.end(), ix->s.announcements.begin(), ix->s.announcements.end());
    ix->s.announcements = std::move(older);
    it->second = ix;
  }
  if (m.active && m.conn && !m.drainPosted) {
    m.drainPosted = true;
    Impl* p = &m;
    base::Ignore(m.conn->Post([p] { p->Drain(); }));
  }
}

void Bridge::Remove(uint32_t window) {
  Impl& m = *impl_;
  std::scoped_lock lock(m.mu);
  if (m.closing) return;
  m.pending.erase(window);
  m.removed.push_back(window);
  if (m.active && m.conn && !m.drainPosted) {
    m.drainPosted = true;
    Impl* p = &m;
    base::Ignore(m.conn->Post([p] { p->Drain(); }));
  }
}

void Bridge::Sync() const {
  std::shared_ptr<dbus::Connection> c;
  {
    std::scoped_lock lock(impl_->mu);
    c = impl_->conn;
  }
  // The bus thread runs what is posted in order: the drain comes first.
  if (c) base::Ignore(c->Run([] {}));
}

void Bridge::Impl::Connect(std::stop_token stop) {
  struct Done {
    Impl& m;
    ~Done() {
      std::scoped_lock lock(m.settledMu);
      m.settled = true;
      m.settledCv.notify_all();
    }
  } done{*this};
  std::string address = o.busAddress;
  // As every AT-SPI client and toolkit: an address in the environment wins.
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); address.empty() && env && *env) {
    address = env;
  }
  if (address.empty()) {
    auto session = dbus::Connection::Open(dbus::Bus::kSession);
    if (!session) return;
    auto r = session->Call({.destination = "org.a11y.Bus",
                            .path = "/org/a11y/bus",
                            .interface = "org.a11y.Bus",
                            .member = "GetAddress",
                            .timeout = kStartTimeout});
    if (!r || r->args.size() != 1 || r->args[0].Type() != "s") return;
    address = r->args[0].AsString();
  }
  if (stop.stop_requested()) return;
  auto opened = dbus::Connection::OpenAddress(address);
  if (!opened) return;
  auto c = std::make_shared<dbus::Connection>(std::move(*opened));
  uniqueName = c->UniqueName();

  // The objects, then the registration: the registry calls back (it sets
  // the application's Id) before it answers.
  auto tree = c->AddFallback(kPathPrefix, [this](const Message& m) { return Handle(m); });
  auto cache = c->AddObject(kCachePath, [](const Message& m) {
    // Nothing is offered for clients to cache: they ask for what they need.
    if (m.interface == "org.a11y.atspi.Cache" && m.member == "GetItems")
      return Reply::Return({Value::Array("((so)(so)(so)iiassusau)", {})});
    return Reply::Unhandled();
  });
  if (!tree || !cache) return;
  exports.push_back(std::move(*tree));
  exports.push_back(std::move(*cache));
  {
    std::scoped_lock lock(mu);
    if (closing) return;
    conn = c;
  }
  auto embed =
      c->Call({.destination = kRegistry,
               .path = kRootPath,
               .interface = "org.a11y.atspi.Socket",
               .member = "Embed",
               .args = {Value::Struct({Value::String(uniqueName), Value::ObjectPath(kRootPath)})},
               .timeout = kStartTimeout});
  if (!embed || embed->args.size() != 1 || embed->args[0].Type() != "(so)") return;
  std::string registry = embed->sender;
  base::Ignore(c->Run([&] {
    desktopName = embed->args[0].Items()[0].AsString();
    desktopPath = embed->args[0].Items()[1].AsString();
  }));

  // Whether any client listens for events at all: the registry's own list
  // of (client, event), read again whenever it says one went. It says so for
  // every connection that closes, also ones that never listened (a tree
  // reader, every toolkit application at exit), so a count of its signals
  // would drain to nothing while a screen reader still listens.
  dbus::Connection* bus = c.get();  // lives as long as its handlers
  auto reread = [this, bus] {
    bus->CallAsync({.destination = kRegistry,
                    .path = kRegistryPath,
                    .interface = kRegistry,
                    .member = "GetRegisteredEvents"},
                   [this](base::Result<Message> r) {
                     if (!r || r->args.size() != 1 || r->args[0].Type() != "a(ss)") return;
                     std::set<std::pair<std::string, std::string>> now;
                     for (const Value& e : r->args[0].Items())
                       now.emplace(e.Items()[0].AsString(), e.Items()[1].AsString());
                     listeners = std::move(now);
                   });
  };
  auto registered =
      c->AddMatch({.sender = registry,
                   .path = kRegistryPath,
                   .interface = kRegistry,
                   .member = "EventListenerRegistered"},
                  {.onSignal = [this](const Message& m) {
                    if (m.args.size() < 2 || m.args[0].Type() != "s" || m.args[1].Type() != "s")
                      return;
                    if (!listeners) listeners.emplace();
                    listeners->emplace(m.args[0].AsString(), m.args[1].AsString());
                  }});
  if (registered) subscriptions.push_back(std::move(*registered));
  auto deregistered = c->AddMatch({.sender = registry,
                                   .path = kRegistryPath,
                                   .interface = kRegistry,
                                   .member = "EventListenerDeregistered"},
                                  {.onSignal = [this, reread](const Message&) {
                                    reread();
                                    // A client that closed took its key listeners along.
                                    RereadKeyListeners();
                                  }});
  if (deregistered) subscriptions.push_back(std::move(*deregistered));
  reread();
  WatchKeyListeners(registry);

  {
    std::scoped_lock lock(mu);
    if (closing) return;
    active = true;
    if (!pending.empty() || !removed.empty()) {
      drainPosted = true;
      base::Ignore(conn->Post([this] { Drain(); }));
    }
  }
  if (o.onActive) o.onActive();
}

void Bridge::Impl::Shutdown() {
  {
    std::scoped_lock lock(mu);
    closing = true;
    active = false;
  }
  connector.request_stop();
  if (connector.joinable()) connector.join();
  std::shared_ptr<dbus::Connection> c;
  {
    std::scoped_lock lock(mu);
    c = conn;
  }
  // Closing the connection unregisters the application: the registry sees
  // the name go.
  if (c) c->Close();
  exports.clear();
  subscriptions.clear();
}

void Bridge::Impl::Drain() {
  std::map<uint32_t, std::shared_ptr<Indexed>> take;
  std::vector<uint32_t> gone;
  {
    std::scoped_lock lock(mu);
    take.swap(pending);
    gone.swap(removed);
    drainPosted = false;
  }
  for (uint32_t w : gone) {
    if (!take.contains(w)) Drop(w);
  }
  for (auto& [w, ix] : take) Adopt(std::move(ix));
  PruneIds();
}

}  // namespace sonavel::framework::atspi
