/*
 * Exercises the queue from one thread and from many: draining after close, who owns an item when a
 * push fails, waking of blocked callers, and delivery under contention. Failures are matched by
 * kind, so a push refused for lack of room is told apart from one refused by a close. Timeouts run
 * on a fake clock, and tasks and threads are waited for before the data they touched is read.
 */
#include "base/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::base {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Eq;
using ::testing::Pointee;

TEST(QueueTest, CloseDrainsThenReportsClosed) {
  Queue<int> q(3);
  const Context bg = Context::Background();
  ASSERT_THAT(q.Push(bg, 1), IsOk());
  ASSERT_THAT(q.TryPush(2), IsOk());
  ASSERT_THAT(q.Push(bg, 3), IsOk());
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_TRUE(q.Closed());
  EXPECT_THAT(q.Push(bg, 4), ErrorIs(ErrQueueClosed));
  EXPECT_THAT(q.TryPush(4), ErrorIs(ErrQueueClosed));
  EXPECT_THAT(q.Pop(bg), IsOkAndHolds(Eq(1)));
  EXPECT_THAT(q.TryPop(), IsOkAndHolds(Eq(2)));
  EXPECT_THAT(q.Pop(bg), IsOkAndHolds(Eq(3)));
  EXPECT_THAT(q.Pop(bg), ErrorIs(ErrQueueClosed));
  EXPECT_THAT(q.TryPop(), ErrorIs(ErrQueueClosed));
}

TEST(QueueTest, AFailedPushLeavesTheItemWithTheCaller) {
  FakeClock clock;
  Queue<std::unique_ptr<int>> q(1);
  EXPECT_THAT(q.TryPop(), ErrorIs(ErrQueueEmpty));
  ASSERT_THAT(q.TryPush(std::make_unique<int>(1)), IsOk());

  auto item = std::make_unique<int>(2);
  EXPECT_THAT(q.TryPush(std::move(item)), ErrorIs(ErrQueueFull));
  // std::move is only a cast; item would be null here if the full queue had built its element
  // before checking for room.
  ASSERT_NE(item, nullptr);

  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 1s);
  // The queue still holds 1 and nobody pops it, so only the context's deadline can end this push.
  auto push = std::async(std::launch::async, [&] { return q.Push(ctx, std::move(item)); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(1s);
  EXPECT_THAT(push.get(), ErrorIs(ErrDeadlineExceeded));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item, 2);
  cancel();

  EXPECT_THAT(q.Pop(Context::Background()), IsOkAndHolds(Pointee(1)));
  EXPECT_THAT(q.Push(Context::Background(), std::move(item)), IsOk());
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(q.Size(), 1u);
}

TEST(QueueTest, CloseWakesBlockedPushersAndPoppers) {
  Queue<int> empty(1);
  Queue<int> full(1);
  ASSERT_THAT(full.TryPush(0), IsOk());
  // Both tasks may start before or after the Close calls; the result is the same, because a closed
  // queue also refuses callers that arrive late.
  auto pop = std::async(std::launch::async, [&] { return empty.Pop(Context::Background()); });
  auto push = std::async(std::launch::async, [&] { return full.Push(Context::Background(), 1); });
  empty.Close();
  full.Close();
  EXPECT_THAT(pop.get(), ErrorIs(ErrQueueClosed));
  EXPECT_THAT(push.get(), ErrorIs(ErrQueueClosed));
  EXPECT_THAT(full.TryPop(), IsOkAndHolds(Eq(0)));
}

TEST(QueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  Queue<int> q(8);
  // Consumer c appends to got[c] alone, so the vectors need no lock; they are read after the
  // joins.
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      // Half the consumers use the polling form.
      for (;;) {
        // Odd consumers block in Pop; even ones poll and yield on ErrQueueEmpty, which an open
        // queue returns while it has no items.
        Result<int> v = c % 2 ? q.Pop(Context::Background()) : q.TryPop();
        if (v) {
          got[c].push_back(*v);
        } else if (Is(v.error(), ErrQueueClosed)) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Values are unique and name their producer: 7003 is item 2003 of producer 1, since 7003 /
        // 5000 is 1.
        ASSERT_THAT(q.Push(Context::Background(), p * kPerProducer + i), IsOk());
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closing after the producers have joined means no push is refused. Without it the consumers
  // would never see ErrQueueClosed, and their joins would hang.
  q.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (const auto& values : got) {
    // Starts at -1 so that value 0, the first of producer 0, passes the greater-than check.
    std::vector<int> last(kProducers, -1);
    for (int v : values) {
      ++seen[v];
      // Each producer's items reach any one consumer in the order pushed.
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
  }
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << "value " << v;
}

}  // namespace
}  // namespace sonavel::base
