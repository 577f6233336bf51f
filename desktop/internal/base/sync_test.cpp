#include "base/sync.h"

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::base {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::UnorderedElementsAre;

inline const ErrorId ErrBoom{"test: boom"};

TEST(SignalTest, NotificationsCoalesceIntoOneSlot) {
  Signal s;
  EXPECT_FALSE(s.TryConsume());
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryConsume());
  EXPECT_FALSE(s.TryConsume());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&] { return s.Wait(ctx); });
  s.Notify();
  EXPECT_THAT(waiter.get(), IsOk());
  EXPECT_FALSE(s.TryConsume());

  cancel();
  EXPECT_THAT(s.Wait(ctx), ErrorIs(ErrCanceled));
  s.Notify();
  EXPECT_THAT(s.Wait(ctx), IsOk());  // a set slot wins over an ended context
}

TEST(TaskGroupTest, TheFirstErrorCancelsTheSiblingsAndIsReturned) {
  TaskGroup group;
  std::atomic<int> ran{0};
  Signal failed;
  group.Start("sibling", [&](const Context& ctx) {
    ctx.Wait();  // ends only because a sibling failed
    ++ran;
    return ctx.Err();
  });
  group.Start("failing", [&]() -> Result<void> {
    ++ran;
    return Errorf("scan: {}", ErrBoom);
  });
  group.Start("plain", [&] { ++ran; });
  group.Start("error-returning", [&](const Context&) {
    ++ran;
    return Error();
  });
  EXPECT_THAT(group.Wait(), ErrorIs(ErrBoom));
  EXPECT_EQ(ran.load(), 4);
  EXPECT_THAT(group.Ctx().Err(), ErrorIs(ErrCanceled));
}

TEST(TaskGroupTest, WaitReturnsOkWhenAllSucceedAndTheGroupIsReusable) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) group.Start("worker", [&] { ++ran; });
  EXPECT_THAT(group.Wait(), IsOk());
  EXPECT_EQ(ran.load(), 8);
  EXPECT_FALSE(group.Ctx().Done());
  group.Start("again", [&] { ++ran; });
  EXPECT_THAT(group.Wait(), IsOk());
  EXPECT_EQ(ran.load(), 9);
}

// What a task holds (a connection, a file) is gone once Wait returns, so the
// caller may then destroy what those captures still refer to.
TEST(TaskGroupTest, WaitReturnsOnlyAfterTheTaskDroppedItsCaptures) {
  struct Held {
    std::atomic<bool>& released;
    ~Held() {
      std::this_thread::sleep_for(200ms);  // a slow close, to widen the window
      released = true;
    }
  };
  std::atomic<bool> released{false};
  TaskGroup group;
  {
    auto held = std::make_shared<Held>(released);
    group.Start("holder", [held] {});
  }
  EXPECT_THAT(group.Wait(), IsOk());
  EXPECT_TRUE(released.load());
}

TEST(TaskGroupTest, DestructionCancelsAndWaits) {
  std::atomic<bool> finished{false};
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    TaskGroup group(parent);
    group.Start("blocked", [&](const Context& ctx) {
      ctx.Wait();
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(parent.Done());
  cancel();
}

// An owner's task may touch the owner until its last line: Close returns
// only after that, and nothing starts later.
TEST(TaskScopeTest, CloseWaitsForTheRunningTaskAndRefusesLaterOnes) {
  struct Owner {
    std::atomic<int> touched{0};
    TaskScope tasks;
  };
  auto owner = std::make_unique<Owner>();
  std::promise<void> started;
  ASSERT_TRUE(owner->tasks.Start("owned", [o = owner.get(), &started](const Context& ctx) {
    started.set_value();
    ctx.Wait();  // until Close cancels
    o->touched++;
  }));
  started.get_future().wait();
  owner->tasks.Close();
  EXPECT_EQ(owner->touched.load(), 1);
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(owner->tasks.Start("late", [o = owner.get(), held] { o->touched++; }));
  EXPECT_EQ(held.use_count(), 1);  // the refused task is dropped, not kept
  owner->tasks.Close();            // again: nothing to wait for
  EXPECT_EQ(owner->touched.load(), 1);
}

class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetTaskStarter([this](std::string name, std::function<void()> fn) {
      {
        std::scoped_lock lock(mu_);
        names_.push_back(name);
      }
      StartThread(std::move(name), std::move(fn));
    });
  }
  void TearDown() override { SetTaskStarter(previous_); }

  std::vector<std::string> Names() {
    std::scoped_lock lock(mu_);
    return names_;
  }

 private:
  TaskStarter previous_;
  std::mutex mu_;
  std::vector<std::string> names_;  // guarded by mu_
};

TEST_F(StarterTest, GroupsAndPoolsStartNamedTasksThroughTheStarter) {
  {
    TaskGroup group;
    group.Start("catalog.refresh", [] {});
    EXPECT_THAT(group.Wait(), IsOk());
  }
  {
    WorkerPool pool("art.decode", 2);
    pool.Close();
  }
  EXPECT_THAT(Names(), UnorderedElementsAre("catalog.refresh", "art.decode", "art.decode"));
}

TEST(StartTaskTest, TheDefaultStarterNamesTheThread) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"short", "short"},
      {"library.scan.folders", "library.scan.fo"},  // cut to the system's 15 bytes
  };
  for (const Case& c : cases) {
    // Kept by the task: the answer's waiter may go on while set_value still runs.
    auto seen = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = seen->get_future();
    StartTask(c.name, [seen] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen->set_value(buf);
    });
    EXPECT_EQ(got.get(), c.want);
  }
}

TEST(WorkerPoolTest, CloseRunsEverythingQueuedThenRefuses) {
  std::atomic<int> ran{0};
  WorkerPool pool("pool.test", 3);
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(pool.Submit(Context::Background(), [&] { ++ran; }), IsOk());
  }
  pool.Close();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_THAT(pool.Submit(Context::Background(), [] {}), ErrorIs(ErrPoolClosed));
  EXPECT_THAT(pool.TrySubmit([] {}), ErrorIs(ErrPoolClosed));
  pool.Close();
}

// A pool asked for no threads still gets one: accepted work is never dropped.
TEST(WorkerPoolTest, ZeroThreadsStillRunsWhatItAccepts) {
  std::atomic<int> ran{0};
  WorkerPool pool("pool.zero", 0);
  ASSERT_THAT(pool.Submit(Context::Background(), [&] { ++ran; }), IsOk());
  pool.Close();
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPoolTest, AFullQueueRefusesOrWaits) {
  Signal release;
  Signal busy;
  WorkerPool pool("pool.full", 1, 1);
  ASSERT_THAT(pool.Submit(Context::Background(),
                          [&] {
                            busy.Notify();
                            Ignore(release.Wait(Context::Background()));
                          }),
              IsOk());
  ASSERT_THAT(busy.Wait(Context::Background()), IsOk());  // the thread is taken
  ASSERT_THAT(pool.TrySubmit([] {}), IsOk());             // the one queue slot
  EXPECT_THAT(pool.TrySubmit([] {}), ErrorIs(ErrQueueFull));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(pool.Submit(ctx, [] {}), ErrorIs(ErrCanceled));
  release.Notify();
}

}  // namespace
}  // namespace sonavel::base
