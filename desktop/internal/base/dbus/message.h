// D-Bus messages as plain data, bus errors, and match rules.
//
//   dbus::Message m = ...;                       // a received signal or reply
//   if (m.member == "Completed" && m.args.size() == 2) use(m.args[0].AsBool());
//
//   dbus::MatchRule rule{.sender = ":1.7", .path = prompt,
//                        .interface = "org.freedesktop.Secret.Prompt", .member = "Completed"};
//   rule.Text()   // "type='signal',sender=':1.7',path='/…',interface='…',member='Completed'"
//
//   if (const dbus::BusError* b = dbus::AsBusError(err)) b->Name ...
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/dbus/value.h"
#include "base/error.h"

namespace sonavel::base::dbus {

// The connection is closed (by Close, or because the bus went away).
inline const ErrorId ErrClosed{"dbus: connection closed"};
// A method call got no reply within its time-out.
inline const ErrorId ErrTimeout{"dbus: timeout"};
// The bus could not be reached (no address, no socket, refused, bad address).
inline const ErrorId ErrConnect{"dbus: cannot connect"};

// Standard error names.
inline constexpr char kErrorFailed[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kErrorUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr char kErrorUnknownInterface[] = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr char kErrorUnknownProperty[] = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr char kErrorPropertyReadOnly[] = "org.freedesktop.DBus.Error.PropertyReadOnly";
inline constexpr char kErrorNotSupported[] = "org.freedesktop.DBus.Error.NotSupported";

enum class MessageType { kMethodCall, kMethodReturn, kError, kSignal };

// A message taken apart. Header fields the message lacks are empty.
struct Message {
  MessageType type = MessageType::kMethodCall;
  std::string sender;  // unique name of the sender (":1.42"), set by the bus
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::string errorName;     // kError
  std::string errorMessage;  // kError: its first argument when that is a text
  std::string signature;     // of the body: the arguments' types in order
  std::vector<Value> args;
};

// An error reply of the bus or of a peer, carried in an `Error`
// (base::As<BusError>). Its text is "dbus: " + Name, and ": " + Message
// when there is one. The timeouts of the bus library and the daemon
// ("org.freedesktop.DBus.Error.NoReply", "….Timeout") also match ErrTimeout.
struct BusError {
  std::string Name;     // "org.freedesktop.DBus.Error.ServiceUnknown"
  std::string Message;  // free text from the peer; may be empty
  std::string Text() const;
  Error Unwrap() const;
};

// The bus error in `err`'s chain, or null.
const BusError* AsBusError(const Error& err) noexcept;

// A rule for signals the bus should deliver to this connection. Empty
// fields match anything. Values may not hold control characters; an
// apostrophe is escaped as D-Bus match rules require.
struct MatchRule {
  std::string type = "signal";
  // A unique name (":1.7"): the bus library filters delivered signals by
  // the rule again and cannot resolve a well-known name there.
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  // The bus's rule text, in the order type, sender, path, interface, member.
  std::string Text() const;
};

}  // namespace sonavel::base::dbus
