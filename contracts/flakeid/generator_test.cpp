/*
 * Drives the id generator with a hand-moved clock, so that each time-dependent path can be reached
 * without real waiting. FakeClock supplies both the time and the sleep hooks; a sleep asked for by
 * the generator is recorded and normally moves the same clock on, which is how a waiting `Next`
 * gets to return. The tests then take the numbers apart by bit position, or compare them with
 * earlier ones, to check order, uniqueness and refusals. The last test covers the text form of
 * durations used in the error messages.
 */
#include "contracts/flakeid/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::contracts::flakeid {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;

constexpr Time kEpoch{milliseconds(kEpochUnixMillis)};

// A clock that moves only when told to, or when the generator sleeps.
// `stuckSleeps` sleeps leave it where it is, as a coarse clock would.
struct FakeClock {
  // Starting a second after the epoch leaves room to step back a few milliseconds without falling
  // before it.
  Time now = kEpoch + milliseconds(1000);
  int stuckSleeps = 0;
  std::vector<nanoseconds> sleeps;

  // The hooks capture `this`, so the clock must stay in place and outlive the generator; the tests
  // declare the clock first for that reason.
  std::unique_ptr<Generator> Make(uint16_t node) {
    auto g = NewGenerator(node, {WithNow([this] { return now; }), WithSleep([this](nanoseconds d) {
                                   sleeps.push_back(d);
                                   if (stuckSleeps > 0) {
                                     // The sleep is still recorded, so `sleeps` counts stuck waits
                                     // as well as those that moved the time.
                                     --stuckSleeps;
                                   } else {
                                     now += d;
                                   }
                                 })});
    EXPECT_TRUE(g.has_value());
    return std::move(*g);
  }
};

// The low 12 bits hold the sequence, the next 10 the node, and the milliseconds since the epoch
// sit above bit 22.
int64_t MillisOf(int64_t n) { return n >> 22; }
int64_t NodeOf(int64_t n) { return (n >> 12) & 1023; }
int64_t SeqOf(int64_t n) { return n & 4095; }

TEST(GeneratorTest, NumberLayout) {
  FakeClock clock;
  // One nanosecond short of 1235 ms, so rounding instead of cutting would show up in the number.
  clock.now = kEpoch + milliseconds(1234) + nanoseconds(999'999);  // fraction dropped
  auto g = clock.Make(7);
  EXPECT_THAT(g->Next(), IsOkAndHolds((int64_t{1234} << 22) | (7 << 12)));
  EXPECT_THAT(g->Next(), IsOkAndHolds((int64_t{1234} << 22) | (7 << 12) | 1));
  EXPECT_THAT(g->NewID("cs"), IsOkAndHolds(Format("cs", (int64_t{1234} << 22) | (7 << 12) | 2)));
}

TEST(GeneratorTest, FourThousandNinetySeventhNumberWaitsForTheNextMillisecond) {
  FakeClock clock;
  auto g = clock.Make(1023);
  std::set<int64_t> seen;
  int64_t prev = -1;
  for (int i = 0; i < 4097; ++i) {
    auto n = g->Next();
    ASSERT_TRUE(n.has_value());
    // `prev` starts at -1 so that the first number passes the same check as the others.
    EXPECT_GT(*n, prev);
    EXPECT_TRUE(seen.insert(*n).second);
    prev = *n;
    if (i < 4096) {
      EXPECT_EQ(MillisOf(*n), 1000);
      EXPECT_EQ(SeqOf(*n), i);
    }
  }
  EXPECT_EQ(MillisOf(prev), 1001);
  EXPECT_EQ(SeqOf(prev), 0);
  EXPECT_EQ(NodeOf(prev), 1023);
  // Sequences 0 to 4095 use up millisecond 1000; one sleep of 1 ms then moves the clock to 1001,
  // where the sequence starts again at 0.
  EXPECT_THAT(clock.sleeps, ElementsAre(milliseconds(1)));
}

TEST(GeneratorTest, ExhaustedMillisecondIsNeverReusedWhileTheClockLags) {
  // The sleep returns but the clock still shows the same millisecond twice:
  // nothing may be issued until it really moves on.
  FakeClock clock;
  auto g = clock.Make(3);
  std::set<int64_t> seen;
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(seen.insert(*g->Next()).second);
  clock.stuckSleeps = 2;
  auto n = g->Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(seen.insert(*n).second);
  EXPECT_EQ(MillisOf(*n), 1001);
  EXPECT_EQ(SeqOf(*n), 0);
  // Two sleeps that leave the clock still, then the one that moves it.
  EXPECT_EQ(clock.sleeps.size(), 3u);
}

TEST(GeneratorTest, SmallStepBackIsWaitedOut) {
  FakeClock clock;
  auto g = clock.Make(5);
  int64_t first = *g->Next();
  clock.now -= milliseconds(3);
  auto n = g->Next();
  ASSERT_THAT(n, IsOk());
  // The wait ends in the millisecond of `first`, so the sequence has to go on from there and not
  // restart.
  EXPECT_GT(*n, first);
  EXPECT_THAT(clock.sleeps, ElementsAre(milliseconds(3)));
}

TEST(GeneratorTest, LargeStepBackFailsAndIssuesNothing) {
  FakeClock clock;
  auto g = clock.Make(5);
  int64_t first = *g->Next();
  clock.now -= milliseconds(6);
  EXPECT_THAT(g->Next(), ErrorHasText("flakeid: clock moved back by 6ms"));
  EXPECT_THAT(g->Next(), ErrorIs(ErrClockBack));
  EXPECT_TRUE(clock.sleeps.empty());
  clock.now += milliseconds(6);
  // The clock is back in the millisecond of `first`; exactly one more shows that the two refused
  // calls used up no sequence number.
  EXPECT_THAT(g->Next(), IsOkAndHolds(first + 1));
}

TEST(GeneratorTest, ClockOutsideTheRange) {
  FakeClock clock;
  auto g = clock.Make(0);
  clock.now = kEpoch - milliseconds(1);
  EXPECT_THAT(g->Next(), ErrorHasText("flakeid: clock moved back: the clock is before the epoch"));
  clock.now = kEpoch + milliseconds(kMaxMillis);
  // With node 0 and sequence 0 only the time bits remain. The maximum is 2^41 - 1, which shifted
  // by 22 still fits a positive int64_t.
  EXPECT_THAT(g->Next(), IsOkAndHolds(kMaxMillis << 22));
  clock.now += milliseconds(1);
  EXPECT_THAT(g->Next(),
              ErrorHasText("flakeid: time out of range: 2199023255552 ms from the epoch"));
  EXPECT_THAT(g->Next(), ErrorIs(ErrTimeRange));
}

TEST(GeneratorTest, NodeRangeAndPrefixCheck) {
  EXPECT_THAT(NewGenerator(1023), IsOk());
  auto bad = NewGenerator(1024);
  ASSERT_FALSE(bad.has_value());
  // Compares the address of the error's identity, not its text.
  EXPECT_EQ(bad.error().Id(), &ErrNodeRange);

  FakeClock clock;
  auto g = clock.Make(1);
  EXPECT_THAT(g->NewID("xx"), ErrorHasText(R"(flakeid: unexpected or unregistered prefix: "xx")"));
  auto id = g->NewID("trk");  // the refused call used no sequence
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(SeqOf(ParseFor("trk", *id).value()), 0);

  auto client = NewClientGenerator();
  ASSERT_THAT(client, IsOk());
  EXPECT_LE((*client)->Node(), kMaxNode);
}

// 20,000 numbers at 4096 per millisecond need five milliseconds, so the threads also pass through
// the waiting path. FakeClock has no lock, so the test depends on the generator calling its hooks
// one at a time.
TEST(GeneratorTest, SharedByThreadsWithoutDuplicates) {
  FakeClock clock;
  auto g = clock.Make(9);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    // Leaving this block joins the threads, so `got` is read only after the last write. Each
    // thread appends to its own inner vector.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(*g->Next());
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& v : got) {
    for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i], v[i - 1]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(DurationTextTest, WritesDurationsAsTheServicesDo) {
  // Below a second the text stays in milliseconds; above it, trailing zeros of the fraction go
  // (1010 gives "1.01s"), and once minutes appear the seconds are written even when zero.
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "0s"},
      {6, "6ms"},
      {-6, "-6ms"},
      {999, "999ms"},
      {1000, "1s"},
      {1500, "1.5s"},
      {1010, "1.01s"},
      {60000, "1m0s"},
      {61001, "1m1.001s"},
      {3600000, "1h0m0s"},
      {3723004, "1h2m3.004s"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(DurationText(ms), want) << ms;
}

}  // namespace
}  // namespace sonavel::contracts::flakeid
