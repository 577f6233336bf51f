/*
 * Tests the process-wide identifiers, the custom-station check and the single retry of Maker. The
 * retry tests use Rig, whose fake time is moved by the generator's own sleeps and, if wanted, by
 * the maker's, so no test there waits in real time.
 */
#include "ids/ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "contracts/flakeid/flakeid.h"
#include "testing/matchers.h"

namespace sonavel::ids {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;

TEST(IdsTest, ProcessWideIdentifiersAreValidAndIncreasing) {
  auto a = New("cs");
  auto b = New("cs");
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_TRUE(IsCustom(*a));
  // Compares the parsed values, not the text, whose order could differ when lengths do.
  EXPECT_LT(flakeid::ParseFor("cs", *a).value(), flakeid::ParseFor("cs", *b).value());
  EXPECT_THAT(New("sop"), IsOk());
}

TEST(IdsTest, IsCustomMeansAValidCsIdentifier) {
  EXPECT_TRUE(IsCustom("cs_1"));
  EXPECT_FALSE(IsCustom("st_1"));
  EXPECT_FALSE(IsCustom("cs_0"));
  EXPECT_FALSE(IsCustom("CS_1"));
  EXPECT_FALSE(IsCustom(""));
}

// A clock that the test and the generator's sleeps move; the maker's own
// retry sleep moves it only when `makerSleepMoves` is set.
struct Rig {
  // Starts 5 s after the epoch, so stepping back 8 ms stays within range.
  flakeid::Time now = flakeid::Time(milliseconds(flakeid::kEpochUnixMillis + 5000));
  bool makerSleepMoves = true;
  std::vector<nanoseconds> makerSleeps;
  // The callbacks hold this, so a Rig must stay where it was built; Maker's deleted copy keeps it
  // there.
  Maker maker{{flakeid::WithNow([this] { return now; }),
               flakeid::WithSleep([this](nanoseconds d) { now += d; })},
              [this](nanoseconds d) {
                makerSleeps.push_back(d);
                if (makerSleepMoves) now += d;
              }};
};

TEST(MakerTest, RetriesOnceAfterAClockError) {
  Rig rig;
  ASSERT_THAT(rig.maker.New("eq"), IsOk());
  rig.now -= milliseconds(8);  // beyond the generator's 5 ms, within the maker's 10
  EXPECT_THAT(rig.maker.New("eq"), IsOk());
  // Stepping back 8 ms and then sleeping 10 ms puts the clock 2 ms ahead, so the second attempt
  // succeeds.
  EXPECT_THAT(rig.makerSleeps, ElementsAre(milliseconds(10)));
}

TEST(MakerTest, GivesUpWithTheSecondError) {
  Rig rig;
  // The sleep is recorded but time stands still, so the retry meets the clock error again.
  rig.makerSleepMoves = false;
  ASSERT_THAT(rig.maker.New("eq"), IsOk());
  rig.now -= milliseconds(8);
  EXPECT_THAT(rig.maker.New("eq"), ErrorIs(flakeid::ErrClockBack));
  EXPECT_EQ(rig.makerSleeps.size(), 1u);
}

TEST(MakerTest, UnregisteredPrefixIsNotRetried) {
  Rig rig;
  EXPECT_THAT(rig.maker.New("xx"), ErrorIs(flakeid::ErrUnregisteredPrefix));
  EXPECT_TRUE(rig.makerSleeps.empty());
}

}  // namespace
}  // namespace sonavel::ids
