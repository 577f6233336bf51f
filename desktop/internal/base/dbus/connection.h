// The program's one D-Bus layer, on sd-bus: a connection with its own bus
// thread, method calls with time-outs, signals both ways, raw object
// handlers and bus names. MPRIS, the Secret Service, the tray, notifications,
// portals and logind all go through it.
//
//   SONAVEL_ASSIGN_OR_RETURN(dbus::Connection conn, dbus::Connection::Open(dbus::Bus::kSession));
//   SONAVEL_ASSIGN_OR_RETURN(dbus::Message reply, conn.Call({
//       .destination = "org.freedesktop.Notifications", .path = "/org/freedesktop/Notifications",
//       .interface = "org.freedesktop.Notifications", .member = "GetServerInformation"}));
//   auto obj = conn.AddObject("/org/example", [](const dbus::Message& call) {
//     return call.member == "Ping" ? dbus::Reply::Return({dbus::Value::String("pong")})
//                                  : dbus::Reply::Unhandled();
//   });
//
// Threads. sd-bus is single-threaded per connection, so every connection
// runs one bus thread that owns the sd-bus object; other threads hand it
// commands through a queue and wait for the result. Object handlers, signal
// handlers and `Post`/`Run` functions run on the bus thread, one at a time:
// they must not block for long and must never wait for a lock that a thread
// waiting on this connection may hold (that thread waits for the bus thread
// in turn). Blocking calls made on the bus thread itself (from a handler)
// run there directly.
//
// Lifetime. `Close` (or destruction) stops the bus thread and closes the
// connection; calls waiting for a reply then fail with ErrClosed, and every
// match handler's `onEnd` runs once. When the bus goes away by itself the
// same happens on the bus thread. Handles (`Subscription`, `ObjectExport`)
// may outlive the connection; releasing them then does nothing.
//
// Errors: ErrConnect, ErrClosed, ErrTimeout, ErrBadValue, bus errors as
// `BusError` values (message.h), and "dbus: <operation>: <strerror>" for
// other failures of the bus library.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/dbus/message.h"
#include "base/dbus/value.h"
#include "base/error.h"

namespace sonavel::base::dbus {

// The bus library's own default for a method call.
inline constexpr std::chrono::milliseconds kDefaultTimeout{25'000};

enum class Bus {
  kSession,  // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus
  kSystem,   // DBUS_SYSTEM_BUS_ADDRESS, else the system socket
};

struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
  // 0 or less: kDefaultTimeout.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // The call or its reply carries a secret: the bus library overwrites both
  // messages' buffers when it frees them, and the copies of `args` that the
  // call takes are wiped (Value::Wipe) once the message is built.
  bool sensitive = false;
};

struct Signal {
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
  // Empty: broadcast; otherwise sent to this name only.
  std::string destination;
};

// What an object handler answers to a method call.
class Reply {
 public:
  // A method return with these arguments.
  static Reply Return(std::vector<Value> args = {});
  // An error reply: `name` such as "org.freedesktop.DBus.Error.UnknownProperty",
  // `message` its text.
  static Reply Fail(std::string name, std::string message);
  // Not this handler's call: the bus library answers it (UnknownMethod,
  // UnknownObject, the Peer interface …).
  static Reply Unhandled();

  bool IsUnhandled() const noexcept { return kind_ == Kind::kUnhandled; }
  bool IsError() const noexcept { return kind_ == Kind::kError; }
  const std::vector<Value>& Args() const noexcept { return args_; }
  const std::string& ErrorName() const noexcept { return name_; }
  const std::string& ErrorMessage() const noexcept { return message_; }

 private:
  enum class Kind { kReturn, kError, kUnhandled };
  Kind kind_ = Kind::kReturn;
  std::vector<Value> args_;
  std::string name_, message_;
};

// Serves every method call to one object path (all interfaces, Properties
// and Introspectable included). Bus thread.
using ObjectHandler = std::function<Reply(const Message& call)>;

// Receives the signals of one match rule. Bus thread.
struct MatchHandler {
  std::function<void(const Message& signal)> onSignal;
  // Runs once when the connection ends (closed or lost) while the match is
  // in place; not when the Subscription is released first. May be empty.
  std::function<void()> onEnd;
};

namespace internal {
struct Impl;
}

// A match rule in place; released (RemoveMatch) when destroyed. Move-only.
// Releasing waits for the bus thread, so after it returns the handler no
// longer runs; from the bus thread itself it is done directly.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription();
  void Release();

 private:
  friend class Connection;
  Subscription(std::weak_ptr<internal::Impl> impl, uint64_t id) : impl_(std::move(impl)), id_(id) {}
  std::weak_ptr<internal::Impl> impl_;
  uint64_t id_ = 0;
};

// An exported object; unexported when destroyed (as Subscription).
using ObjectExport = Subscription;

class Connection {
 public:
  // Connects to the session or system bus and starts the bus thread.
  // Errors: ErrConnect (wrapping the reason).
  static Result<Connection> Open(Bus bus);
  // Connects to a bus at an explicit address ("unix:path=/tmp/x/bus").
  // Errors: ErrConnect.
  static Result<Connection> OpenAddress(std::string_view address);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes (see Close).
  ~Connection();

  // Stops the bus thread and closes the connection after writing what is
  // queued. Idempotent. Any thread; on the bus thread the connection stops
  // once the running handler returns.
  void Close();
  // False once closed or lost.
  bool IsOpen() const;
  // This connection's unique name (":1.42").
  const std::string& UniqueName() const;

  // Calls a method and waits for the reply (or the time-out). An error
  // reply is a BusError. Any thread. Errors: ErrClosed, ErrTimeout,
  // ErrBadValue, BusError.
  Result<Message> Call(MethodCall call) const;
  // Calls a method and hands the outcome to `done` on the bus thread.
  // `done` always runs once (with ErrClosed when the connection ends first),
  // possibly before CallAsync returns when the connection is already closed.
  void CallAsync(MethodCall call, std::function<void(Result<Message>)> done) const;

  // Sends a signal. Any thread. Errors: ErrClosed, ErrBadValue.
  Result<void> Emit(Signal signal) const;

  // Adds a match rule (AddMatch on the bus) and routes matching signals to
  // `handler`. Errors: ErrClosed, BusError (a refused rule).
  Result<Subscription> AddMatch(const MatchRule& rule, MatchHandler handler) const;

  // Exports an object: `handler` sees every method call to exactly `path`.
  // Errors: ErrClosed, "dbus: add object …" (an invalid path, a path that
  // is taken).
  Result<ObjectExport> AddObject(std::string path, ObjectHandler handler) const;
  // Exports a subtree: `handler` sees every method call to `prefix` and to
  // any path below it that no exact object claims (the call's `path` says
  // which). For objects made on demand, such as the nodes of a tree.
  // Errors: as AddObject.
  Result<ObjectExport> AddFallback(std::string prefix, ObjectHandler handler) const;

  // org.freedesktop.DBus.RequestName: the bus's reply code (1 primary
  // owner, 2 in queue, 3 exists, 4 already owner). `flags`: 1 allow
  // replacement, 2 replace existing, 4 do not queue. Errors: as Call.
  Result<uint32_t> RequestName(std::string_view name, uint32_t flags) const;
  // org.freedesktop.DBus.ReleaseName: 1 released, 2 non-existent, 3 not
  // owner. Errors: as Call.
  Result<uint32_t> ReleaseName(std::string_view name) const;

  // Runs `fn` on the bus thread without waiting. Errors: ErrClosed.
  Result<void> Post(std::function<void()> fn) const;
  // Runs `fn` on the bus thread and waits for its result; directly when
  // called on the bus thread. Errors: ErrClosed (fn did not run).
  template <class F>
  auto Run(F fn) const -> Result<std::invoke_result_t<F&>>;
  // True on this connection's bus thread.
  bool OnBusThread() const;

 private:
  explicit Connection(std::shared_ptr<internal::Impl> impl) : impl_(std::move(impl)) {}
  Result<void> RunWait(const std::function<void()>& fn) const;
  Result<ObjectExport> Export(std::string path, ObjectHandler handler, bool subtree) const;
  std::shared_ptr<internal::Impl> impl_;
};

template <class F>
auto Connection::Run(F fn) const -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return RunWait([&] { fn(); });
  } else {
    std::optional<R> out;
    SONAVEL_RETURN_IF_ERROR(RunWait([&] { out.emplace(fn()); }));
    return std::move(*out);
  }
}

}  // namespace sonavel::base::dbus
