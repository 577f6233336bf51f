#include "base/ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sonavel::base {
namespace {

TEST(Ring, FullRefusesAndKeepsTheItem) {
  Ring<std::string> r(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(r.TryPush(a));
  EXPECT_TRUE(r.TryPush(b));
  EXPECT_FALSE(r.TryPush(c));
  EXPECT_EQ(c, "c");
  std::string out;
  ASSERT_TRUE(r.TryPop(out));
  EXPECT_EQ(out, "a");
  EXPECT_TRUE(r.TryPush(c));
  ASSERT_TRUE(r.TryPop(out));
  EXPECT_EQ(out, "b");
  ASSERT_TRUE(r.TryPop(out));
  EXPECT_EQ(out, "c");
  EXPECT_FALSE(r.Ready());
  EXPECT_FALSE(r.TryPop(out));
}

// An item holds its resources only while it is queued: a pop releases
// them, and the ring's end releases those never taken.
TEST(Ring, ItemsLiveFromPushToPopOrTheRingsEnd) {
  auto held = std::make_shared<int>(7);
  {
    Ring<std::shared_ptr<int>> r(4);
    for (int i = 0; i < 3; ++i) {
      auto copy = held;
      ASSERT_TRUE(r.TryPush(copy));
      EXPECT_EQ(copy, nullptr);  // moved in
    }
    EXPECT_EQ(held.use_count(), 4);
    std::shared_ptr<int> out;
    ASSERT_TRUE(r.TryPop(out));
    out.reset();
    EXPECT_EQ(held.use_count(), 3);
    // Around the end of the cells and back: a reused cell starts empty.
    for (int i = 0; i < 6; ++i) {
      auto copy = held;
      ASSERT_TRUE(r.TryPush(copy));
      ASSERT_TRUE(r.TryPop(out));
      EXPECT_EQ(*out, 7);
      out.reset();
    }
    EXPECT_EQ(held.use_count(), 3);
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Ring, ManyProducersLoseNothingThatWasTaken) {
  constexpr int kProducers = 8, kEach = 20000;
  Ring<int> r(1024);
  std::vector<int> pushed(kProducers, 0);
  std::atomic<int> running{kProducers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        if (r.TryPush(p * kEach + i)) ++pushed[static_cast<size_t>(p)];
      }
      running.fetch_sub(1);
    });
  }
  // Per producer, items come out in the order they went in.
  std::vector<int> last(kProducers, -1);
  int popped = 0, v = 0;
  while (running.load() > 0 || r.Ready()) {
    if (!r.TryPop(v)) continue;
    ++popped;
    int p = v / kEach;
    EXPECT_GT(v, last[static_cast<size_t>(p)]);
    last[static_cast<size_t>(p)] = v;
  }
  for (auto& t : threads) t.join();
  while (r.TryPop(v)) ++popped;
  int total = 0;
  for (int n : pushed) total += n;
  EXPECT_EQ(popped, total);
}

}  // namespace
}  // namespace sonavel::base
