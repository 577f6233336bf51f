// A read-only property table served as org.freedesktop.DBus.Properties,
// with the standard errors, for objects served by a raw handler.
//
//   dbus::PropertyTable props;
//   props.Set("org.mpris.MediaPlayer2", "Identity", dbus::Value::String("Sonavel"));
//   auto obj = conn.AddObject(path, [&](const dbus::Message& call) {
//     if (call.interface == dbus::kPropertiesInterface) return props.Handle(call);
//     ...
//   });
//   conn.Emit({.path = path, .interface = dbus::kPropertiesInterface,
//              .member = "PropertiesChanged",
//              .args = dbus::PropertiesChangedArgs(iface, {{"Rate", dbus::Value::Double(1)}})});
//
// From the bus: "Get" of an unknown interface fails with
// "org.freedesktop.DBus.Error.UnknownInterface" whose message is the
// interface name; of an unknown property with "….UnknownProperty" whose
// message is the property name; "GetAll" answers every property of the
// interface (in name order) or the unknown-interface error; "Set" always
// fails with "….PropertyReadOnly" whose message is the property name.
//
// Thread safety: any thread; reads share a lock, writes take it alone.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dbus/connection.h"
#include "base/dbus/value.h"
#include "base/error.h"

namespace sonavel::base::dbus {

inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr char kIntrospectableInterface[] = "org.freedesktop.DBus.Introspectable";

class PropertyTable {
 public:
  // Adds or replaces a property.
  void Set(std::string_view iface, std::string_view name, Value value);
  // Adds or replaces several properties of one interface at once (readers
  // see all or none of them).
  void SetAll(std::string_view iface, const std::vector<std::pair<std::string, Value>>& values);
  // The stored value. Errors: a BusError UnknownInterface or UnknownProperty.
  Result<Value> Get(std::string_view iface, std::string_view name) const;
  // Every property of the interface, in name order. Errors: a BusError
  // UnknownInterface.
  Result<std::vector<std::pair<std::string, Value>>> GetAll(std::string_view iface) const;

  // Answers a call of org.freedesktop.DBus.Properties (see the top);
  // Unhandled for calls of other interfaces.
  Reply Handle(const Message& call) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Value, std::less<>>, std::less<>>
      ifaces_;  // guarded by mu_
};

// The arguments of PropertiesChanged: (s a{sv} as).
std::vector<Value> PropertiesChangedArgs(std::string iface,
                                         std::vector<std::pair<std::string, Value>> changed,
                                         const std::vector<std::string>& invalidated = {});

}  // namespace sonavel::base::dbus
