// The command router: the only way a caller reaches a command of an
// in-process plugin. The shell's command facade sends the user's actions
// through it (a station click is "playback.select" with a "station"
// argument of type ValueStationRef), and the skin engine sends the commands
// that skin buttons and menus name.
//
//   pluginhost::CommandRouter router(registry);
//   router.SetSnapshot([&] { return adapter.Snapshot(); });
//   pluginhost::Result r = router.Invoke(ctx, facade, "playback.select",
//                                        {{"station", StationRefValue(ref.JSON())}}, 0);
//   if (const CommandError* e = AsCommandError(r.Err)) ... e->Class ...
//   SONAVEL_ASSIGN_OR_RETURN(auto queue, router.InvokeAsync(ctx, skin, "catalog.refresh", {}, 0));
//   pluginhost::Result done = *queue->Pop(ctx);
//
// Every call is checked, in this order, on one registry epoch: the command is
// registered and its owner active; the calling package is an active plugin
// that declared the command in its uses (unless it owns it) and holds the
// command's capability; a non-zero playback generation accompanies it when
// the command needs one; the arguments fit the declaration and a 4096-byte
// envelope; the command is available in the current snapshot. Refusals are
// CommandError values; callers test the class, never the text:
//
//   "unknown-contribution"  "command is not registered"; "owner is inactive"
//   "permission-denied"     "caller is inactive"; "missing uses declaration";
//                           "missing capability " + capability
//   "invalid-arguments"     "playback generation is required"; "argument envelope
//                           exceeds 4 KiB"; "unknown argument ", "missing argument ",
//                           "wrong value for ", "out-of-range argument ",
//                           "unknown enum value for " + name
//   "unavailable"           Available's reason, or "command is disabled"; "plugin is
//                           not ready" (a gate); "too many asynchronous commands"
//   "busy"                  "too many asynchronous commands of the plugin"
//   "stale_context"         "the context of the command is not current"
//
// A command may return its own CommandError (passed through unchanged) or an
// error wrapping ErrStaleContext (classified as "stale_context"). Call
// numbers start at 1 and are shared by both kinds of call; a call refused by
// the checks takes none, one refused later by a gate or by admission has
// taken one that no call carries.
//
// Threads: Invoke and InvokeAsync may be called from any thread. A
// synchronous command runs on the caller's thread holding no router lock;
// an asynchronous call runs on two threads started directly (not named
// tasks): the command in the inner one, while the outer one delivers the
// single Result and releases the call. The router holds at most 32
// asynchronous calls and a package at most 8; both limits refuse at once.
// The registry epoch, the snapshot source, the gates and the call counter
// are read through atomics; the router's mutex guards only the calls in
// flight and is never held while a command, a gate or the snapshot source
// runs. The router's destructor cancels every call in flight and waits
// until each has been released (an asynchronous call's threads release it
// into the router last, after the command returned and left its gate), so
// a command that ignores its context holds the destructor up; no call may
// start once the destructor began.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "pluginhost/plugin.h"
#include "pluginhost/registry.h"

namespace sonavel::pluginhost {

class Supervisor;

// A command's context is no longer current (such as an older playback
// generation). Commands return it, usually wrapped with their own cause.
inline const base::ErrorId ErrStaleContext{"stale context"};

// The classes of CommandError.
inline constexpr std::string_view kClassUnknownContribution = "unknown-contribution";
inline constexpr std::string_view kClassPermissionDenied = "permission-denied";
inline constexpr std::string_view kClassInvalidArguments = "invalid-arguments";
inline constexpr std::string_view kClassUnavailable = "unavailable";
inline constexpr std::string_view kClassBusy = "busy";
inline constexpr std::string_view kClassStaleContext = "stale_context";

// A refused or failed command call. Text: "class: command: reason".
struct CommandError {
  std::string Class;
  std::string Command;  // the command ID as requested
  std::string Reason;

  std::string Text() const { return Class + ": " + Command + ": " + Reason; }
  operator base::Error() const { return base::Error::Of(*this); }  // NOLINT
};

// The CommandError in `err`'s chain, or null.
inline const CommandError* AsCommandError(const base::Error& err) noexcept {
  return base::As<CommandError>(err);
}

// Who calls: a registered plugin ID, the capabilities it holds and the uses
// it declared.
struct Caller {
  std::string PackageID;
  std::vector<std::string> Capabilities;
  pluginhost::Use Use;
};

// The outcome of one call.
struct Result {
  uint64_t ID = 0;  // the call number; 0 when the call never started
  std::string CommandID;
  uint64_t Generation = 0;
  base::Error Err;  // empty on success
};

// The current data snapshot, as the router's owner makes it.
using SnapshotSource = std::function<Snapshot()>;

class CommandRouter {
 public:
  // 32 asynchronous slots, no calls, no gates, the default snapshot source.
  explicit CommandRouter(const Registry& registry);
  // Cancels the calls in flight and waits until every one was released.
  // Never from a command.
  ~CommandRouter();
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  // Installs the snapshot source that `Available` is asked with; an empty
  // one restores the default (an empty snapshot, revision and generation 0).
  void SetSnapshot(SnapshotSource source);

  // Checks and runs the command on this thread. When a check refuses, the
  // Result has ID 0 and its Err is the CommandError; otherwise the Result
  // names the call and carries the command's (classified) error.
  Result Invoke(const base::Context& ctx, const Caller& caller, std::string_view commandID,
                const ValueMap& args, uint64_t generation);

  // Checks and starts the command; the queue receives exactly one Result
  // and is then closed. When the call context ends first (Cancel, or `ctx`)
  // the Result carries the context's error at once, while the call stays
  // counted until the command returns. Errors: the CommandError of a refusal.
  base::Result<std::shared_ptr<base::Queue<Result>>> InvokeAsync(const base::Context& ctx,
                                                                 const Caller& caller,
                                                                 std::string_view commandID,
                                                                 const ValueMap& args,
                                                                 uint64_t generation);

  // Cancels the context of every call the package has in flight. The calls
  // end when their commands return.
  void Cancel(std::string_view packageID);

  // Calls in flight, all packages together.
  int OpenCalls() const;

  // The argument envelope's compact JSON (for tests and measurements).
  // Errors: a non-finite Number in any argument.
  static base::Result<std::string> Envelope(const ValueMap& args);

 private:
  friend class Supervisor;

  // (owner plugin ID, caller package ID) → (leave function, allowed).
  using CallGate = std::function<std::pair<std::function<void()>, bool>(std::string_view owner,
                                                                        std::string_view caller)>;
  using SendGate = std::function<bool(std::string_view package)>;

  struct Prepared {
    Invocation inv;
    std::shared_ptr<const CommandDescriptor> cmd;
    std::function<void()> leave;
  };
  struct Admitted {
    base::Context ctx;
    base::CancelFunc cancel;
  };
  // One-shot: set once under mu_ when the package's last call ends.
  struct IdleSignal {
    bool fired = false;  // guarded by mu_
  };
  struct pluginCalls {
    int n = 0;       // asynchronous calls open
    int active = 0;  // all calls open
    std::map<uint64_t, base::CancelFunc> cancels;
    std::shared_ptr<IdleSignal> idle;  // made by the first waiter
  };

  base::Result<Prepared> prepare(const Caller& caller, std::string_view commandID,
                                 const ValueMap& args, uint64_t generation);
  base::Result<Invocation> check(std::string_view commandID, const ValueMap& args,
                                 uint64_t generation, const Caller& caller,
                                 std::shared_ptr<const CommandDescriptor>& cmd, std::string& owner);
  base::Result<Admitted> admit(const base::Context& ctx, const std::string& package, uint64_t id,
                               std::string_view commandID, bool async);
  void release(const std::string& package, uint64_t id, const base::CancelFunc& cancel, bool async);

  // Cancels the context of every call in flight.
  void cancelAll();
  // Waits until the package has no call in flight, or the context ends.
  base::Result<void> waitSent(const base::Context& ctx, std::string_view packageID);
  // The supervisor's gates; empty ones remove them.
  void setGates(CallGate gate, SendGate sends);

  const Registry& registry_;
  std::atomic<uint64_t> nextID_{0};
  std::atomic<std::shared_ptr<const SnapshotSource>> snapshot_;  // null: the default
  std::counting_semaphore<32> async_{32};
  std::atomic<std::shared_ptr<const CallGate>> gate_;   // null: every call allowed
  std::atomic<std::shared_ptr<const SendGate>> sends_;  // null: every package allowed

  mutable std::mutex mu_;
  base::CondVar idleChanged_;                                 // with mu_: an IdleSignal fired
  std::map<std::string, pluginCalls, std::less<>> inflight_;  // guarded by mu_
};

}  // namespace sonavel::pluginhost
