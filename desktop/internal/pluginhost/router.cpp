/*
 * Carries a command call from one plugin to the plugin that owns the command. A call is checked
 * against one registry epoch, passes the call gate, is admitted into the table of running calls,
 * runs, and is then released. That table, guarded by the router's mutex, is keyed by the calling
 * package; cancelling, counting, waiting for idle and the destructor all work from it. Whoever
 * gets past the gate owes it one leave, and whoever is admitted owes one release, on every path
 * out.
 */
#include "pluginhost/router.h"

#include <algorithm>
#include <cmath>

#include "base/json/write.h"
#include "base/sync.h"
#include "base/task.h"

namespace sonavel::pluginhost {

namespace {

// Measured on the encoded JSON, not on the raw arguments; exactly 4096 bytes still pass.
constexpr size_t kMaxEnvelope = 4096;
// Per calling package, and for asynchronous calls only: with eight running, the ninth is refused
// as busy.
constexpr int kPackageAsyncLimit = 8;

base::Error Refuse(std::string_view cls, std::string_view command, std::string reason) {
  return CommandError{std::string(cls), std::string(command), std::move(reason)};
}

// Works in one direction. A property declared as a string takes an image or a station reference,
// but one declared as an image does not take a plain string.
bool Accepts(ValueType declared, ValueType given) {
  if (declared == given) return true;
  return declared == ValueString && (given == ValueImage || given == ValueStationRef);
}

// The size is checked first, then names nobody declared, then each declared property in turn. The
// first failure is the one reported.
base::Result<void> validateArguments(std::string_view command,
                                     const std::map<std::string, Property, std::less<>>& declared,
                                     const ValueMap& args) {
  auto invalid = [&](std::string reason) {
    return Refuse(kClassInvalidArguments, command, std::move(reason));
  };
  base::Result<std::string> env = CommandRouter::Envelope(args);
  // An encoding failure is reported with the same text as an oversized envelope.
  if (!env || env->size() > kMaxEnvelope) return invalid("argument envelope exceeds 4 KiB");
  for (const auto& [name, v] : args) {
    if (!declared.contains(name)) return invalid("unknown argument " + name);
  }
  for (const auto& [name, prop] : declared) {
    auto it = args.find(name);
    if (it == args.end()) {
      // An absent optional argument is left absent: no default is filled in, so the command has to
      // cope without it.
      if (prop.Required) return invalid("missing argument " + name);
      continue;
    }
    const Value& v = it->second;
    if (!Accepts(prop.Type, v.Type)) return invalid("wrong value for " + name);
    // Both bounds are inclusive. With Min 0 and Max 1, the values 0 and 1 pass and 1.5 is refused.
    if (v.Type == ValueNumber &&
        ((prop.Min && v.Number < *prop.Min) || (prop.Max && v.Number > *prop.Max))) {
      return invalid("out-of-range argument " + name);
    }
    // Compares the String field whatever the type of the value; an empty list means no
    // restriction.
    if (!prop.Enum.empty() &&
        std::find(prop.Enum.begin(), prop.Enum.end(), v.String) == prop.Enum.end()) {
      return invalid("unknown enum value for " + name);
    }
  }
  return base::Ok();
}

// An empty error, meaning success, and an error that already has a class pass unchanged. Only a
// stale context is given a class here; anything else goes to the caller as the command returned
// it.
base::Error classify(std::string_view command, base::Error err) {
  if (!err || AsCommandError(err)) return err;
  if (base::Is(err, ErrStaleContext)) {
    return Refuse(kClassStaleContext, command, "the context of the command is not current");
  }
  return err;
}

base::Error ErrorOf(const base::Result<void>& r) { return r ? base::Error() : r.error(); }

}  // namespace

CommandRouter::CommandRouter(const Registry& registry) : registry_(registry) {}

void CommandRouter::SetSnapshot(SnapshotSource source) {
  std::shared_ptr<const SnapshotSource> next;
  // An empty source is stored as a null pointer, and check then uses a default Snapshot.
  if (source) next = std::make_shared<const SnapshotSource>(std::move(source));
  snapshot_.store(std::move(next), std::memory_order_release);
}

// An empty function removes that gate, and a missing gate lets every call through.
void CommandRouter::setGates(CallGate gate, SendGate sends) {
  gate_.store(gate ? std::make_shared<const CallGate>(std::move(gate)) : nullptr);
  sends_.store(sends ? std::make_shared<const SendGate>(std::move(sends)) : nullptr);
}

// Writes all four fields of every value, including those its type does not use, so a lone boolean
// also spends bytes on Number and String.
base::Result<std::string> CommandRouter::Envelope(const ValueMap& args) {
  base::json::Writer w(base::json::Escaping::kHtmlSafe);
  w.BeginObject();
  for (const auto& [name, v] : args) {
    w.Key(name).BeginObject();
    w.Member("Type", static_cast<int>(v.Type)).Member("Bool", v.Bool);
    w.Key("Number").Double(v.Number);
    w.Member("String", v.String).EndObject();
  }
  w.EndObject();
  return w.Finish();
}

// Runs every test that needs no gate and no lock of the router, and fills cmd and owner only on
// success. The order decides which refusal a caller sees: the command, its owner, the caller,
// uses, capability, generation, arguments, availability.
base::Result<Invocation> CommandRouter::check(std::string_view commandID, const ValueMap& args,
                                              uint64_t generation, const Caller& caller,
                                              std::shared_ptr<const CommandDescriptor>& cmd,
                                              std::string& owner) {
  // Owner, command and caller are all read from this one epoch, so a registration in between
  // cannot mix two states.
  std::shared_ptr<const internal::epoch> e = registry_.Current();
  const Plugin* ownerPlugin = nullptr;
  const CommandDescriptor* c = e->command(commandID, &ownerPlugin);
  if (!c) return Refuse(kClassUnknownContribution, commandID, "command is not registered");
  if (!ownerPlugin->Active)
    return Refuse(kClassUnknownContribution, commandID, "owner is inactive");
  const Plugin* callerPlugin = e->plugin(caller.PackageID);
  // The caller must itself be registered and active, which is stricter than Registry::ValidateUse,
  // where an unregistered package may ask.
  if (!callerPlugin || !callerPlugin->Active) {
    return Refuse(kClassPermissionDenied, commandID, "caller is inactive");
  }
  // A plugin may call its own commands without declaring them, but the capability test below
  // applies to it too.
  if (caller.PackageID != ownerPlugin->ID) {
    const auto& uses = caller.Use.Commands;
    if (std::find(uses.begin(), uses.end(), commandID) == uses.end()) {
      return Refuse(kClassPermissionDenied, commandID, "missing uses declaration");
    }
  }
  if (!c->Capability.empty()) {
    const auto& caps = caller.Capabilities;
    if (std::find(caps.begin(), caps.end(), c->Capability) == caps.end()) {
      return Refuse(kClassPermissionDenied, commandID, "missing capability " + c->Capability);
    }
  }
  // Generation 0 stands for "none given", so a command that needs one cannot be called with it.
  if (c->GenerationRequired && generation == 0) {
    return Refuse(kClassInvalidArguments, commandID, "playback generation is required");
  }
  SONAVEL_RETURN_IF_ERROR(validateArguments(commandID, c->Arguments, args));
  if (c->Available) {
    // The local pointer keeps the source alive while it runs, even if SetSnapshot replaces it
    // meanwhile.
    std::shared_ptr<const SnapshotSource> source = snapshot_.load(std::memory_order_acquire);
    Snapshot snap = source ? (*source)() : Snapshot();
    auto [available, reason] = c->Available(snap);
    if (!available) {
      return Refuse(kClassUnavailable, commandID,
                    reason.empty() ? "command is disabled" : std::move(reason));
    }
  }
  owner = ownerPlugin->ID;
  // Points at the descriptor but shares ownership of the whole epoch. The command thus stays valid
  // for as long as the call runs, whatever is registered afterwards.
  cmd = std::shared_ptr<const CommandDescriptor>(std::move(e), c);
  // Relaxed order is enough, as the number only has to be unique. A call refused later by a gate
  // or a limit has used up its ID.
  return Invocation{.ID = nextID_.fetch_add(1, std::memory_order_relaxed) + 1,
                    .PackageID = caller.PackageID,
                    .CommandID = std::string(commandID),
                    .Args = args,
                    .Generation = generation};
}

// On success the caller must run leave exactly once, also when admission fails afterwards.
base::Result<CommandRouter::Prepared> CommandRouter::prepare(const Caller& caller,
                                                             std::string_view commandID,
                                                             const ValueMap& args,
                                                             uint64_t generation) {
  Prepared p;
  std::string owner;
  SONAVEL_ASSIGN_OR_RETURN(p.inv, check(commandID, args, generation, caller, p.cmd, owner));
  if (std::shared_ptr<const CallGate> gate = gate_.load(std::memory_order_acquire)) {
    auto [leave, allowed] = (*gate)(owner, caller.PackageID);
    if (!allowed) return Refuse(kClassUnavailable, commandID, "plugin is not ready");
    p.leave = std::move(leave);
  }
  // With no gate, or a gate that hands back no function, leave becomes a no-op and callers need
  // not test it.
  if (!p.leave) p.leave = [] {};
  return p;
}

// Enters the call in the table under a context of its own. Each success needs a matching release
// with the same ID and the same async flag, or the counts never return to zero.
base::Result<CommandRouter::Admitted> CommandRouter::admit(const base::Context& ctx,
                                                           const std::string& package, uint64_t id,
                                                           std::string_view commandID, bool async) {
  // The send gate takes the supervisor's lock, so it is asked before ours.
  if (std::shared_ptr<const SendGate> sends = sends_.load(std::memory_order_acquire)) {
    if (!(*sends)(package)) return Refuse(kClassUnavailable, commandID, "plugin is not ready");
  }
  std::scoped_lock lock(mu_);
  if (async) {
    auto it = inflight_.find(package);
    // Tested before the shared semaphore, so a package at its own limit takes no slot from the
    // others.
    if (it != inflight_.end() && it->second.n >= kPackageAsyncLimit) {
      return Refuse(kClassBusy, commandID, "too many asynchronous commands of the plugin");
    }
    // Does not wait for a slot; the call is refused at once when none is free.
    if (!async_.try_acquire()) {
      return Refuse(kClassUnavailable, commandID, "too many asynchronous commands");
    }
  }
  // Creates the entry only after both limits have passed. An entry without an active call would
  // never be erased, and the destructor waits for an empty table.
  pluginCalls& calls = inflight_[package];
  auto [callCtx, cancel] = base::WithCancel(ctx);
  // Synchronous calls count in active but not in n, so they never use up the package's
  // asynchronous limit.
  if (async) ++calls.n;
  ++calls.active;
  calls.cancels.emplace(id, cancel);
  return Admitted{std::move(callCtx), std::move(cancel)};
}

void CommandRouter::cancelAll() {
  std::vector<base::CancelFunc> cancels;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [pkg, calls] : inflight_) {
      for (const auto& [id, cancel] : calls.cancels) cancels.push_back(cancel);
    }
  }
  // Cancelling runs the contexts' callbacks, which must not meet our lock.
  for (const base::CancelFunc& cancel : cancels) cancel();
}

CommandRouter::~CommandRouter() {
  // Comes before the wait, so commands that watch their context can end early. One that ignores it
  // holds the destructor until it returns.
  cancelAll();
  // A call's threads release it into this router last: once none is in
  // flight, nothing of theirs reaches it.
  std::unique_lock lock(mu_);
  base::Ignore(
      idleChanged_.Wait(base::Context::Background(), lock, [&] { return inflight_.empty(); }));
}

// Undoes admit. The call's context is cancelled even after a normal end, and outside the lock,
// because its callbacks run there.
void CommandRouter::release(const std::string& package, uint64_t id, const base::CancelFunc& cancel,
                            bool async) {
  cancel();
  // All under the lock: the router's end may follow as soon as it is free.
  std::scoped_lock lock(mu_);
  if (async) async_.release();
  auto it = inflight_.find(package);
  if (it == inflight_.end()) return;
  pluginCalls& calls = it->second;
  if (async) --calls.n;
  --calls.active;
  calls.cancels.erase(id);
  if (calls.active == 0) {
    // The flag lives in a shared object because the entry is erased on the next line, while a
    // waiter still has to read it.
    if (calls.idle) calls.idle->fired = true;
    inflight_.erase(it);
    // The router's end waits for an empty table as well.
    idleChanged_.NotifyAll();
  }
}

// Runs the command on the calling thread and returns when it has finished. A call refused before
// it starts yields a Result with only Err set.
Result CommandRouter::Invoke(const base::Context& ctx, const Caller& caller,
                             std::string_view commandID, const ValueMap& args,
                             uint64_t generation) {
  base::Result<Prepared> p = prepare(caller, commandID, args, generation);
  if (!p) return Result{.Err = p.error()};
  base::Result<Admitted> a = admit(ctx, caller.PackageID, p->inv.ID, commandID, false);
  if (!a) {
    // The gate has already counted this call in, so a refusal at admission must still give that
    // back.
    p->leave();
    return Result{.Err = a.error()};
  }
  // The command gets the derived context, which is the one that Cancel for the calling package
  // reaches.
  base::Error err = classify(commandID, ErrorOf(p->cmd->Invoke(a->ctx, p->inv)));
  release(caller.PackageID, p->inv.ID, a->cancel, false);
  p->leave();
  return Result{.ID = p->inv.ID,
                .CommandID = std::string(commandID),
                .Generation = generation,
                .Err = std::move(err)};
}

// A refused call returns its error directly. An accepted one returns a queue that delivers one
// Result and is then closed.
base::Result<std::shared_ptr<base::Queue<Result>>> CommandRouter::InvokeAsync(
    const base::Context& ctx, const Caller& caller, std::string_view commandID,
    const ValueMap& args, uint64_t generation) {
  SONAVEL_ASSIGN_OR_RETURN(Prepared p, prepare(caller, commandID, args, generation));
  base::Result<Admitted> a = admit(ctx, caller.PackageID, p.inv.ID, commandID, true);
  if (!a) {
    p.leave();
    return a.error();
  }
  // One result is ever pushed, so with room for one the push succeeds even when nobody is reading.
  auto queue = std::make_shared<base::Queue<Result>>(1);

  // The inner thread's error reaches the outer one through this slot.
  struct Handover {
    std::mutex mu;
    base::CondVar ready;
    bool done = false;  // guarded by mu
    base::Error err;    // guarded by mu
  };
  // Shared by both threads, since the inner one may still be letting go of the mutex when the
  // outer one is finished.
  auto slot = std::make_shared<Handover>();
  auto call = std::make_shared<Prepared>(std::move(p));
  Result shape{.ID = call->inv.ID, .CommandID = std::string(commandID), .Generation = generation};
  std::string package = caller.PackageID;

  // Two threads for each call: the inner one runs the command, and this one waits, so the caller
  // can be told of a cancellation while the command is still busy. Using the router here is sound
  // because its destructor waits for the release at the end.
  base::StartThread("plugin.call", [this, queue, slot, call, shape, package,
                                    admitted = *std::move(a)]() mutable {
    base::StartThread("plugin.call.run", [call, slot, callCtx = admitted.ctx] {
      base::Error err =
          classify(call->inv.CommandID, ErrorOf(call->cmd->Invoke(callCtx, call->inv)));
      // The gate's leave reaches the supervisor: it runs before the call is
      // released, which is what the router's end waits for.
      call->leave();
      std::scoped_lock lock(slot->mu);
      slot->err = std::move(err);
      slot->done = true;
      slot->ready.NotifyAll();
    });
    std::unique_lock lock(slot->mu);
    // Ends when the command is done or when the context is cancelled, whichever comes first.
    base::Result<void> waited = slot->ready.Wait(admitted.ctx, lock, [&] { return slot->done; });
    Result out = shape;
    out.Err = waited ? slot->err : admitted.ctx.Err();
    // Unlocked before the result is delivered, so that the inner thread is not held up in storing
    // its error.
    lock.unlock();
    base::Ignore(queue->TryPush(std::move(out)));
    queue->Close();
    // A cancelled command keeps its place until it really returns. If eight cancelled calls of a
    // package are still running, its next asynchronous call is still refused as busy.
    if (!waited) {
      // Told as cancelled already; the call stays counted until the command returns.
      lock.lock();
      base::Ignore(slot->ready.Wait(base::Context::Background(), lock, [&] { return slot->done; }));
      lock.unlock();
    }
    // Must stay the last step, because the router may be destroyed once its lock is free again.
    release(package, shape.ID, admitted.cancel, true);
  });
  return queue;
}

// Cancels the calls this package has sent, not those made to its commands. It does not wait, and
// the entries stay until each call is released.
void CommandRouter::Cancel(std::string_view packageID) {
  std::vector<base::CancelFunc> cancels;
  {
    std::scoped_lock lock(mu_);
    auto it = inflight_.find(packageID);
    if (it == inflight_.end()) return;
    for (const auto& [id, cancel] : it->second.cancels) cancels.push_back(cancel);
  }
  // Cancelling runs the contexts' callbacks, which must not meet our lock.
  for (const base::CancelFunc& cancel : cancels) cancel();
}

// Counts synchronous and asynchronous calls of all packages, including cancelled ones whose
// command has not returned.
int CommandRouter::OpenCalls() const {
  std::scoped_lock lock(mu_);
  int n = 0;
  for (const auto& [pkg, calls] : inflight_) n += calls.active;
  return n;
}

// Waits until the package has no call of its own in flight, or until ctx ends. Calls it sends in
// the meantime prolong the wait.
base::Result<void> CommandRouter::waitSent(const base::Context& ctx, std::string_view packageID) {
  std::unique_lock lock(mu_);
  auto it = inflight_.find(packageID);
  if (it == inflight_.end()) return base::Ok();
  // Made by the first waiter and shared by later ones, so a package nobody waits for needs no
  // signal.
  if (!it->second.idle) it->second.idle = std::make_shared<IdleSignal>();
  std::shared_ptr<IdleSignal> idle = it->second.idle;
  // Tests the signal and not the table: if the last call ends and a new one starts before this
  // thread wakes, the package has an entry again, but the old signal has fired and the wait ends.
  return idleChanged_.Wait(ctx, lock, [&] { return idle->fired; });
}

}  // namespace sonavel::pluginhost
