/*
 * Checks the podcast merges, the resume rule, the create-conflict rule and the feed address check,
 * mostly through tables of inputs and wanted results. Small builders make states that hold only a
 * position pair or only a played pair, so a case shows which pair decided the result. Besides the
 * fixed cases, one test merges every ordered pair from a set of states to show that the merged
 * values are the same either way round.
 */
#include "contracts/account-sync/podcast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/account-sync/checks.h"
#include "testing/matchers.h"

namespace sonavel::contracts::accountsync {
namespace {

// Pads the minute to two digits so that text order follows time order: T(2) sorts before T(10).
// Holds for minutes 0 to 59.
std::string T(int minute) { return fmt::format("2024-05-01T10:{:02}:00Z", minute); }

// Leaves Played absent and PlayedAt empty, so the played half of a merge has nothing to take from
// this state.
EpisodeState Pos(std::string ms, std::string at) {
  return {.ShowKey = "s", .PositionMs = std::move(ms), .PositionAt = std::move(at)};
}
// The counterpart of Pos: both position fields stay empty, so only the played half of a merge can
// act.
EpisodeState Played(bool played, std::string at) {
  return {.ShowKey = "s", .Played = played, .PlayedAt = std::move(at)};
}

// Whole states are compared, show key included. In the case with independent pairs, current keeps
// its position because T(5) is later than T(4), yet takes the played flag because T(2) is later
// than T(1); the key stays "s" although next says "other".
TEST(MergeEpisodeState, Table) {
  struct Case {
    const char* name;
    std::optional<EpisodeState> current;
    EpisodeState next;
    EpisodeState want;
  } cases[] = {
      {"no current: next unchanged", std::nullopt, Pos("5", T(1)), Pos("5", T(1))},
      {"equal stamps, larger position wins", Pos("90000", T(1)), Pos("120000", T(1)),
       Pos("120000", T(1))},
      {"equal stamps, smaller position loses", Pos("120000", T(1)), Pos("90000", T(1)),
       Pos("120000", T(1))},
      {"99999 does not beat 100000", Pos("100000", T(1)), Pos("99999", T(1)), Pos("100000", T(1))},
      {"later stamp wins with a smaller position", Pos("100000", T(1)), Pos("5", T(2)),
       Pos("5", T(2))},
      {"earlier stamp loses", Pos("5", T(2)), Pos("100000", T(1)), Pos("5", T(2))},
      {"next without positionAt leaves the position", Pos("5", T(2)),
       EpisodeState{.ShowKey = "s", .PositionMs = "999999"}, Pos("5", T(2))},
      {"equal played stamps: true beats false", Played(false, T(3)), Played(true, T(3)),
       Played(true, T(3))},
      {"equal played stamps: false does not beat true", Played(true, T(3)), Played(false, T(3)),
       Played(true, T(3))},
      {"later unplayed wins", Played(true, T(3)), Played(false, T(4)), Played(false, T(4))},
      {"played without stamp is ignored", Played(true, T(3)),
       EpisodeState{.ShowKey = "s", .Played = false}, Played(true, T(3))},
      {"pairs merge independently",
       EpisodeState{.ShowKey = "s",
                    .PositionMs = "5",
                    .PositionAt = T(5),
                    .Played = false,
                    .PlayedAt = T(1)},
       EpisodeState{.ShowKey = "other",
                    .PositionMs = "9",
                    .PositionAt = T(4),
                    .Played = true,
                    .PlayedAt = T(2)},
       EpisodeState{.ShowKey = "s",
                    .PositionMs = "5",
                    .PositionAt = T(5),
                    .Played = true,
                    .PlayedAt = T(2)}},
      {"empty show key takes next's", EpisodeState{}, Pos("1", T(1)), Pos("1", T(1))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeEpisodeState(c.current, c.next), c.want) << c.name;
  }
}

// Covers equal stamps with different values as well as different stamps. Pos("5", T(1)) and
// Pos("7", T(1)) must give "7" both ways, and the two flags stamped T(2) must give true both ways.
TEST(MergeEpisodeState, OrderDoesNotMatterForValidStates) {
  const EpisodeState states[] = {Pos("5", T(1)),     Pos("7", T(1)),      Pos("1", T(2)),
                                 Played(true, T(2)), Played(false, T(2)), Played(false, T(3))};
  for (const auto& a : states) {
    for (const auto& b : states) {
      // ShowKey is not compared below: the merge keeps the current state's key when it has one, so
      // that field may depend on the order.
      EpisodeState ab = MergeEpisodeState(a, b), ba = MergeEpisodeState(b, a);
      EXPECT_EQ(ab.PositionMs, ba.PositionMs);
      EXPECT_EQ(ab.PositionAt, ba.PositionAt);
      EXPECT_EQ(ab.Played, ba.Played);
      EXPECT_EQ(ab.PlayedAt, ba.PlayedAt);
    }
  }
}

// A current record without a stamp loses even with the higher speed: "2.0" gives way to "1.2".
// Between stamped records the speed counts only when the stamps are equal.
TEST(MergeShowSpeed, Table) {
  struct Case {
    const char* name;
    std::optional<ShowSpeed> current;
    ShowSpeed next;
    ShowSpeed want;
  } cases[] = {
      {"no current", std::nullopt, {"1.2", T(1)}, {"1.2", T(1)}},
      {"current without stamp", ShowSpeed{"2.0", ""}, {"1.2", T(1)}, {"1.2", T(1)}},
      {"equal stamps, 1.5 beats 1.2", ShowSpeed{"1.2", T(1)}, {"1.5", T(1)}, {"1.5", T(1)}},
      {"equal stamps, 1.2 loses to 1.5", ShowSpeed{"1.5", T(1)}, {"1.2", T(1)}, {"1.5", T(1)}},
      {"later stamp wins with a smaller speed",
       ShowSpeed{"2.0", T(1)},
       {"0.5", T(2)},
       {"0.5", T(2)}},
      {"earlier stamp loses", ShowSpeed{"0.5", T(2)}, {"2.0", T(1)}, {"0.5", T(2)}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeShowSpeed(c.current, c.next), c.want) << c.name;
}

// The three played cases place the position before, at and after the played stamp; only the first
// refuses to resume. The last case has an earlier position too, but its flag is false, so the
// later PlayedAt does not matter.
TEST(ResumePosition, Table) {
  struct Case {
    EpisodeState s;
    bool want;
  } cases[] = {
      {Pos("5", T(2)), true},
      {EpisodeState{}, false},
      {EpisodeState{.PositionMs = "5", .PositionAt = T(1), .Played = true, .PlayedAt = T(2)},
       false},
      {EpisodeState{.PositionMs = "5", .PositionAt = T(2), .Played = true, .PlayedAt = T(2)}, true},
      {EpisodeState{.PositionMs = "5", .PositionAt = T(3), .Played = true, .PlayedAt = T(2)}, true},
      {EpisodeState{.PositionMs = "5", .PositionAt = T(1), .Played = false, .PlayedAt = T(2)},
       true},
  };
  // The rows have no names, so a failure prints the state as JSON.
  for (const Case& c : cases) EXPECT_EQ(ResumePosition(c.s), c.want) << EpisodeStateJSON(c.s);
}

// Starts from one accepted call; each refusal then differs from it in one respect: deleted record,
// kind, type, status or key.
TEST(CreateConflictApplied, Table) {
  const std::string key(64, 'a');
  const CurrentRecord live{"shared", "podcastSubscription", key, false};
  EXPECT_TRUE(
      CreateConflictApplied("create", "shared", "podcastSubscription", key, "conflict", live));
  CurrentRecord deleted = live;
  deleted.Deleted = true;
  EXPECT_FALSE(
      CreateConflictApplied("create", "shared", "podcastSubscription", key, "conflict", deleted));
  // Namespace, kind and key all match here, so the refusal can come only from the kind not being a
  // follow or a bookmark.
  CurrentRecord state{"shared", "podcastEpisodeState", key, false};
  EXPECT_FALSE(
      CreateConflictApplied("create", "shared", "podcastEpisodeState", key, "conflict", state));
  EXPECT_FALSE(
      CreateConflictApplied("restore", "shared", "podcastSubscription", key, "conflict", live));
  EXPECT_FALSE(
      CreateConflictApplied("create", "shared", "podcastSubscription", key, "applied", live));
  EXPECT_FALSE(CreateConflictApplied("create", "shared", "podcastSubscription",
                                     std::string(64, 'b'), "conflict", live));
}

// One accepted and one refused address suffice, as CheckFeedURL only forwards to CheckStationURL.
TEST(CheckFeedURL, SameAsStationURL) {
  EXPECT_THAT(CheckFeedURL("https://feeds.example/f"), ::sonavel::testing::IsOk());
  EXPECT_THAT(CheckFeedURL("https://feeds.example/f?token=1"),
              ::sonavel::testing::ErrorIs(ErrURLSecret));
}

}  // namespace
}  // namespace sonavel::contracts::accountsync
