/*
 * Runs a Supervisor against real host processes and checks when it starts, restarts, quarantines,
 * releases and closes them. Time is a fake clock that moves only on Advance, while processes and
 * threads run in real time. The tests therefore wait for a reported state, or for a timer due in a
 * known span, before they move the clock. State changes arrive through one sink and diagnostic
 * events through another, and both are read back in order. Tests that need a host which is alive
 * but silent stop it with SIGSTOP.
 */
#include "pluginsupervisor/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginsupervisor/hostproc.h"
#include "pluginsupervisor/test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginsupervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using testsupport::StateLog;
using testsupport::Timer;

// The refusal a failed turn carries.
std::pair<std::string, std::string> Why(const base::Result<pluginruntime::Frame>& r) {
  // A successful turn maps to "ok" and its frame kind, so a turn that should have failed shows up
  // in the comparison message. An error of another type gives "?" and its text instead of a null
  // dereference.
  if (r) return {"ok", r->Kind};
  const Error* e = AsError(r.error());
  if (!e) return {"?", r.error().Text()};
  return {e->Code, e->Reason};
}
using Pair = std::pair<std::string, std::string>;

struct Events {
  std::mutex mu;
  std::vector<diag::Event> all;
  std::function<void(diag::Event)> Sink() {
    return [this](diag::Event e) {
      // The sink may run on another thread than the assertions, so both sides of the list take the
      // mutex.
      std::scoped_lock lock(mu);
      all.push_back(std::move(e));
    };
  }
  // kind, retryable, attempt of every "error" event so far.
  std::vector<std::tuple<std::string, bool, int64_t>> Errors() {
    std::scoped_lock lock(mu);
    std::vector<std::tuple<std::string, bool, int64_t>> out;
    for (const diag::Event& e : all) {
      auto kind = e.Attr("kind");
      auto retry = e.Attr("retryable");
      auto attempt = e.Attr("attempt");
      // An absent attribute becomes "", false or -1, and -1 can't be mistaken for a real attempt,
      // since the tests count from 1.
      out.emplace_back(kind ? std::get<std::string>(*kind) : "",
                       retry ? std::get<bool>(*retry) : false,
                       attempt ? std::get<int64_t>(*attempt) : -1);
    }
    return out;
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  Config Base(std::vector<uint8_t> module = testsupport::Fixture("echo")) {
    // The clock and both sinks point into the fixture. A supervisor built from this must be gone
    // before the fixture is, which holds while each test keeps it in a local variable.
    return Config{.HelperPath = testsupport::HostPath(),
                  .Module = std::move(module),
                  .Services = {{"sonavel.ui", 1}},
                  .Clock = &clock_,
                  .Emit = events_.Sink(),
                  .OnState = states_.Sink()};
  }
  std::unique_ptr<Supervisor> Make(Config c) {
    // A refused configuration is recorded as a failure here and leaves the caller with a null
    // pointer.
    auto s = Supervisor::New(std::move(c));
    EXPECT_THAT(s, IsOk());
    return s ? std::move(*s) : nullptr;
  }
  // The only host process this test has started.
  pid_t Host() {
    auto pids = testsupport::HostChildren();
    // Anything but exactly one host gives -1. Callers must assert that the result is positive
    // before they signal it, because kill() with -1 addresses every process the user may signal.
    return pids.size() == 1 ? pids[0] : -1;
  }

  base::FakeClock clock_;
  StateLog states_;
  Events events_;
};

TEST_F(SupervisorTest, NewRefusesABadConfiguration) {
  struct Case {
    std::string name;
    Config cfg;
    Pair want;
  };
  // Each case breaks one rule and must give both the right code and the right reason. 8388609 is 8
  // MiB plus one byte.
  std::vector<Case> cases = {
      {"empty module", {.HelperPath = "h"}, {"invalid_output", "config-module"}},
      {"module past 8 MiB",
       {.HelperPath = "h", .Module = std::vector<uint8_t>(8388609)},
       {"invalid_output", "config-module"}},
      {"negative version",
       {.HelperPath = "h", .Module = {1}, .Services = {{"sonavel.ui", -1}}},
       {"invalid_output", "config-services"}},
      {"unknown service",
       {.HelperPath = "h", .Module = {1}, .Services = {{"sonavel.nope", 1}}},
       {"invalid_output", "config-services"}},
      {"beyond the role",
       {.HelperPath = "h", .Module = {1}, .Services = {{"sonavel.ui", 1}}, .Role = "artwork"},
       {"permission_denied", "config-role"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Supervisor::New(std::move(c.cfg));
    ASSERT_FALSE(s.has_value());
    const Error* e = AsError(s.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Pair(e->Code, e->Reason), c.want);
  }
  // The other side of the limits: exactly 8 MiB (8388608 bytes) and a service version of 0 are
  // accepted. The helper path "h" passes too, since New only builds an idle supervisor and starts
  // no process.
  auto big = Supervisor::New({.HelperPath = "h",
                              .Module = std::vector<uint8_t>(8388608),
                              .Services = {{"sonavel.network", 0}, {"sonavel.ui", 1}}});
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ((*big)->GetState(), State::kIdle);
  EXPECT_EQ(Why((*big)->Turn(base::Context::Background(), Timer("a"))),
            Pair("dependency_unavailable", "idle"));
}

TEST_F(SupervisorTest, TurnsRunInTheCurrentIncarnation) {
  auto sup = Make(Base());
  sup->Start();
  ASSERT_TRUE(states_.Await(State::kReady));
  EXPECT_EQ(sup->Incarnation(), 1u);
  auto r = sup->TurnIn(base::Context::Background(), 1, Timer("a"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Kind, "turn.result");
  EXPECT_EQ(r->TurnID, 1u);
  ASSERT_EQ(r->Effects.size(), 1u);
  EXPECT_EQ(r->Effects[0].Op, "ui.publish");
  // Naming an incarnation other than the current one is refused without using up a turn ID: the
  // next turn below still gets 2.
  EXPECT_EQ(Why(sup->TurnIn(base::Context::Background(), 3, Timer("a"))),
            Pair("stale_context", "incarnation"));
  auto second = sup->Turn(base::Context::Background(), Timer("b"));
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->TurnID, 2u);
  // Start on a ready supervisor, and Retry, do nothing.
  sup->Start();
  sup->Retry();
  EXPECT_EQ(sup->GetState(), State::kReady);
  EXPECT_EQ(sup->Incarnation(), 1u);
  sup->Close();
  EXPECT_EQ(sup->GetState(), State::kStopped);
  EXPECT_EQ(Why(sup->Turn(base::Context::Background(), Timer("c"))), Pair("cancelled", "closed"));
  // Close returns only after the host process is gone, so no child may be left at this point.
  EXPECT_TRUE(testsupport::HostChildren().empty());
}

TEST_F(SupervisorTest, AHelperThatNeverGreetsIsRestartedThenQuarantined) {
  Config c = Base();
  // A program that runs but never speaks the protocol, so only the start deadline can end each
  // attempt.
  c.HelperPath = "/bin/sleep";
  c.Args = {"1000"};
  auto sup = Make(std::move(c));
  sup->Start();
  EXPECT_EQ(states_.Next(), State::kStarting);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The timer must be armed before the clock moves. Advancing earlier would make the deadline
    // count from the later time, and the test would wait for a state that never comes.
    ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 2s));
    EXPECT_EQ(sup->Incarnation(), static_cast<uint64_t>(attempt));
    // Stopping one nanosecond short and then adding it pins the deadline to exactly 2 s.
    clock_.Advance(2s - 1ns);
    EXPECT_EQ(sup->GetState(), State::kStarting);
    clock_.Advance(1ns);
    EXPECT_EQ(states_.Next(), State::kRestartWait);
    base::Duration backoff = attempt == 1 ? 1s : 5s;
    ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, backoff));
    clock_.Advance(backoff);
    EXPECT_EQ(states_.Next(), State::kStarting);
  }
  // The third failure in a row gets no further wait: after backoffs of 1 s and 5 s the supervisor
  // gives up.
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 2s));
  clock_.Advance(2s);
  EXPECT_EQ(states_.Next(), State::kQuarantined);
  using E = std::tuple<std::string, bool, int64_t>;
  EXPECT_EQ(events_.Errors(), (std::vector<E>{{"start-deadline", true, 1},
                                              {"start-deadline", true, 2},
                                              {"start-deadline", false, 3}}));
  // Start leaves a quarantine alone; Retry starts afresh.
  sup->Start();
  EXPECT_EQ(sup->GetState(), State::kQuarantined);
  sup->Retry();
  EXPECT_EQ(states_.Next(), State::kStarting);
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 2s));
  // Incarnations keep counting over a Retry: three failed starts, then the fourth. The attempt
  // number does begin again, as the last check of this test shows.
  EXPECT_EQ(sup->Incarnation(), 4u);
  clock_.Advance(2s);
  EXPECT_EQ(states_.Next(), State::kRestartWait);
  EXPECT_EQ(std::get<2>(events_.Errors().back()), 1);
}

TEST_F(SupervisorTest, AFailureTenMinutesLaterCountsAsTheFirst) {
  // A helper that is the host only while a marker file exists.
  testing::TempDir dir;
  fs::path script = dir.Path() / "helper.sh";
  fs::path marker = dir.Path() / "ready";
  {
    std::ofstream out(script);
    // Both branches use exec, so the process the supervisor started becomes the host or the sleep
    // itself, with no shell in between. "$@" hands the supervisor's arguments on to the host.
    out << "#!/bin/sh\nif [ -e " << marker.string() << " ]; then exec " << testsupport::HostPath()
        << " \"$@\"; fi\nexec /bin/sleep 1000\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  Config c = Base();
  c.HelperPath = script.string();
  auto sup = Make(std::move(c));
  sup->Start();
  for (base::Duration backoff : {1s, 5s}) {
    ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 2s));
    clock_.Advance(2s);
    ASSERT_TRUE(states_.Await(State::kRestartWait));
    // The marker appears during the second wait, before the clock reaches the 5 s restart, so the
    // third start becomes a real host.
    if (backoff == 5s) std::ofstream(marker.string()).put('x');
    ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, backoff));
    clock_.Advance(backoff);
  }
  ASSERT_TRUE(states_.Await(State::kReady));
  // Two failures are already on record, so another one soon after would be the third and
  // quarantine. After ten minutes the next failure is reported as attempt 1 and waits 1 s again.
  clock_.Advance(10min);
  // A spinning guest: the host's own turn deadline answers first.
  EXPECT_EQ(Why(sup->Turn(base::Context::Background(), Timer("spin"))),
            Pair("deadline_exceeded", "deadline_exceeded"));
  EXPECT_EQ(states_.Next(), State::kRestartWait);
  EXPECT_EQ(events_.Errors().back(), std::make_tuple(std::string("deadline_exceeded"), true, 1));
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 1s));
  clock_.Advance(1s);
  ASSERT_TRUE(states_.Await(State::kReady));
  EXPECT_EQ(sup->Incarnation(), 4u);
  EXPECT_THAT(sup->Turn(base::Context::Background(), Timer("a")), IsOk());
}

TEST_F(SupervisorTest, AFatalInvalidOutputQuarantinesAtOnce) {
  auto sup = Make(Base());
  sup->Start();
  ASSERT_TRUE(states_.Await(State::kReady));
  // The guest answers nothing: the host reports invalid_output.
  EXPECT_EQ(Why(sup->Turn(base::Context::Background(), Timer("empty"))),
            Pair("dependency_unavailable", "invalid_output"));
  // No restart wait comes first: this failure is not retryable even at attempt 1.
  EXPECT_EQ(states_.Next(), State::kQuarantined);
  EXPECT_EQ(events_.Errors().back(), std::make_tuple(std::string("invalid_output"), false, 1));
  EXPECT_EQ(Why(sup->Turn(base::Context::Background(), Timer("a"))),
            Pair("dependency_unavailable", "quarantined"));
}

TEST_F(SupervisorTest, AStoppedHostIsKilledAtTheTurnDeadline) {
  auto sup = Make(Base());
  sup->Start();
  ASSERT_TRUE(states_.Await(State::kReady));
  pid_t host = Host();
  ASSERT_GT(host, 0);
  // A stopped process stays alive and keeps its pipes open but answers nothing, so the supervisor
  // sees neither an exit nor a frame.
  ASSERT_EQ(::kill(host, SIGSTOP), 0);

  base::Result<pluginruntime::Frame> first;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread caller([&, ctx = ctx] { first = sup->Turn(ctx, Timer("a")); });
  // The 350 ms timer shows that the first turn is really outstanding before a second one is tried.
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 350ms));
  // One turn at a time; a caller that gives up is answered at once, but its
  // turn stays outstanding until its answer or its deadline.
  EXPECT_EQ(Why(sup->Turn(base::Context::Background(), Timer("b"))),
            Pair("busy", "turn-outstanding"));
  cancel();
  caller.join();
  EXPECT_EQ(Why(first), Pair("cancelled", "context"));
  EXPECT_EQ(Why(sup->Turn(base::Context::Background(), Timer("b"))),
            Pair("busy", "turn-outstanding"));

  // The deadline runs from the start of the turn and is not moved by the caller's cancel: 349 ms
  // change nothing, the 350th ends the host.
  clock_.Advance(349ms);
  EXPECT_EQ(sup->GetState(), State::kReady);
  clock_.Advance(1ms);
  EXPECT_EQ(states_.Next(), State::kRestartWait);
  EXPECT_EQ(events_.Errors().back(), std::make_tuple(std::string("turn-deadline"), true, 1));
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 1s));
  clock_.Advance(1s);
  ASSERT_TRUE(states_.Await(State::kReady));
  EXPECT_EQ(sup->Incarnation(), 2u);
}

TEST_F(SupervisorTest, ATurnPendingAtTheDeadlineGetsTurnDeadline) {
  auto sup = Make(Base());
  sup->Start();
  ASSERT_TRUE(states_.Await(State::kReady));
  pid_t host = Host();
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  base::Result<pluginruntime::Frame> r;
  std::thread caller([&] { r = sup->Turn(base::Context::Background(), Timer("a")); });
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 350ms));
  clock_.Advance(350ms);
  caller.join();
  // A caller still waiting gets the supervisor's own reason, "turn-deadline", unlike the spinning
  // guest, where the host answers "deadline_exceeded".
  EXPECT_EQ(Why(r), Pair("deadline_exceeded", "turn-deadline"));
}

TEST_F(SupervisorTest, AnIdleActorIsReleasedAndStartsAgainOnDemand) {
  Config c = Base();
  c.IdleRelease = 5min;
  // Atomic because the supervisor may ask from its own thread, and declared before the supervisor
  // so that it outlives the callback's last use.
  std::atomic<bool> busy{false};
  c.Busy = [&] { return busy.load(); };
  auto sup = Make(std::move(c));
  sup->Start();
  ASSERT_TRUE(states_.Await(State::kReady));
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 5min));
  clock_.Advance(1min);
  // Counted from ready, this turn ends at minute 1, which moves the release from minute 5 to
  // minute 6. At minute 5 one minute must therefore remain.
  ASSERT_THAT(sup->Turn(base::Context::Background(), Timer("a")), IsOk());
  // Released five minutes after the last answer, not after the first arming.
  clock_.Advance(4min);
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 1min));
  busy = true;
  // Minute 6 arrives while Busy says true, so the release is put off by a whole new period, to
  // minute 11.
  clock_.Advance(1min);
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 5min));
  EXPECT_EQ(sup->GetState(), State::kReady);
  busy = false;
  clock_.Advance(5min);
  EXPECT_EQ(states_.Next(), State::kReleased);
  // While released there is no incarnation, shown as 0, but the count is kept: the next start is
  // number 2. A turn doesn't wake the actor, only Start does.
  EXPECT_EQ(sup->Incarnation(), 0u);
  EXPECT_EQ(Why(sup->Turn(base::Context::Background(), Timer("a"))),
            Pair("dependency_unavailable", "released"));
  sup->Start();
  ASSERT_TRUE(states_.Await(State::kReady));
  EXPECT_EQ(sup->Incarnation(), 2u);
  EXPECT_TRUE(events_.Errors().empty());
}

TEST_F(SupervisorTest, CloseAnswersThePendingTurn) {
  auto sup = Make(Base());
  sup->Start();
  ASSERT_TRUE(states_.Await(State::kReady));
  pid_t host = Host();
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  base::Result<pluginruntime::Frame> r;
  std::thread caller([&] { r = sup->Turn(base::Context::Background(), Timer("a")); });
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 350ms));
  // Close blocks until the host is gone, and that needs the clock to move. It runs on its own
  // thread so that this one can advance the clock.
  std::thread closer([&] { sup->Close(); });
  caller.join();
  EXPECT_EQ(Why(r), Pair("cancelled", "closed"));
  // The stopped host cannot exit by itself: it is killed after StopGrace.
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 500ms));
  clock_.Advance(500ms);
  closer.join();
  EXPECT_EQ(sup->GetState(), State::kStopped);
  EXPECT_EQ(Why(sup->Turn(base::Context::Background(), Timer("b"))), Pair("cancelled", "closed"));
  EXPECT_TRUE(testsupport::HostChildren().empty());
}

TEST_F(SupervisorTest, AChangedHelperQuarantinesAtOnce) {
  testing::TempDir dir;
  std::string helper = (dir.Path() / "host").string();
  fs::copy_file(testsupport::HostPath(), helper);
  ASSERT_THAT(pinWith(helper), IsOk());
  // Only the modification time changes, since UTIME_OMIT keeps the access time and the bytes stay
  // the same. That alone must count as a changed helper. The copy keeps the shared host program
  // untouched.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, helper.c_str(), times, 0), 0);
  Config c = Base();
  c.HelperPath = helper;
  auto sup = Make(std::move(c));
  sup->Start();
  EXPECT_EQ(states_.Next(), State::kStarting);
  // Quarantine follows starting directly, with no restart wait between them.
  EXPECT_EQ(states_.Next(), State::kQuarantined);
  EXPECT_EQ(events_.Errors().back(), std::make_tuple(std::string("helper-changed"), false, 1));
}

}  // namespace
}  // namespace sonavel::pluginsupervisor
