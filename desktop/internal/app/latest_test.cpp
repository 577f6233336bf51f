// The newest-job runner: only the newest job delivers.

#include "app/latest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace sonavel::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A gate a job waits at, ignoring its context, until the test opens it.
class Gate {
 public:
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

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
  Gate gate;
  Delivered d;
  base::Context firstCtx;
  runner.Run(
      [&](const base::Context& ctx) {
        firstCtx = ctx;
        gate.Pass();
        return std::pair{std::string("first"), base::Error()};
      },
      [&](std::string r, base::Error) { d.Add(r); });
  ASSERT_TRUE(gate.WaitWaiting(1));
  EXPECT_FALSE(firstCtx.Done());
  runner.Run(
      [&](const base::Context&) {
        return std::pair{std::string("second"), base::Error()};
      },
      [&](std::string r, base::Error) { d.Add(r); });
  EXPECT_TRUE(firstCtx.Done());  // cancelled before the second job started
  gate.Open();
  runner.Wait();
  EXPECT_THAT(d.Get(), ElementsAre("second"));
}

TEST(Latest, CancelBeforeTheWorkReturnsDeliversNothing) {
  Latest<int> runner;
  Gate gate;
  Delivered d;
  runner.Run(
      [&](const base::Context&) {
        gate.Pass();
        return std::pair{1, base::Error()};
      },
      [&](int, base::Error) { d.Add("delivered"); });
  ASSERT_TRUE(gate.WaitWaiting(1));
  runner.Cancel();
  gate.Open();
  runner.Wait();
  EXPECT_THAT(d.Get(), IsEmpty());
}

TEST(Latest, CancelOfAnIdleRunnerOnlyMovesTheGeneration) {
  Latest<int> runner;
  EXPECT_EQ(runner.Generation(), 0u);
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
  Gate gate;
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
  ASSERT_TRUE(gate.WaitWaiting(3));
  runner.Cancel();
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    runner.Wait();
    waited = true;
  });
  EXPECT_FALSE(waited);
  gate.Open();
  waiter.join();
  EXPECT_EQ(returned, 3);
}

}  // namespace
}  // namespace sonavel::app
