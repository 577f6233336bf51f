#include <gtest/gtest.h>

#include "artwork/ttl_cache.h"

namespace sonavel::artwork {
namespace {

using namespace std::chrono_literals;

TEST(TTLCacheTest, ExpiresExactlyAtItsInstantAndFreesItsCost) {
  base::FakeClock clock;
  ttlCache<int> c(10, clock);
  c.Put("a", 1, 4, 10s);
  clock.Advance(9s);
  EXPECT_EQ(c.Get("a"), 1);
  clock.Advance(1s);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Cost(), 0);

  // Unread expired entries still count until something touches them.
  c.Put("b", 2, 6, 1s);
  clock.Advance(2s);
  EXPECT_EQ(c.Cost(), 6);
  c.Put("c", 3, 6, 1h);  // evicts b by cost, not by age
  EXPECT_EQ(c.Cost(), 6);
  EXPECT_EQ(c.Get("c"), 3);
}

TEST(TTLCacheTest, EvictsTheLeastRecentlyUsed) {
  base::FakeClock clock;
  ttlCache<std::string> c(3, clock);
  for (std::string k : {"a", "b", "c"}) c.Put(k, k, 1, 1h);
  ASSERT_EQ(c.Get("a"), "a");
  c.Put("d", "d", 1, 1h);
  EXPECT_EQ(c.Get("b"), std::nullopt);
  EXPECT_EQ(c.Get("a"), "a");
  EXPECT_EQ(c.Get("c"), "c");
  EXPECT_EQ(c.Get("d"), "d");

  // Re-putting replaces value, cost and expiry and moves to the front.
  c.Put("c", "c2", 2, 1s);  // a and d: 2, c: 2 → the oldest (a) goes
  EXPECT_EQ(c.Cost(), 3);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Get("c"), "c2");
  clock.Advance(1s);
  EXPECT_EQ(c.Get("c"), std::nullopt);
}

TEST(TTLCacheTest, TooCostlyValueRemovesTheOldAndStoresNothing) {
  base::FakeClock clock;
  ttlCache<int> c(5, clock);
  c.Put("a", 1, 2, 1h);
  c.Put("b", 2, 2, 1h);
  c.Put("a", 3, 6, 1h);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Get("b"), 2);
  EXPECT_EQ(c.Cost(), 2);
}

TEST(TTLCacheTest, ByteBoundEvictsUntilTheNewCoverFits) {
  base::FakeClock clock;
  constexpr int64_t MiB = 1 << 20;
  ttlCache<int> c(200 * MiB, clock);
  for (int i = 0; i < 3; ++i) c.Put(std::to_string(i), i, 50 * MiB, 1h);  // 150 MiB
  c.Put("big", 9, 60 * MiB, 1h);
  EXPECT_LE(c.Cost(), 200 * MiB);
  EXPECT_EQ(c.Get("0"), std::nullopt);  // the oldest left
  EXPECT_EQ(c.Get("1"), 1);
  EXPECT_EQ(c.Get("big"), 9);
}

TEST(LimiterTest, BurstThenOneTokenPerInterval) {
  base::FakeClock clock;
  limiter lim(20, 3s, clock);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lim.Allow()) << i;
  EXPECT_FALSE(lim.Allow());
  clock.Advance(1500ms);
  EXPECT_FALSE(lim.Allow());  // half a token is kept
  clock.Advance(1500ms);
  EXPECT_TRUE(lim.Allow());
  EXPECT_FALSE(lim.Allow());
  clock.Advance(1h);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lim.Allow()) << i;
  EXPECT_FALSE(lim.Allow());
}

}  // namespace
}  // namespace sonavel::artwork
