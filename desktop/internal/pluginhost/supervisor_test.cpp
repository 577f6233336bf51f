/*
 * Drives a Supervisor through a real Registry and CommandRouter, with plugins whose hooks and
 * commands append to one shared log. The order of that log is the main evidence: which hooks ran,
 * in what sequence, and whether a call ended before a Stop hook. Deadlines run on a fake clock
 * that moves only when a test advances it, while the waits for other threads poll in real time.
 * Tests with threads therefore first wait for a state, a counter or a pending timer, and only then
 * take the next step.
 */
#include "pluginhost/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/held.h"
#include "testing/matchers.h"

namespace sonavel::pluginhost {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::Context Bg() { return base::Context::Background(); }

// Polls against the real steady clock, since the fixture's clock stands still unless advanced. The
// predicate is tried before the time check, so a condition that already holds returns at once; the
// 20 s bound turns a hang into a failed assertion.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A one-way gate made from a cancellable context: Open cancels it and Wait blocks until then. Once
// open it stays open, so later waits pass straight through and a second Open, as from the
// destructor of CallsFixture, changes nothing.
struct Latch {
  std::pair<base::Context, base::CancelFunc> ctl = base::WithCancel(Bg());
  void Open() { ctl.second(); }
  void Wait() const { ctl.first.Wait(); }
};

// Plugins whose hooks write what they do into one log.
struct Fixture {
  // The clock, registry and router are declared before sup, so they are destroyed after it. The
  // supervisor keeps references to them and its destructor still works on the router.
  base::FakeClock clock;
  Registry registry;
  CommandRouter router{registry};
  std::unique_ptr<Supervisor> sup;
  std::mutex mu;
  std::vector<std::string> log;             // guarded by mu
  // Hooks read this map without taking mu, so fill it only while no hook can run.
  std::map<std::string, base::Error> fail;  // "id.phase" → error the hook returns

  void Record(std::string what) {
    std::scoped_lock lock(mu);
    log.push_back(std::move(what));
  }
  std::vector<std::string> Log() {
    std::scoped_lock lock(mu);
    return log;
  }
  // The entry is logged before the failure lookup, so a failing hook shows up in the log too. The
  // lookup happens on each call, which lets a test add an error after Init. The hook captures the
  // fixture's address, so the fixture must stay in place.
  HookFunc Hook(std::string id, std::string phase) {
    return [this, id, phase](const base::Context&) -> base::Result<void> {
      Record(id + "." + phase);
      auto it = fail.find(id + "." + phase);
      if (it != fail.end()) return it->second;
      return base::Ok();
    };
  }
  Plugin Make(std::string id, std::vector<Dependency> deps = {}) {
    Plugin p{.ID = id,
             .Version = "1.0.0",
             .BuiltIn = true,
             .Active = true,
             .Dependencies = std::move(deps)};
    p.Lifecycle = {Hook(id, "start"), Hook(id, "ready"), Hook(id, "stop")};
    return p;
  }
  // Registers the plugins before building the supervisor, and hands it the fake clock so that no
  // deadline passes unless a test advances the time.
  void Init(std::vector<Plugin> plugins) {
    ASSERT_THAT(registry.Register(std::move(plugins)), IsOk());
    sup = std::make_unique<Supervisor>(registry, router, clock);
  }
};

TEST(LifecycleStateTest, Texts) {
  EXPECT_EQ(String(LifecycleInactive), "inactive");
  EXPECT_EQ(String(LifecycleStarting), "starting");
  EXPECT_EQ(String(LifecycleReady), "ready");
  EXPECT_EQ(String(LifecycleStopping), "stopping");
  EXPECT_EQ(String(LifecycleStopped), "stopped");
  EXPECT_EQ(String(LifecycleFailed), "failed");
  // 6 is the first value after LifecycleFailed (5), so it takes the fallback text.
  EXPECT_EQ(String(static_cast<LifecycleState>(6)), "state(6)");
}

TEST(SupervisorTest, StartsInOrderAndStopsNewestFirst) {
  Fixture f;
  f.Init({f.Make("p.a"), f.Make("p.b", {{"p.a", "^1.0.0"}}), f.Make("p.c")});
  EXPECT_EQ(f.sup->State("p.a"), LifecycleInactive);
  EXPECT_EQ(f.sup->State("no.such"), LifecycleInactive);
  // Only p.b is named; p.a comes in as its dependency and runs both Start and Ready before p.b
  // starts.
  ASSERT_THAT(f.sup->Start(Bg(), {"p.b"}), IsOk());
  // A second call, so that the stop order below is shown to span several Start calls.
  ASSERT_THAT(f.sup->Start(Bg(), {"p.c"}), IsOk());
  EXPECT_THAT(f.Log(), ElementsAre("p.a.start", "p.a.ready", "p.b.start", "p.b.ready", "p.c.start",
                                   "p.c.ready"));
  EXPECT_EQ(f.sup->State("p.b"), LifecycleReady);

  // Already ready: no hooks run again.
  ASSERT_THAT(f.sup->Start(Bg(), {"p.b", "p.c"}), IsOk());
  // Still the six entries from before: three plugins with a start and a ready each.
  EXPECT_EQ(f.Log().size(), 6u);

  // A Resolve error is returned before anything starts.
  EXPECT_THAT(f.sup->Start(Bg(), {"no.such"}), ErrorHasText("missing dependency no.such"));

  ASSERT_THAT(f.sup->Stop(Bg()), IsOk());
  std::vector<std::string> all = f.Log();
  // Skips those six entries to leave only the stops, the exact reverse of the order in which the
  // plugins became ready.
  EXPECT_THAT(std::vector<std::string>(all.begin() + 6, all.end()),
              ElementsAre("p.c.stop", "p.b.stop", "p.a.stop"));
  EXPECT_EQ(f.sup->State("p.a"), LifecycleStopped);

  // A stopped plugin starts again.
  ASSERT_THAT(f.sup->Start(Bg(), {"p.a"}), IsOk());
  EXPECT_EQ(f.sup->State("p.a"), LifecycleReady);
}

// The chain is p.a, then p.b, then p.c, and the last one fails in Ready. By then p.a and p.b were
// made ready by the same call, so both are rolled back after p.c itself is stopped.
TEST(SupervisorTest, AFailingReadyRollsBackNewestFirst) {
  Fixture f;
  f.Init({f.Make("p.a"), f.Make("p.b", {{"p.a", ""}}), f.Make("p.c", {{"p.b", ""}}),
          f.Make("p.early")});
  ASSERT_THAT(f.sup->Start(Bg(), {"p.early"}), IsOk());
  f.fail["p.c.ready"] = base::Error::New("no device");
  // A second failure, met during the rollback, must add its own line after the first cause and not
  // replace it.
  f.fail["p.a.stop"] = base::Error::New("stuck");
  base::Result<void> r = f.sup->Start(Bg(), {"p.c"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("plugin p.c: ready: no device"));
  EXPECT_EQ(r.error().Text(), "plugin p.c: ready: no device\nplugin p.a: stop: stuck");
  // The joined error holds two LifecycleErrors; the lookup yields the first cause, p.c, not the
  // later one from p.a.
  const LifecycleError* le = base::As<LifecycleError>(r.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Plugin, "p.c");
  EXPECT_EQ(le->Phase, "ready");

  std::vector<std::string> all = f.Log();
  // The first two entries belong to the start of p.early.
  EXPECT_THAT(std::vector<std::string>(all.begin() + 2, all.end()),
              ElementsAre("p.a.start", "p.a.ready", "p.b.start", "p.b.ready", "p.c.start",
                          "p.c.ready", "p.c.stop", "p.b.stop", "p.a.stop"));
  EXPECT_EQ(f.sup->State("p.c"), LifecycleFailed);
  EXPECT_EQ(f.sup->State("p.b"), LifecycleStopped);
  // A failing Stop hook does not make a plugin "failed": p.a still ends as stopped. Only the
  // plugin whose Start or Ready failed gets that state.
  EXPECT_EQ(f.sup->State("p.a"), LifecycleStopped);
  EXPECT_EQ(f.sup->State("p.early"), LifecycleReady);  // not this call's to roll back
}

TEST(SupervisorTest, AHookThatSucceedsAfterItsDeadlineFails) {
  Fixture f;
  Plugin slow = f.Make("p.slow");
  slow.Lifecycle.Start = [&](const base::Context&) -> base::Result<void> {
    // 2500 ms is 500 ms past the 2 s start deadline, and sleeping on Bg() keeps the hook from
    // ending early.
    base::Ignore(base::Sleep(Bg(), f.clock, 2500ms));  // does not look at its context
    return base::Ok();
  };
  f.Init({slow});
  base::Result<void> r;
  std::thread starter([&] { r = f.sup->Start(Bg(), {"p.slow"}); });
  // Both timers must be pending before the clock moves. A sleep begun after the advance would wait
  // for another 2500 ms that nobody supplies, and the join would hang.
  ASSERT_TRUE(f.clock.BlockUntilTimers(2));  // the deadline and the hook's own sleep
  f.clock.Advance(2500ms);
  starter.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ErrorIs(base::ErrDeadlineExceeded));
  EXPECT_THAT(r.error().Text(), StartsWith("plugin p.slow: start: context deadline exceeded"));
  EXPECT_EQ(f.sup->State("p.slow"), LifecycleFailed);
  // The replaced Start hook logs nothing, so the single entry shows that a plugin whose Start
  // failed is still given its Stop hook.
  EXPECT_THAT(f.Log(), ElementsAre("p.slow.stop"));  // Ready never ran
}

TEST(SupervisorTest, AStartingPluginCanNeitherBeCalledNorCall) {
  Fixture f;
  Latch release;
  Plugin p = f.Make("p.starting");
  p.Commands = {{.ID = "p.run",
                 .Invoke = [](const base::Context&, const Invocation&) { return base::Ok(); }}};
  p.Lifecycle.Start = [&](const base::Context&) -> base::Result<void> {
    // Holds the plugin in "starting" for as long as the test needs; the fake clock is never
    // advanced, so the 2 s deadline cannot end it.
    release.Wait();
    return base::Ok();
  };
  Plugin q = f.Make("q.other");
  q.Commands = {{.ID = "q.run",
                 .Invoke = [](const base::Context&, const Invocation&) { return base::Ok(); }}};
  f.Init({p, q});
  Caller fromQ{.PackageID = "q.other", .Use = {.Commands = {"p.run"}}};
  Caller fromP{.PackageID = "p.starting", .Use = {.Commands = {"q.run"}}};

  std::thread starter([&] { EXPECT_THAT(f.sup->Start(Bg(), {"p.starting"}), IsOk()); });
  ASSERT_TRUE(Eventually([&] { return f.sup->State("p.starting") == LifecycleStarting; }));
  // The gate is checked in both directions: a call into the starting plugin, then a call sent by
  // it to a plugin that is not gated itself.
  for (auto [caller, command] : {std::pair{fromQ, "p.run"}, std::pair{fromP, "q.run"}}) {
    Result r = f.router.Invoke(Bg(), caller, command, {}, 0);
    const CommandError* e = AsCommandError(r.Err);
    ASSERT_NE(e, nullptr) << command;
    EXPECT_EQ(e->Class, "unavailable");
    EXPECT_EQ(e->Reason, "plugin is not ready");
    // The asynchronous form is refused at once with an error, so there is no queue to read from.
    auto async = f.router.InvokeAsync(Bg(), caller, command, {}, 0);
    ASSERT_FALSE(async);
    EXPECT_THAT(async.error(), ErrorHasText(HasSubstr("plugin is not ready")));
  }
  release.Open();
  starter.join();
  // A plugin the supervisor never touched (q) is neither gated nor counted.
  EXPECT_THAT(f.router.Invoke(Bg(), fromQ, "p.run", {}, 0).Err, IsOk());
  EXPECT_THAT(f.router.Invoke(Bg(), fromP, "q.run", {}, 0).Err, IsOk());
}

TEST(SupervisorTest, StopPluginRefusesWhileADependentRuns) {
  Fixture f;
  f.Init({f.Make("p.base"), f.Make("p.user", {{"p.base", ""}}), f.Make("p.idle")});
  // Not ready: nothing happens.
  ASSERT_THAT(f.sup->StopPlugin(Bg(), "p.idle"), IsOk());
  ASSERT_THAT(f.sup->StopPlugin(Bg(), "no.such"), IsOk());
  EXPECT_TRUE(f.Log().empty());

  ASSERT_THAT(f.sup->Start(Bg(), {"p.user"}), IsOk());
  // p.base was started only as a dependency of p.user, yet it is protected while p.user is ready.
  base::Result<void> r = f.sup->StopPlugin(Bg(), "p.base");
  EXPECT_THAT(r, ErrorIs(ErrDependentsRunning));
  EXPECT_THAT(r, ErrorHasText("stop p.base: dependent plugins run: p.user"));
  EXPECT_EQ(f.sup->State("p.base"), LifecycleReady);

  // Once the dependent has stopped, the same request for p.base succeeds.
  ASSERT_THAT(f.sup->StopPlugin(Bg(), "p.user"), IsOk());
  ASSERT_THAT(f.sup->StopPlugin(Bg(), "p.base"), IsOk());
  EXPECT_EQ(f.sup->State("p.base"), LifecycleStopped);
  std::vector<std::string> all = f.Log();
  EXPECT_THAT(std::vector<std::string>(all.end() - 2, all.end()),
              ElementsAre("p.user.stop", "p.base.stop"));
}

TEST(SupervisorTest, StopWithAnEndedContextStillRunsEveryStopHook) {
  Fixture f;
  f.Init({f.Make("p.a"), f.Make("p.b")});
  ASSERT_THAT(f.sup->Start(Bg(), {"p.a", "p.b"}), IsOk());
  auto [ended, cancel] = base::WithCancel(Bg());
  // The context has ended before Stop is even called.
  cancel();
  base::Result<void> r = f.sup->Stop(ended);
  ASSERT_FALSE(r);
  // Both Stop hooks return Ok, but a success that comes after the caller's context ended counts as
  // failed with that context's error. Hence one line per plugin, newest first.
  EXPECT_EQ(r.error().Text(),
            "plugin p.b: stop: context canceled\nplugin p.a: stop: context canceled");
  std::vector<std::string> all = f.Log();
  EXPECT_THAT(std::vector<std::string>(all.end() - 2, all.end()),
              ElementsAre("p.b.stop", "p.a.stop"));
  EXPECT_EQ(f.sup->State("p.a"), LifecycleStopped);
  EXPECT_EQ(f.sup->State("p.b"), LifecycleStopped);
}

// A plugin with a command that blocks until a latch opens, and one that
// waits for its call's context.
struct CallsFixture : Fixture {
  Latch busy;
  // Counts the command bodies running now. A test that sees 1 knows the call has passed the
  // router's gate and is under way.
  std::atomic<int> inside{0};
  std::atomic<bool> sawCancel{false};

  // Starts p.svc alone. q.svc is registered but has no record in the supervisor, so its own state
  // never blocks a call.
  CallsFixture() {
    Plugin p = Make("p.svc");
    p.Commands = {{.ID = "p.busy", .Invoke = [this](const base::Context&, const Invocation&) {
                     ++inside;
                     busy.Wait();
                     // Logged before the command returns, so the entry is in place before the
                     // supervisor can see the call leave.
                     Record("p.busy.done");
                     --inside;
                     return base::Ok();
                   }}};
    Plugin q = Make("q.svc");
    q.Commands = {{.ID = "q.wait", .Invoke = [this](const base::Context& ctx, const Invocation&) {
                     ++inside;
                     // Returns only when the call's context ends, so sawCancel proves that the
                     // cancellation reached the command.
                     ctx.Wait();
                     sawCancel = true;
                     Record("q.wait.cancelled");
                     --inside;
                     return base::Result<void>(ctx.Err());
                   }}};
    Init({p, q});
    EXPECT_THAT(sup->Start(Bg(), {"p.svc"}), IsOk());
  }
  // The supervisor's destructor waits for calls that passed a gate. Opening the latch here, before
  // the base class members are destroyed, lets a blocked p.busy finish.
  ~CallsFixture() { busy.Open(); }
};

TEST(SupervisorTest, StoppingWaitsForCallsIntoThePlugin) {
  CallsFixture f;
  std::thread caller([&] {
    EXPECT_THAT(
        f.router
            .Invoke(Bg(), {.PackageID = "q.svc", .Use = {.Commands = {"p.busy"}}}, "p.busy", {}, 0)
            .Err,
        IsOk());
  });
  // Without this wait the stop could begin before the call is counted and find nothing to drain.
  ASSERT_TRUE(Eventually([&] { return f.inside.load() == 1; }));
  base::Result<void> stopped;
  std::thread stopper([&] { stopped = f.sup->StopPlugin(Bg(), "p.svc"); });
  ASSERT_TRUE(Eventually([&] { return f.sup->State("p.svc") == LifecycleStopping; }));
  ASSERT_TRUE(f.clock.BlockUntilTimers(1));  // the drain's deadline
  // Opened only once the drain is waiting, so the order checked below comes from that wait and not
  // from luck.
  f.busy.Open();
  caller.join();
  stopper.join();
  EXPECT_THAT(stopped, IsOk());
  std::vector<std::string> all = f.Log();
  EXPECT_THAT(std::vector<std::string>(all.end() - 2, all.end()),
              ElementsAre("p.busy.done", "p.svc.stop"));
  EXPECT_EQ(f.sup->State("p.svc"), LifecycleStopped);
}

TEST(SupervisorTest, StoppingGivesUpOnCallsAfter500ms) {
  CallsFixture f;
  std::thread caller([&] {
    base::Ignore(f.router.Invoke(Bg(), {.PackageID = "q.svc", .Use = {.Commands = {"p.busy"}}},
                                 "p.busy", {}, 0));
  });
  ASSERT_TRUE(Eventually([&] { return f.inside.load() == 1; }));
  base::Result<void> stopped;
  std::thread stopper([&] { stopped = f.sup->StopPlugin(Bg(), "p.svc"); });
  ASSERT_TRUE(f.clock.BlockUntilTimers(1));
  // One millisecond short of the 500 ms stop deadline; the next advance reaches it exactly.
  f.clock.Advance(499ms);
  EXPECT_EQ(f.sup->State("p.svc"), LifecycleStopping);
  f.clock.Advance(1ms);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped, ErrorIs(base::ErrDeadlineExceeded));
  EXPECT_EQ(stopped.error().Text(), "plugin p.svc: stop: context deadline exceeded");
  // The Stop hook ran all the same, while the call still runs.
  EXPECT_EQ(f.Log().back(), "p.svc.stop");
  EXPECT_EQ(f.sup->State("p.svc"), LifecycleStopped);
  EXPECT_EQ(f.inside.load(), 1);
  // The stop gave up on the call without ending it, so the latch has to open before the caller can
  // be joined.
  f.busy.Open();
  caller.join();
}

TEST(SupervisorTest, StoppingCancelsTheCallsThePluginSent) {
  CallsFixture f;
  std::thread caller([&] {
    // Here p.svc is the sender and q.svc owns the command. The call runs under Bg(), which never
    // ends, so only stopping p.svc can cancel it.
    Result r = f.router.Invoke(Bg(), {.PackageID = "p.svc", .Use = {.Commands = {"q.wait"}}},
                               "q.wait", {}, 0);
    EXPECT_THAT(r.Err, ErrorIs(base::ErrCanceled));
  });
  ASSERT_TRUE(Eventually([&] { return f.inside.load() == 1; }));
  ASSERT_THAT(f.sup->StopPlugin(Bg(), "p.svc"), IsOk());
  caller.join();
  EXPECT_TRUE(f.sawCancel.load());
  std::vector<std::string> all = f.Log();
  // The sent call ended before the Stop hook ran, so calls from the plugin are drained as well as
  // calls into it.
  EXPECT_THAT(std::vector<std::string>(all.end() - 2, all.end()),
              ElementsAre("q.wait.cancelled", "p.svc.stop"));
}

// A call that passed the gate into a ready plugin leaves through the
// supervisor when its command returns: a supervisor that goes while such a
// command is held (one that ignores its cancellation) returns only after the
// call left.
TEST(SupervisorTest, GoingWaitsForTheCallsThatPassedItsGate) {
  Fixture f;
  auto step = std::make_shared<::sonavel::testing::HeldStep>("command returned");
  Plugin p = f.Make("p.held");
  p.Commands = {{.ID = "p.hold",
                 .Asynchronous = true,
                 .Invoke = [step](const base::Context&, const Invocation&) -> base::Result<void> {
                   step->Hold();
                   return base::Ok();
                 }}};
  f.Init({p});
  ASSERT_THAT(f.sup->Start(Bg(), {"p.held"}), IsOk());
  // Sent asynchronously so that this thread is free to destroy the supervisor while the command is
  // held.
  auto q = f.router.InvokeAsync(Bg(), {.PackageID = "p.held"}, "p.hold", {}, 0);
  ASSERT_THAT(q, IsOk());
  EXPECT_THAT(step->OrderWhenGoing([&] { f.sup.reset(); }, "supervisor gone"),
              ElementsAre("command returned", "supervisor gone"));
  // The router outlives the supervisor, so the result can still be read. The command returned Ok,
  // so the error comes from the cancelled call.
  base::Result<Result> r = (*q)->Pop(Bg());
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(r->Err, ErrorIs(base::ErrCanceled)) << "the supervisor's end cancels the calls";
}

}  // namespace
}  // namespace sonavel::pluginhost
