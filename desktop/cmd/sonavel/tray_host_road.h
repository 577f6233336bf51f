// A desktop's tray host as the roads play it on a session bus: a
// StatusNotifier watcher that takes every item, and the calls a host makes
// on an item's menu (com.canonical.dbusmenu at /MenuBar) when a person
// opens it and chooses an entry.
//
//   auto host = FakeTrayHost::Start(d.bus());     // before the program starts
//   ... the program starts and registers its item ...
//   auto id = host->ItemID("Radio…");             // the entry as the menu is now
//   host->Choose(*id);                            // "clicked", as a host sends it
//
// Threads: the test thread; the watcher's calls come on the bus thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/dbus/connection.h"

namespace sonavel::startup::road {

// The id of the top-level entry `label` of the dbusmenu of `item` (a bus
// name) as it is now; none when there is no such entry.
inline std::optional<base::dbus::Value> MenuItemID(const base::dbus::Connection& c,
                                                   const std::string& item,
                                                   const std::string& label) {
  using base::dbus::Value;
  auto layout = c.Call({.destination = item,
                        .path = "/MenuBar",
                        .interface = "com.canonical.dbusmenu",
                        .member = "GetLayout",
                        .args = {Value::Int32(0), Value::Int32(-1), Value::Strings({})}});
  if (!layout || layout->args.size() < 2) return std::nullopt;
  for (const auto& it : layout->args[1].Items()[2].Items()) {
    const Value* l = it.Inner().Items()[1].Find("label");
    if (l && l->Inner().AsString() == label) return it.Inner().Items()[0];
  }
  return std::nullopt;
}

// The event `what` ("clicked", "opened", ...) of the entry `id` of the
// dbusmenu of `item`, as a host sends it.
inline base::Result<base::dbus::Message> MenuEvent(const base::dbus::Connection& c,
                                                   const std::string& item,
                                                   const base::dbus::Value& id,
                                                   const std::string& what) {
  using base::dbus::Value;
  return c.Call(
      {.destination = item,
       .path = "/MenuBar",
       .interface = "com.canonical.dbusmenu",
       .member = "Event",
       .args = {id, Value::String(what), Value::Variant(Value::Int32(0)), Value::Uint32(0)}});
}

class FakeTrayHost {
 public:
  // The watcher on the bus at `address`, owning org.kde.StatusNotifierWatcher.
  static base::Result<FakeTrayHost> Start(const std::string& address) {
    namespace dbus = base::dbus;
    auto c = dbus::Connection::OpenAddress(address);
    if (!c) return std::unexpected(c.error());
    FakeTrayHost h;
    h.s_ = std::make_unique<state>(std::move(*c));
    auto obj =
        h.s_->conn.AddObject("/StatusNotifierWatcher", [s = h.s_.get()](const dbus::Message& m) {
          if (m.member != "RegisterStatusNotifierItem") return dbus::Reply::Unhandled();
          std::lock_guard lock(s->mu);
          s->item = m.sender;
          return dbus::Reply::Return();
        });
    if (!obj) return std::unexpected(obj.error());
    h.s_->watcher.emplace(std::move(*obj));
    auto got = h.s_->conn.RequestName("org.kde.StatusNotifierWatcher", 4);
    if (!got) return std::unexpected(got.error());
    if (*got != 1u)
      return std::unexpected(base::Error::New("tray host: the watcher's name is taken"));
    return h;
  }

  // The bus name of the item registered last; empty before one is.
  std::string Item() const {
    std::lock_guard lock(s_->mu);
    return s_->item;
  }
  // The id of the item's top-level menu entry `label`, as its menu is now.
  std::optional<base::dbus::Value> ItemID(const std::string& label) const {
    const std::string item = Item();
    if (item.empty()) return std::nullopt;
    return MenuItemID(s_->conn, item, label);
  }
  // The entry `id` chosen in the host's menu.
  base::Result<base::dbus::Message> Choose(const base::dbus::Value& id) const {
    return MenuEvent(s_->conn, Item(), id, "clicked");
  }

 private:
  // In one place for the host's life: the watcher's handler holds it.
  struct state {
    explicit state(base::dbus::Connection c) : conn(std::move(c)) {}
    base::dbus::Connection conn;
    std::mutex mu;
    std::string item;                                 // guarded by mu
    std::optional<base::dbus::ObjectExport> watcher;  // last: it goes first
  };
  std::unique_ptr<state> s_;
};

}  // namespace sonavel::startup::road
