// The stop signals reach the watcher's function on its thread, a hang-up
// ignored before the watch (a start under nohup) stays ignored, and one
// held from before the watch is told once the watch begins.
#include "framework/app/stop_signals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::framework::app {
namespace {

using ::sonavel::testing::IsOk;

void before(int) {}

// What the watcher told, in order.
struct told {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> sigs;

  std::function<void(int)> fn() {
    return [this](int sig) {
      std::scoped_lock lock(mu);
      sigs.push_back(sig);
      cv.notify_all();
    };
  }
  // The first signal told, once one is.
  int first() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return !sigs.empty(); });
    return sigs.empty() ? 0 : sigs.front();
  }
};

TEST(StopSignalsTest, EachStopSignalIsToldAndTheOldHandlingComesBack) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    told t;
    ::signal(sig, before);
    {
      auto w = StopSignals::Watch(t.fn());
      ASSERT_THAT(w, IsOk());
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_EQ(t.first(), sig);
    }
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &before) << "the handling from before the watch";
    ::signal(sig, SIG_DFL);
  }
}

TEST(StopSignalsTest, AHangUpIgnoredBeforeTheWatchStaysIgnored) {
  told t;
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, before);
  {
    auto w = StopSignals::Watch(t.fn());
    ASSERT_THAT(w, IsOk());
    ASSERT_EQ(::raise(SIGHUP), 0);  // ignored: the process goes on, nothing is told
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(t.first(), SIGTERM) << "the hang-up came first, so it was watched";
  }
  ::signal(SIGHUP, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

// A signal that comes while the program starts is kept, not the end of the
// process, and the watch tells it when it begins; after the watch the
// signal has its default handling again.
TEST(StopSignalsTest, ASignalHeldBeforeTheWatchIsToldWhenTheWatchBegins) {
  StopSignals::Hold();
  ASSERT_EQ(::raise(SIGTERM), 0);  // kept: the test goes on
  told t;
  {
    auto w = StopSignals::Watch(t.fn());
    ASSERT_THAT(w, IsOk());
    EXPECT_EQ(t.first(), SIGTERM);
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

// A second signal before the watch ends the process as if none were held:
// a start that hangs still yields to a second Ctrl+C.
TEST(StopSignalsDeathTest, ASecondSignalBeforeTheWatchEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopSignals::Hold();
        ::raise(SIGINT);
        ::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace sonavel::framework::app
