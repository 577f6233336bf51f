/*
 * Starts and stops plugins by running their lifecycle hooks under deadlines, and lets router calls
 * through only while the plugins it has a record of are ready. Start, Stop and StopPlugin hold
 * opMu_ from beginning to end, so lifecycle operations run one at a time. mu_ guards the records
 * and started_ and is held only briefly, never during a hook, because the gates take it on the
 * threads of router calls. Every stop goes through stopOne, which closes the gates first, then
 * drains calls, then runs the hook.
 */
#include "pluginhost/supervisor.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace sonavel::pluginhost {

using namespace std::chrono_literals;

std::string String(LifecycleState s) {
  switch (s) {
    case LifecycleInactive:
      return "inactive";
    case LifecycleStarting:
      return "starting";
    case LifecycleReady:
      return "ready";
    case LifecycleStopping:
      return "stopping";
    case LifecycleStopped:
      return "stopped";
    case LifecycleFailed:
      return "failed";
  }
  return fmt::format("state({})", static_cast<int>(s));
}

std::string LifecycleError::Text() const {
  return fmt::format("plugin {}: {}: {}", Plugin, Phase, Err);
}

Supervisor::Supervisor(const Registry& registry, CommandRouter& router, base::Clock& clock)
    : registry_(registry),
      router_(router),
      clock_(clock),
      startDeadline_(2s),
      readyDeadline_(2s),
      stopDeadline_(500ms) {
  router_.setGates(
      [this](std::string_view owner, std::string_view caller) { return enter(owner, caller); },
      [this](std::string_view package) { return sends(package); });
}

Supervisor::~Supervisor() {
  // The gates hold a pointer to this object, so they are removed first; otherwise new calls could
  // keep raising the counts awaited below. No stop hook runs here.
  router_.setGates({}, {});
  // A call that passed a gate leaves through this supervisor: the calls in
  // flight are cancelled, and it goes once every one has left.
  router_.cancelAll();
  std::unique_lock lock(mu_);
  base::Ignore(idleChanged_.Wait(base::Context::Background(), lock, [&] {
    return std::all_of(plugins_.begin(), plugins_.end(),
                       [](const auto& p) { return p.second.running == 0; });
  }));
}

LifecycleState Supervisor::State(std::string_view pluginID) const {
  std::scoped_lock lock(mu_);
  auto it = plugins_.find(pluginID);
  return it == plugins_.end() ? LifecycleInactive : it->second.state;
}

// Creates the record if there is none. That changes how the gates treat the plugin: without a
// record it passes freely, with one it passes only in the ready state.
void Supervisor::setState(const std::string& pluginID, LifecycleState s) {
  std::scoped_lock lock(mu_);
  plugins_[pluginID].state = s;
}

// Read from the registry at the time of the call. A plugin no longer registered yields empty
// hooks, which run() counts as success.
Lifecycle Supervisor::hooksOf(const std::string& pluginID) const {
  std::shared_ptr<const Plugin> p = registry_.Plugin(pluginID);
  return p ? p->Lifecycle : Lifecycle{};
}

// Runs the hook on this thread, so the deadline only ends the hook's context: a hook that ignores
// it holds up the whole operation.
base::Result<void> Supervisor::run(const base::Context& ctx, base::Duration deadline,
                                   const HookFunc& hook) {
  if (!hook) return base::Ok();
  auto [hookCtx, cancel] = base::WithTimeout(ctx, clock_, deadline);
  base::Result<void> r = hook(hookCtx);
  // A hook that reports success only after its context ended has failed.
  base::Error err = !r ? r.error() : hookCtx.Done() ? hookCtx.Err() : base::Error();
  // Must come after the result was judged, since cancelling ends hookCtx and would turn every
  // success into a failure.
  cancel();
  if (err) return err;
  return base::Ok();
}

// Plugins that are already ready are skipped and are not rolled back either. If A and B become
// ready and C then fails, C is stopped and marked failed, after which B and A are stopped.
base::Result<void> Supervisor::Start(const base::Context& ctx,
                                     const std::vector<std::string>& pluginIDs) {
  std::scoped_lock op(opMu_);
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Plugin> order, registry_.Resolve(pluginIDs));
  std::vector<std::string> madeReady;
  for (const Plugin& p : order) {
    if (State(p.ID) == LifecycleReady) continue;
    setState(p.ID, LifecycleStarting);
    struct Phase {
      const char* name;
      base::Duration deadline;
      const HookFunc& hook;
    };
    for (const Phase& phase : {Phase{"start", startDeadline_, p.Lifecycle.Start},
                               Phase{"ready", readyDeadline_, p.Lifecycle.Ready}}) {
      base::Result<void> r = run(ctx, phase.deadline, phase.hook);
      if (r) continue;
      base::Error stopErr = stopOne(ctx, p.ID);
      // stopOne leaves the state at stopped, so the failed mark has to be set after it.
      setState(p.ID, LifecycleFailed);
      base::Error cause =
          base::JoinLines({LifecycleError{p.ID, phase.name, r.error()}, std::move(stopErr)});
      return rollback(ctx, madeReady, std::move(cause));
    }
    {
      // From here on the gates admit calls. While its own hooks run, the plugin is still starting,
      // and calls to or from it are refused.
      std::scoped_lock lock(mu_);
      plugins_[p.ID].state = LifecycleReady;
      started_.push_back(p.ID);
    }
    madeReady.push_back(p.ID);
  }
  return base::Ok();
}

base::Error Supervisor::rollback(const base::Context& ctx,
                                 const std::vector<std::string>& madeReady, base::Error cause) {
  std::vector<base::Error> errs{std::move(cause)};
  for (auto it = madeReady.rbegin(); it != madeReady.rend(); ++it) {
    // Empty errors are collected too. A failed stop does not keep the remaining plugins from being
    // stopped.
    errs.push_back(stopOne(ctx, *it));
  }
  return base::JoinLines(std::move(errs));
}

base::Error Supervisor::stopOne(const base::Context& ctx, const std::string& pluginID) {
  setState(pluginID, LifecycleStopping);  // the gates refuse calls to and from it now
  // Cancels only the calls this plugin made. Calls that others made to its commands are not
  // cancelled, just waited for. The state changes first so that no new call slips in behind the
  // cancellation.
  router_.Cancel(pluginID);
  base::Error drained;
  {
    // One deadline for both waits.
    auto [waitCtx, cancel] = base::WithTimeout(ctx, clock_, stopDeadline_);
    // First the calls the plugin sent, then those running in its commands. Both share 500 ms: if
    // the first wait takes 400, the second has 100 left.
    base::Result<void> w = router_.waitSent(waitCtx, pluginID);
    if (w) w = waitIdle(waitCtx, pluginID);
    if (!w) drained = LifecycleError{pluginID, "stop", w.error()};
    cancel();
  }
  base::Error hookErr;
  // The hook runs even if draining timed out, with a fresh 500 ms of its own, and both errors are
  // reported.
  if (base::Result<void> r = run(ctx, stopDeadline_, hooksOf(pluginID).Stop); !r) {
    hookErr = LifecycleError{pluginID, "stop", r.error()};
  }
  {
    std::scoped_lock lock(mu_);
    plugins_[pluginID].state = LifecycleStopped;
    std::erase(started_, pluginID);
  }
  return base::JoinLines({std::move(drained), std::move(hookErr)});
}

base::Result<void> Supervisor::Stop(const base::Context& ctx) {
  std::scoped_lock op(opMu_);
  std::vector<std::string> started;
  {
    std::scoped_lock lock(mu_);
    // A copy, because stopOne erases from started_ and takes mu_ itself. Walking it backwards
    // stops the plugin that became ready last first.
    started = started_;
  }
  std::vector<base::Error> errs;
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    if (!registry_.Plugin(*it)) continue;
    errs.push_back(stopOne(ctx, *it));
  }
  if (base::Error err = base::JoinLines(std::move(errs))) return err;
  return base::Ok();
}

base::Result<void> Supervisor::StopPlugin(const base::Context& ctx, std::string_view pluginID) {
  std::scoped_lock op(opMu_);
  // Stopping a plugin that is unknown or not ready is a success without effect.
  if (!registry_.Plugin(pluginID) || State(pluginID) != LifecycleReady) return base::Ok();
  // Holding one epoch keeps the `dependent` pointers valid throughout the loop, even if plugins
  // are registered meanwhile.
  std::shared_ptr<const internal::epoch> e = registry_.Current();
  {
    std::scoped_lock lock(mu_);
    for (const auto& [id, rec] : plugins_) {
      if (rec.state != LifecycleStarting && rec.state != LifecycleReady &&
          rec.state != LifecycleStopping) {
        continue;
      }
      const Plugin* dependent = e->plugin(id);
      if (!dependent) continue;
      for (const Dependency& d : dependent->Dependencies) {
        if (d.ID == pluginID) {
          return base::Errorf("stop {}: {}: {}", pluginID, ErrDependentsRunning, id);
        }
      }
    }
  }
  if (base::Error err = stopOne(ctx, std::string(pluginID))) return err;
  return base::Ok();
}

base::Result<void> Supervisor::waitIdle(const base::Context& ctx, const std::string& pluginID) {
  std::unique_lock lock(mu_);
  auto it = plugins_.find(pluginID);
  if (it == plugins_.end() || it->second.running <= 0) return base::Ok();
  if (!it->second.idle) it->second.idle = std::make_shared<IdleSignal>();
  // The copy keeps the signal alive after leave() has detached it from the record. Waiting for the
  // signal instead of a zero count means that a call entering later cannot prolong this wait.
  std::shared_ptr<IdleSignal> idle = it->second.idle;
  return idleChanged_.Wait(ctx, lock, [&] { return idle->fired; });
}

// Counts the call against the owner only. If a skin without a record calls a ready player, the
// player's `running` goes from 0 to 1, and the returned function takes it back. An owner without a
// record is not counted, so its leave function does nothing.
std::pair<std::function<void()>, bool> Supervisor::enter(std::string_view owner,
                                                         std::string_view caller) {
  std::scoped_lock lock(mu_);
  auto o = plugins_.find(owner);
  auto c = plugins_.find(caller);
  bool ownerOK = o == plugins_.end() || o->second.state == LifecycleReady;
  bool callerOK = c == plugins_.end() || c->second.state == LifecycleReady;
  if (!ownerOK || !callerOK) return {nullptr, false};
  if (o == plugins_.end()) return {[] {}, true};
  ++o->second.running;
  return {[this, id = std::string(owner)] { leave(id); }, true};
}

void Supervisor::leave(const std::string& pluginID) {
  std::scoped_lock lock(mu_);
  auto it = plugins_.find(pluginID);
  if (it == plugins_.end()) return;
  if (--it->second.running == 0) {
    if (it->second.idle) {
      it->second.idle->fired = true;
      it->second.idle = nullptr;
    }
    // Under the lock: the supervisor's end waits for this as well.
    idleChanged_.NotifyAll();
  }
}

// Applies the same rule to a sender as enter() applies to a caller, but counts nothing, so there
// is nothing to undo.
bool Supervisor::sends(std::string_view package) const {
  std::scoped_lock lock(mu_);
  auto it = plugins_.find(package);
  return it == plugins_.end() || it->second.state == LifecycleReady;
}

}  // namespace sonavel::pluginhost
