/*
 * Checks the order-key functions first against fixed values, then through a long simulated run of
 * list edits. The fixed cases pin exact keys, so a change to the rounding or the alphabet shows up
 * at once. The simulation holds only the keys, in list order, and acts on each planner's answer as
 * a list would: it inserts the key or replaces them all.
 */
#include "library/orderkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace sonavel::library {
namespace {

TEST(OrderKeysTest, WorkedValues) {
  struct Case {
    bool after;
    std::string a, b, want;
  };
  // Rows with after set use only a. "A5x" shows that the tail is dropped, and "zV" that after a
  // leading "z" the rest is halved towards the end: V is 31, (31 + 62) / 2 = 46, which is "k".
  const Case cases[] = {
      {true, "V", "", "W"},     {true, "z", "", "zV"},      {true, "zV", "", "zk"},
      {true, "zy", "", "zz"},   {true, "zz", "", "zzV"},    {true, "zzzzzzzz", "", "zzzzzzzzV"},
      {true, "A5x", "", "B"},   {false, "A", "B", "AV"},    {false, "A", "C", "B"},
      {false, "A5", "B", "AX"}, {false, "A", "B5", "B"},    {false, "", "1", "0V"},
      {false, "", "0V", "0F"},  {false, "A", "A05", "A02"}, {false, "B", "A", "C"},
      {false, "", "", "V"},
  };
  for (const Case& c : cases) {
    std::string got = c.after ? keyAfter(c.a) : keyBetween(c.a, c.b);
    EXPECT_EQ(got, c.want) << (c.after ? "keyAfter " : "keyBetween ") << c.a << " " << c.b;
  }
}

TEST(OrderKeysTest, SuccessiveAppendsAndTheirLength) {
  std::vector<std::string> keys;
  std::string k;
  for (int i = 0; i < 31; ++i) keys.push_back(k = keyAfter(k));
  EXPECT_EQ(keys[0], "V");
  EXPECT_EQ(keys[30], "z");  // V, W, ... z
  const std::vector<std::string> tail = {"zV", "zk", "zs", "zw", "zy", "zz", "zzV"};
  for (size_t i = 0; i < tail.size(); ++i) {
    k = i == 0 ? keyAfter("z") : keyAfter(tail[i - 1]);
    EXPECT_EQ(k, tail[i]);
  }
  // 170 appends from an empty list before a key reaches 25 characters.
  k.clear();
  int n = 0;
  while (k.size() < 25) {
    k = keyAfter(k);
    ++n;
  }
  // There are 31 one-character keys, V to z, then six for each length from 2 to 24: 31 + 23 * 6 =
  // 169. The next append is the first with 25 characters.
  EXPECT_EQ(n, 170);
}

TEST(OrderKeysTest, SpreadKeys) {
  EXPECT_EQ(spreadKeys(1), std::vector<std::string>{"FV1"});
  EXPECT_EQ(spreadKeys(2), (std::vector<std::string>{"AKf", "KfK"}));
  EXPECT_EQ(spreadKeys(3), (std::vector<std::string>{"7kV", "FV1", "NFV"}));
  auto ten = spreadKeys(10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front(), "2oj");
  EXPECT_EQ(ten.back(), "SBG");
  // Three characters offer 62^3 / 2 = 119164 places. Divided by 59581 + 1 the step is exactly 2;
  // one more item brings it down to 1, so the width grows to 4.
  EXPECT_EQ(spreadKeys(59581).front().size(), 3u);
  EXPECT_EQ(spreadKeys(59582).front().size(), 4u);
  for (size_t n : {size_t{1}, size_t{10}, size_t{59582}}) {
    auto keys = spreadKeys(n);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
    for (const auto& key : keys) {
      ASSERT_NE(key.back(), '0') << key;
      ASSERT_LT(key, "V") << key;
    }
  }
}

TEST(OrderKeysTest, PlansRespreadWhenNoShortKeyFits) {
  EXPECT_TRUE(PlanBetween("A", "A").respread);
  EXPECT_TRUE(PlanBetween("B", "A").respread);
  // The key after 24 "z" characters is those 24 plus "V", one over the limit.
  EXPECT_TRUE(PlanAppend(std::string(24, 'z')).respread);
  EXPECT_EQ(PlanAppend("V").key, "W");
  // "0" as a lower neighbour's upper bound came from elsewhere: keyBetween
  // gives "0V", which sorts after it.
  EXPECT_TRUE(PlanBetween("", "0").respread);
  EXPECT_EQ(PlanBetween("A", "C").key, "B");
}

// The list operations' placement rules on the pure functions: every append
// and move gives a key strictly between its neighbours, or spreads the
// whole list; order and length bounds hold throughout.
TEST(OrderKeysTest, ManyAppendsAndRandomMovesKeepOrderAndBounds) {
  std::mt19937 rng(20250301);
  std::vector<std::string> keys;
  int respreads = 0;
  // A failed ASSERT inside this lambda only leaves the lambda, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test itself.
  auto check = [&] {
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_GE(keys[i].size(), 1u);
      ASSERT_LE(keys[i].size(), kMaxPlacedKeyLength);
      ASSERT_NE(keys[i].back(), '0');
      if (i > 0) {
        ASSERT_LT(keys[i - 1], keys[i]);
      }
    }
  };
  for (int i = 0; i < 10000; ++i) {
    Placement p = PlanAppend(keys.empty() ? "" : keys.back());
    if (p.respread) {
      // The extra key stands for the item being appended, which has no key of its own yet.
      keys = spreadKeys(keys.size() + 1);
      ++respreads;
    } else {
      keys.push_back(p.key);
    }
  }
  ASSERT_NO_FATAL_FAILURE(check());
  for (int i = 0; i < 10000; ++i) {
    size_t from = rng() % keys.size();
    keys.erase(keys.begin() + static_cast<ptrdiff_t>(from));
    // The moved key is already gone, so the target is one of the size + 1 gaps, both ends
    // included; an end has an empty neighbour.
    size_t to = rng() % (keys.size() + 1);
    std::string_view prev = to > 0 ? std::string_view(keys[to - 1]) : "";
    std::string_view next = to < keys.size() ? std::string_view(keys[to]) : "";
    Placement p = PlanBetween(prev, next);
    if (p.respread) {
      keys = spreadKeys(keys.size() + 1);
      ++respreads;
    } else {
      keys.insert(keys.begin() + static_cast<ptrdiff_t>(to), p.key);
    }
    // One check walks all 10,000 keys, so it runs only on every thousandth move.
    if (i % 1000 == 0) {
      ASSERT_NO_FATAL_FAILURE(check());
    }
  }
  ASSERT_NO_FATAL_FAILURE(check());
  EXPECT_EQ(keys.size(), 10000u);
  // Without a respread the run would not have exercised that branch; the 170th append already
  // forces the first one.
  EXPECT_GT(respreads, 0);
}

}  // namespace
}  // namespace sonavel::library
