// The serial work queue: order, closing and the loop's end.
#include "shell/wasmdiscover/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sonavel::shell {
namespace {

TEST(WasmQueue, ItemsRunInPushOrderAndMayPushMore) {
  wasmQueue q;
  std::vector<int> ran;
  q.push([&] { ran.push_back(1); });
  q.push([&] {
    ran.push_back(2);
    q.push([&] { ran.push_back(4); });
  });
  q.push([&] { ran.push_back(3); });
  for (int i = 0; i < 4; ++i) {
    auto item = q.next();
    ASSERT_TRUE(item);
    (*item)();
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(WasmQueue, CloseDropsPendingAndLaterItems) {
  wasmQueue q;
  bool ran = false;
  q.push([&] { ran = true; });
  q.close();
  q.push([&] { ran = true; });
  EXPECT_FALSE(q.next());
  EXPECT_FALSE(ran);
}

// A loop waiting on an empty queue ends when the queue closes; items pushed
// from several tasks each run once, one at a time.
TEST(WasmQueue, LoopServesManyPushersAndEndsAtClose) {
  wasmQueue q;
  doneSignal done;
  int count = 0;  // loop task only
  int running = 0;
  bool overlapped = false;
  std::thread loop([&] {
    while (auto item = q.next()) (*item)();
    done.close();
  });
  constexpr int kPushers = 4, kEach = 250;
  doneSignal all;
  std::atomic<int> pushed{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        q.push([&] {
          if (++running > 1) overlapped = true;
          ++count;
          --running;
          if (count == kPushers * kEach) all.close();
        });
        ++pushed;
      }
    });
  }
  for (auto& t : pushers) t.join();
  all.wait();
  EXPECT_FALSE(done.closed());
  q.close();
  done.wait();
  loop.join();
  EXPECT_EQ(count, kPushers * kEach);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace sonavel::shell
