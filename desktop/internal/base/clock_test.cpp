#include "base/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "testing/matchers.h"

namespace sonavel::base {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Pair;

// Real-clock tests wait for events, never for time; this only stops a broken
// test from hanging.
constexpr Duration kSafetyNet = 30s;

Result<void> Await(Signal& s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), SystemClock(), kSafetyNet);
  Result<void> r = s.Wait(ctx);
  cancel();
  return r;
}

TEST(FakeClockTest, FiresInDueOrderIncludingTimersArmedByCallbacks) {
  FakeClock clock;
  const MonoTime t0 = clock.Monotonic();
  const WallTime w0 = clock.Now();
  std::vector<std::pair<std::string, Duration>> log;
  auto record = [&](std::string name) {
    return [&, name] { log.emplace_back(name, clock.Monotonic() - t0); };
  };
  std::vector<Timer> keep;
  keep.push_back(clock.AfterFunc(3s, record("c")));
  keep.push_back(clock.AfterFunc(1s, [&] {
    record("a")();
    keep.push_back(clock.AfterFunc(0s, record("a-now")));
  }));
  keep.push_back(clock.AfterFunc(2s, [&] {
    record("b")();
    keep.push_back(clock.AfterFunc(500ms, record("b+500ms")));
    keep.push_back(clock.AfterFunc(10s, record("b+10s")));
  }));
  keep.push_back(clock.AfterFunc(1s, record("a2")));
  EXPECT_EQ(clock.PendingTimers(), 4u);

  clock.Advance(5s);
  EXPECT_THAT(log, ElementsAre(Pair("a", 1s), Pair("a2", 1s), Pair("a-now", 1s), Pair("b", 2s),
                               Pair("b+500ms", 2500ms), Pair("c", 3s)));
  EXPECT_EQ(clock.Monotonic() - t0, 5s);
  EXPECT_EQ(clock.Now() - w0, 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.NextTimer(), t0 + 12s);

  log.clear();
  EXPECT_TRUE(clock.AdvanceToNextTimer());
  EXPECT_THAT(log, ElementsAre(Pair("b+10s", 12s)));
  EXPECT_EQ(clock.Monotonic() - t0, 12s);
  EXPECT_FALSE(clock.AdvanceToNextTimer());
  EXPECT_EQ(clock.Monotonic() - t0, 12s);
}

TEST(FakeClockTest, StopAndResetFollowAfterFuncRules) {
  FakeClock clock;
  int runs = 0;
  Timer t = clock.AfterFunc(2s, [&] { ++runs; });
  EXPECT_TRUE(t.Pending());

  // Reset while pending replaces the arming.
  clock.Advance(1s);
  EXPECT_TRUE(t.Reset(2s));
  clock.Advance(1500ms);
  EXPECT_EQ(runs, 0);
  clock.Advance(500ms);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.Pending());

  // After it ran: Stop reports false; Reset reports false and runs it again.
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(1s));
  clock.Advance(1s);
  EXPECT_EQ(runs, 2);

  // Stopped before its time: true once, and it never runs.
  EXPECT_FALSE(t.Reset(1s));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(1h);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // A copy is the same timer; an empty handle does nothing.
  Timer copy = t;
  EXPECT_FALSE(copy.Reset(1s));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(Timer().Stop());
  EXPECT_FALSE(Timer().Reset(1s));
}

TEST(FakeClockTest, ZeroAndNegativeDurationsWaitForTheNextAdvance) {
  FakeClock clock;
  int runs = 0;
  Timer zero = clock.AfterFunc(0s, [&] { ++runs; });
  Timer negative = clock.AfterFunc(-5s, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  const MonoTime before = clock.Monotonic();
  clock.Advance(0s);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock.Monotonic(), before);
}

TEST(FakeClockTest, SetWallMovesOnlyTheWallReading) {
  FakeClock clock(WallTime(std::chrono::seconds(1'000'000)));
  const MonoTime m0 = clock.Monotonic();
  int runs = 0;
  Timer t = clock.AfterFunc(1s, [&] { ++runs; });
  clock.SetWall(WallTime(std::chrono::seconds(5'000'000)));
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(5'000'000)));
  EXPECT_EQ(clock.Monotonic(), m0);
  EXPECT_EQ(runs, 0);
  clock.Advance(1s);
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(5'000'001)));
  EXPECT_EQ(runs, 1);
}

TEST(FakeClockTest, DestroyingTheClockDropsPendingCallbacksUnrun) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  Timer t;
  {
    FakeClock clock;
    t = clock.AfterFunc(1s, [token] { ++*token; });
    token.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(t.Pending());
  EXPECT_FALSE(t.Reset(1s));
  EXPECT_FALSE(t.Stop());
}

TEST(FakeClockTest, BlockUntilTimersLetsATestAdvanceAfterASleeperArms) {
  FakeClock clock;
  auto sleeper =
      std::async(std::launch::async, [&] { return Sleep(Context::Background(), clock, 10s); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(9s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(sleeper.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_THAT(sleeper.get(), IsOk());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SleepTest, EndsWithTheContext) {
  FakeClock clock;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto sleeper = std::async(std::launch::async, [&] { return Sleep(ctx, clock, 1h); });
    ASSERT_TRUE(clock.BlockUntilTimers(1));
    cancel();
    EXPECT_THAT(sleeper.get(), ErrorIs(ErrCanceled));
    EXPECT_EQ(clock.PendingTimers(), 0u);  // its timer was stopped
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 3s);
    auto sleeper = std::async(std::launch::async, [&] { return Sleep(ctx, clock, 1h); });
    ASSERT_TRUE(clock.BlockUntilTimers(2));  // the deadline's and the sleep's
    clock.Advance(3s);
    EXPECT_THAT(sleeper.get(), ErrorIs(ErrDeadlineExceeded));
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_THAT(Sleep(ctx, clock, 0s), ErrorIs(ErrCanceled));
    EXPECT_THAT(Sleep(Context::Background(), clock, -1s), IsOk());
  }
}

// The names of this process's threads now.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Three short sleeps and one its context cuts, on the system clock; then
// the exit status: 0 when every sleep ended as it should and no timer
// thread exists.
[[noreturn]] void sleepOnTheSystemClockAndExit() {
  for (int i = 0; i < 3; ++i) {
    if (!Sleep(Context::Background(), SystemClock(), 1ms)) std::exit(1);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  Result<void> cut = Sleep(ctx, SystemClock(), 1h);
  canceller.join();
  if (cut || !Is(cut.error(), ErrCanceled)) std::exit(2);
  for (const std::string& name : threadNames()) {
    if (name.starts_with("base.")) {
      std::fprintf(stderr, "thread %s started\n", name.c_str());
      std::exit(3);
    }
  }
  std::exit(0);
}

// A sleep on the system clock wakes the sleeper alone: it arms no timer, so
// no timer thread wakes (or, in a process that had none, starts) for it.
// It still ends when its context does.
TEST(SleepTest, OnTheSystemClockNoTimerThreadTakesPart) {
  // In a process of its own: the other tests here start the timer threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sleepOnTheSystemClockAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(SystemClockTest, CallbackNeverRunsInsideTheArmingCall) {
  const std::thread::id self = std::this_thread::get_id();
  for (Duration d : {Duration(0s), Duration(-1s), Duration(1ms)}) {
    SCOPED_TRACE(d.count());
    std::mutex mu;
    Signal ran;
    std::atomic<bool> onArmingThread{false};
    Timer t;
    {
      // Arming while holding a mutex the callback takes must not deadlock.
      std::scoped_lock lock(mu);
      t = SystemClock().AfterFunc(d, [&] {
        if (std::this_thread::get_id() == self) {
          onArmingThread = true;  // and skip the lock, which would deadlock
        } else {
          std::scoped_lock inner(mu);
        }
        ran.Notify();
      });
    }
    ASSERT_THAT(Await(ran), IsOk());
    EXPECT_FALSE(onArmingThread.load());
    EXPECT_FALSE(t.Stop());  // it has run
  }
}

TEST(SystemClockTest, StopBeforeTheCallbackStartsPreventsIt) {
  std::atomic<int> runs{0};
  Timer t = SystemClock().AfterFunc(1h, [&] { ++runs; });
  EXPECT_TRUE(t.Pending());
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Pending());
  EXPECT_FALSE(t.Stop());
  // Reset after Stop arms it again; run it now to show the callback survived.
  Signal ran;
  Timer u = SystemClock().AfterFunc(1h, [&] { ran.Notify(); });
  EXPECT_TRUE(u.Stop());
  EXPECT_FALSE(u.Reset(0s));
  ASSERT_THAT(Await(ran), IsOk());
  EXPECT_EQ(runs.load(), 0);
}

TEST(SystemClockTest, ABlockedCallbackDoesNotHoldBackAnother) {
  Signal release, firstDone;
  Result<void> firstWait;
  Timer first = SystemClock().AfterFunc(0s, [&] {
    firstWait = Await(release);
    firstDone.Notify();
  });
  Timer second = SystemClock().AfterFunc(0s, [&] { release.Notify(); });
  ASSERT_THAT(Await(firstDone), IsOk());
  EXPECT_THAT(firstWait, IsOk());
}

TEST(SystemClockTest, StopAndWaitWaitsForARunningCallback) {
  Signal started, release;
  std::atomic<bool> finished{false};
  bool stoppedInside = true;
  Timer t;
  t = SystemClock().AfterFunc(0s, [&] {
    started.Notify();
    ASSERT_THAT(Await(release), IsOk());
    stoppedInside = t.StopAndWait();  // from its own callback: returns at once
    finished = true;
  });
  ASSERT_THAT(Await(started), IsOk());
  auto stopper = std::async(std::launch::async, [&] {
    bool stopped = t.StopAndWait();
    return std::make_pair(stopped, finished.load());
  });
  release.Notify();
  auto [stopped, finishedWhenReturned] = stopper.get();
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(finishedWhenReturned);
  EXPECT_FALSE(stoppedInside);
}

}  // namespace
}  // namespace sonavel::base
