/*
 * Keeps property values in a two-level map, interface then name, and answers bus calls from it.
 * Handle turns a Get or GetAll message into the matching lookup, wraps the result in variants, and
 * translates a failed lookup into an error reply through FromError. Writers take mu_ alone and
 * readers share it, and results are copied out before the lock goes, so a reply never refers to
 * the live map.
 */
#include "base/dbus/properties.h"

#include <mutex>

namespace sonavel::base::dbus {
namespace {

Error Unknown(const char* name, std::string_view what) {
  return Error::Of(BusError{name, std::string(what)});
}

// A BusError keeps its D-Bus name and message, so a failed Get reaches the caller as
// UnknownProperty with the property's name; other errors become the generic failure with their
// text.
Reply FromError(const Error& e) {
  if (const BusError* b = AsBusError(e)) return Reply::Fail(b->Name, b->Message);
  return Reply::Fail(kErrorFailed, e.Text());
}

bool ArgsAre(const Message& call, std::string_view signature) {
  return call.signature == signature;
}

}  // namespace

void PropertyTable::Set(std::string_view iface, std::string_view name, Value value) {
  std::unique_lock lock(mu_);
  auto it = ifaces_.find(iface);
  // The lookup above takes the string_view as it is; a std::string key is built just for a new
  // interface.
  if (it == ifaces_.end()) it = ifaces_.emplace(std::string(iface), decltype(it->second)()).first;
  it->second.insert_or_assign(std::string(name), std::move(value));
}

void PropertyTable::SetAll(std::string_view iface,
                           const std::vector<std::pair<std::string, Value>>& values) {
  std::unique_lock lock(mu_);
  auto it = ifaces_.find(iface);
  if (it == ifaces_.end()) it = ifaces_.emplace(std::string(iface), decltype(it->second)()).first;
  for (const auto& [name, v] : values) it->second.insert_or_assign(name, v);
}

Result<Value> PropertyTable::Get(std::string_view iface, std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = ifaces_.find(iface);
  if (it == ifaces_.end()) return Unknown(kErrorUnknownInterface, iface);
  auto p = it->second.find(name);
  if (p == it->second.end()) return Unknown(kErrorUnknownProperty, name);
  return p->second;
}

Result<std::vector<std::pair<std::string, Value>>> PropertyTable::GetAll(
    std::string_view iface) const {
  std::shared_lock lock(mu_);
  auto it = ifaces_.find(iface);
  if (it == ifaces_.end()) return Unknown(kErrorUnknownInterface, iface);
  return std::vector<std::pair<std::string, Value>>(it->second.begin(), it->second.end());
}

Reply PropertyTable::Handle(const Message& call) const {
  if (call.interface != kPropertiesInterface) return Reply::Unhandled();
  if (call.member == "Get") {
    // The signature must match before args is indexed: "ss" is what lets the next line read
    // args[0] and args[1] as texts.
    if (!ArgsAre(call, "ss")) return Reply::Fail(kErrorInvalidArgs, "want (ss)");
    Result<Value> v = Get(call.args[0].AsString(), call.args[1].AsString());
    if (!v) return FromError(v.error());
    return Reply::Return({Value::Variant(std::move(*v))});
  }
  if (call.member == "GetAll") {
    if (!ArgsAre(call, "s")) return Reply::Fail(kErrorInvalidArgs, "want (s)");
    auto all = GetAll(call.args[0].AsString());
    if (!all) return FromError(all.error());
    return Reply::Return({Value::VariantMap(std::move(*all))});
  }
  if (call.member == "Set") {
    if (!ArgsAre(call, "ssv")) return Reply::Fail(kErrorInvalidArgs, "want (ssv)");
    // The table is read-only from the bus, so a well-formed Set is refused without looking the
    // name up, even for an unknown property.
    return Reply::Fail(kErrorPropertyReadOnly, call.args[1].AsString());
  }
  return Reply::Fail(kErrorUnknownMethod, call.member);
}

std::vector<Value> PropertiesChangedArgs(std::string iface,
                                         std::vector<std::pair<std::string, Value>> changed,
                                         const std::vector<std::string>& invalidated) {
  return {Value::String(std::move(iface)), Value::VariantMap(std::move(changed)),
          Value::Strings(invalidated)};
}

}  // namespace sonavel::base::dbus
