// The lifecycle supervisor: starts the in-process plugins in dependency
// order under deadlines, rolls back what a failed start began, closes the
// command router's gates to every plugin that is not ready, and stops
// plugins after draining the calls into and from them.
//
//   pluginhost::Supervisor sup(registry, router);       // installs the router's gates
//   SONAVEL_RETURN_IF_ERROR(sup.Start(ctx, {"sonavel.player", "sonavel.discover"}));
//   ...
//   auto [quit, cancel] = base::WithTimeout(ctx, clock, 300ms);
//   base::Ignore(sup.Stop(quit));                        // newest first
//
// States: inactive → starting → ready, or → stopping → failed when a hook
// fails; ready → stopping → stopped. A stopped or failed plugin may be
// started again. Hooks run under a context that ends at their deadline
// (Start and Ready 2 s, Stop 500 ms); a hook that returns success only after
// its deadline (or after the caller's context ended) counts as failed with
// the context's error. Stopping never stops half-way: the Stop hook runs and
// the state becomes "stopped" even when the waits for calls time out.
//
// Errors: Resolve's (returned before anything starts); LifecycleError
// {Plugin, Phase, Err} for hooks and waits; several errors joined one per
// line (base::JoinLines), the first cause first; ErrDependentsRunning from
// StopPlugin.
//
// Threads: Start, Stop and StopPlugin are serialised by one operation mutex
// (held while hooks run, but never the state mutex). State and the router
// gates take the state mutex briefly and may be called from any thread,
// including the router's threads. Calls into plugins the supervisor never
// touched are neither gated nor counted. The supervisor must outlive the
// router's use of its gates: its destructor removes them, cancels the
// router's calls in flight and waits until every call that passed a gate
// has left it (a command that ignores its context holds it up).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pluginhost/registry.h"
#include "pluginhost/router.h"

namespace sonavel::pluginhost {

enum LifecycleState : uint8_t {
  LifecycleInactive = 0,  // never started here (also unknown IDs)
  LifecycleStarting = 1,  // its Start or Ready hook runs
  LifecycleReady = 2,     // started; calls are admitted
  LifecycleStopping = 3,
  LifecycleStopped = 4,
  LifecycleFailed = 5,  // a Start or Ready hook failed; it was stopped
};

// "inactive", "starting", "ready", "stopping", "stopped", "failed";
// another number as "state(N)".
std::string String(LifecycleState s);

// A hook or a wait that failed. Text "plugin %s: %s: %v"; unwraps to Err.
struct LifecycleError {
  std::string Plugin;
  std::string Phase;  // "start", "ready" or "stop"
  base::Error Err;

  std::string Text() const;
  base::Error Unwrap() const { return Err; }
  operator base::Error() const { return base::Error::Of(*this); }  // NOLINT
};

// StopPlugin of a plugin that a starting, ready or stopping plugin depends on.
inline const base::ErrorId ErrDependentsRunning{"dependent plugins run"};

class Supervisor {
 public:
  // Installs its gates in the router. Deadlines run on `clock`.
  Supervisor(const Registry& registry, CommandRouter& router,
             base::Clock& clock = base::SystemClock());
  // Removes its gates from the router, cancels the calls in flight and
  // waits until those into its plugins have left. Never from a command.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the listed plugins and the dependencies they need, in the order
  // Resolve gives; plugins already ready are skipped (and never rolled back
  // by this call). On the first failing hook the plugin is stopped and left
  // "failed", the plugins this call made ready are stopped newest first, and
  // the joined error is returned.
  base::Result<void> Start(const base::Context& ctx, const std::vector<std::string>& pluginIDs);
  // Stops every started plugin, newest first. The join of all stop errors.
  base::Result<void> Stop(const base::Context& ctx);
  // Stops one ready plugin unless a starting, ready or stopping plugin
  // depends on it ("stop %s: dependent plugins run: %s", wrapping
  // ErrDependentsRunning). Not registered or not ready: success, nothing done.
  base::Result<void> StopPlugin(const base::Context& ctx, std::string_view pluginID);
  // The recorded state; "inactive" when there is no record.
  LifecycleState State(std::string_view pluginID) const;

 private:
  struct IdleSignal {
    bool fired = false;  // guarded by mu_
  };
  struct supervised {
    LifecycleState state = LifecycleInactive;
    int running = 0;                   // calls into the plugin running now
    std::shared_ptr<IdleSignal> idle;  // made by a waiter
  };

  base::Result<void> run(const base::Context& ctx, base::Duration deadline, const HookFunc& hook);
  base::Error startOne(const base::Context& ctx, const Plugin& p);
  base::Error rollback(const base::Context& ctx, const std::vector<std::string>& madeReady,
                       base::Error cause);
  base::Error stopOne(const base::Context& ctx, const std::string& pluginID);
  base::Result<void> waitIdle(const base::Context& ctx, const std::string& pluginID);
  void setState(const std::string& pluginID, LifecycleState s);
  // A copy of the plugin's current hooks.
  Lifecycle hooksOf(const std::string& pluginID) const;

  // The router's gates.
  std::pair<std::function<void()>, bool> enter(std::string_view owner, std::string_view caller);
  void leave(const std::string& pluginID);
  bool sends(std::string_view package) const;

  const Registry& registry_;
  CommandRouter& router_;
  base::Clock& clock_;
  const base::Duration startDeadline_;
  const base::Duration readyDeadline_;
  const base::Duration stopDeadline_;

  std::mutex opMu_;  // serialises Start, Stop and StopPlugin
  mutable std::mutex mu_;
  base::CondVar idleChanged_;                               // with mu_
  std::map<std::string, supervised, std::less<>> plugins_;  // guarded by mu_
  std::vector<std::string> started_;                        // guarded by mu_; in order ready
};

}  // namespace sonavel::pluginhost
