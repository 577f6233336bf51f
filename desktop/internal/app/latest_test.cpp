// The newest-job runner: only the newest job delivers.

#include "app/latest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/gate_test.h"

namespace sonavel::app {
namespace {

using testfakes::CallGate;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects what jobs deliver. Add runs on a job's task while the test reads from its own thread,
// so both take the mutex, and Get returns a copy rather than a reference to a vector that may
// still grow.
struct Delivered {
  std::mutex mu;
  std::vector<std::string> got;
  void Add(std::string s) {
    std::scoped_lock lock(mu);
    got.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::scoped_lock lock(mu);
    return got;
  }
};

TEST(Latest, OnlyTheNewestDeliversEvenWhenTheOlderIgnoresCancellation) {
  Latest<std::string> runner;
  CallGate gate{CallGate::kAll};  // a job waits, ignoring its context, until released
  Delivered d;
  base::Context firstCtx;
  runner.Run(
      [&](const base::Context& ctx) {
        // Stored before the gate sees the call, so once WaitCalls(1) returns the test thread can
        // read firstCtx.
        firstCtx = ctx;
        gate.Pass();
        return std::pair{std::string("first"), base::Error()};
      },
      [&](std::string r, base::Error) { d.Add(r); });
  ASSERT_TRUE(gate.WaitCalls(1));
  EXPECT_FALSE(firstCtx.Done());
  // This job skips the gate and may finish while the first is still held. It raises the generation
  // from 1 to 2, so the first job finds its own 1 outdated on return and drops its result.
  runner.Run(
      [&](const base::Context&) {
        return std::pair{std::string("second"), base::Error()};
      },
      [&](std::string r, base::Error) { d.Add(r); });
  EXPECT_TRUE(firstCtx.Done());  // cancelled before the second job started
  gate.Release();
  // Has to follow Release, or the held job would block it forever. It also keeps jobs from
  // outliving gate and d, which are destroyed before runner.
  runner.Wait();
  EXPECT_THAT(d.Get(), ElementsAre("second"));
}

TEST(Latest, CancelBeforeTheWorkReturnsDeliversNothing) {
  Latest<int> runner;
  CallGate gate{CallGate::kAll};  // a job waits, ignoring its context, until released
  Delivered d;
  runner.Run(
      [&](const base::Context&) {
        gate.Pass();
        return std::pair{1, base::Error()};
      },
      [&](int, base::Error) { d.Add("delivered"); });
  ASSERT_TRUE(gate.WaitCalls(1));
  runner.Cancel();
  gate.Release();
  runner.Wait();
  EXPECT_THAT(d.Get(), IsEmpty());
}

TEST(Latest, CancelOfAnIdleRunnerOnlyMovesTheGeneration) {
  Latest<int> runner;
  EXPECT_EQ(runner.Generation(), 0u);
  // With no job, Cancel calls a default-made CancelFunc and still adds one to the generation.
  runner.Cancel();
  runner.Cancel();
  EXPECT_EQ(runner.Generation(), 2u);
  runner.Wait();  // nothing to wait for
}

TEST(Latest, TheCurrentJobsErrorReachesDelivery) {
  Latest<int> runner;
  Delivered d;
  runner.Run(
      [](const base::Context&) {
        return std::pair{7, base::Error::New("lookup: failed")};
      },
      [&](int r, base::Error err) { d.Add(std::to_string(r) + " " + err.Text()); });
  runner.Wait();
  EXPECT_THAT(d.Get(), ElementsAre("7 lookup: failed"));
}

TEST(Latest, WaitReturnsOnlyWhenEveryStartedWorkHasReturned) {
  Latest<int> runner;
  CallGate gate{CallGate::kAll};  // a job waits, ignoring its context, until released
  std::atomic<int> returned{0};
  for (int i = 0; i < 3; ++i) {
    runner.Run(
        [&](const base::Context&) {
          gate.Pass();
          ++returned;
          return std::pair{0, base::Error()};
        },
        [](int, base::Error) {});
  }
  ASSERT_TRUE(gate.WaitCalls(3));
  // Cancelled and superseded jobs still count: running_ stays 3 until the held jobs end, so Wait
  // cannot return before the release.
  runner.Cancel();
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    runner.Wait();
    waited = true;
  });
  EXPECT_FALSE(waited);
  gate.Release();
  waiter.join();
  // Each job raises returned before it lowers running_, so Wait's return implies all three
  // increments.
  EXPECT_EQ(returned, 3);
}

}  // namespace
}  // namespace sonavel::app
