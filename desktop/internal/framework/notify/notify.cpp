/*
 * Sends notifications to the desktop's server over D-Bus and turns the server's signals into click
 * callbacks. Show asks the server to display one and files the number it answers with under the
 * caller's id; Signal later finds the entry by that number, and Close sends the number back. The
 * shared State is guarded by mu, which is released before a bus call or a callback starts, so a
 * callback may itself call Show or Close.
 */
#include "framework/notify/notify.h"

#include <fmt/format.h>
#include <map>
#include <mutex>

namespace sonavel::framework::notify {

namespace dbus = base::dbus;
using dbus::Value;

namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

// The Spawn prefix covers the whole family of errors for a server that the bus failed to start.
bool IsNoService(const base::Error& e) {
  const dbus::BusError* b = dbus::AsBusError(e);
  return b && (b->Name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               b->Name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
               b->Name.starts_with("org.freedesktop.DBus.Error.Spawn"));
}

struct Shown {
  uint32_t serverId = 0;
  std::function<void()> onClick;
};

struct State {
  Options o;
  std::mutex mu;
  std::string server;                 // unique name of the server that answered; guarded by mu
  std::map<std::string, Shown> byId;  // guarded by mu
  uint64_t anon = 0;                  // guarded by mu

  void Signal(const dbus::Message& m) {
    std::function<void()> click;
    {
      std::scoped_lock lock(mu);
      // Signals on this path from any other client are not the server's.
      if (m.sender != server || m.args.empty()) return;
      uint32_t sid = uint32_t(m.args[0].AsUint());
      for (auto it = byId.begin(); it != byId.end(); ++it) {
        if (it->second.serverId != sid) continue;
        if (m.member == "ActionInvoked" && m.signature == "us" &&
            m.args[1].AsString() == "default") {
          // Copied, not moved: the entry stays until NotificationClosed, so a further click still
          // finds its callback.
          click = it->second.onClick;
        } else if (m.member == "NotificationClosed") {
          // Erasing invalidates the iterator; the break below leaves the loop before it is used
          // again.
          byId.erase(it);
        }
        break;
      }
    }
    if (!click) return;
    if (o.post) {
      o.post(std::move(click));
    } else {
      click();
    }
  }
};

class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Result<void> Show(const Notification& n, std::function<void()> onClick) override {
    std::string key = n.id;
    uint32_t replaces = 0;
    {
      std::scoped_lock lock(s_->mu);
      // The leading byte 1 keeps generated keys apart from ordinary caller ids; the first two are
      // that byte followed by 1 and 2. Each empty id therefore gets an entry of its own and
      // replaces nothing.
      if (key.empty()) key = fmt::format("\x01{}", ++s_->anon);
      if (auto it = s_->byId.find(key); it != s_->byId.end()) replaces = it->second.serverId;
    }
    std::string body = n.subtitle.empty() ? n.body : n.subtitle + "\n" + n.body;
    std::vector<std::pair<std::string, Value>> hints = {
        {"desktop-entry", Value::String(s_->o.desktopEntry)}};
    if (n.silent) hints.push_back({"suppress-sound", Value::Bool(true)});
    auto r = s_->o.bus->Call(
        {.destination = kName,
         .path = kPath,
         .interface = kName,
         .member = "Notify",
         .args = {Value::String(s_->o.appName), Value::Uint32(replaces), Value::String(n.icon),
                  Value::String(n.title), Value::String(body), Value::Strings({"default", ""}),
                  Value::VariantMap(std::move(hints)), Value::Int32(-1)},
         .timeout = s_->o.timeout});
    if (!r) {
      if (IsNoService(r.error())) return base::Errorf("{}: {}", ErrNotSupported, r.error());
      return r.error();
    }
    // Only a single uint32 passes, so args[0] below exists and is the notification's number.
    if (r->signature != "u") return base::Error::New("notify: unexpected answer " + r->signature);
    std::scoped_lock lock(s_->mu);
    // Taken from every accepted answer, so after a server restart the next Show makes Signal
    // listen to the new one.
    s_->server = r->sender;
    s_->byId[key] = {uint32_t(r->args[0].AsUint()), std::move(onClick)};
    return base::Ok();
  }

  base::Result<void> Close(std::string_view id) override {
    uint32_t sid = 0;
    {
      std::scoped_lock lock(s_->mu);
      auto it = s_->byId.find(std::string(id));
      if (it == s_->byId.end()) return base::Ok();
      sid = it->second.serverId;
      // Forgotten before the call: even if that fails, later signals for this number find no
      // entry.
      s_->byId.erase(it);
    }
    auto r = s_->o.bus->Call({.destination = kName,
                              .path = kPath,
                              .interface = kName,
                              .member = "CloseNotification",
                              .args = {Value::Uint32(sid)},
                              .timeout = s_->o.timeout});
    if (!r) {
      if (IsNoService(r.error())) return base::Errorf("{}: {}", ErrNotSupported, r.error());
      return r.error();
    }
    return base::Ok();
  }

  base::Result<void> Start() {
    // With a weak pointer a signal that arrives after the notifier is gone finds nothing, while a
    // successful lock keeps State alive until Signal returns.
    std::weak_ptr<State> weak = s_;
    SONAVEL_ASSIGN_OR_RETURN(sub_, s_->o.bus->AddMatch({.path = kPath, .interface = kName},
                                                       {.onSignal = [weak](const dbus::Message& m) {
                                                         if (auto s = weak.lock()) s->Signal(m);
                                                       }}));
    return base::Ok();
  }

 private:
  std::shared_ptr<State> s_;
  dbus::Subscription sub_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> NewDesktopNotifier(Options o) {
  if (!o.bus) return base::Errorf("{}: no session bus", ErrNotSupported);
  auto s = std::make_shared<State>();
  // Options must be in place before Start, which uses the bus from them.
  s->o = std::move(o);
  auto n = std::make_unique<DesktopNotifier>(s);
  SONAVEL_RETURN_IF_ERROR(n->Start());
  return std::unique_ptr<Notifier>(std::move(n));
}

}  // namespace sonavel::framework::notify
