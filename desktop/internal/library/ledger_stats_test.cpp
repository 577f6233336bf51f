// Statistics sources and components: the rules of a stored segment, the
// work to send, registration states, the generation and a reset; sums at
// the 2^62 bound (the sanitizer build checks that nothing overflows).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "library/ledger_internal.h"
#include "library/ledger_testutil.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;
namespace tu = testutil;

// The largest sum a breakdown may reach, written out instead of taken from kMaxStatsSum, so that a
// change to that constant shows up as a failing test.
constexpr int64_t kBound = int64_t{1} << 62;
// Two of these cannot be added in 64 bits, which is what the overflow cases need.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Builds a component without a source ID or generation; StoreStatsComponent reads neither from it.
StatsComponent Seg(std::string day, int64_t segment, int64_t total,
                   std::map<std::string, int64_t> stations = {},
                   std::map<std::string, int64_t> genres = {}) {
  StatsComponent c;
  c.Day = std::move(day);
  c.Segment = segment;
  c.TotalNanos = total;
  c.StationNanos = std::move(stations);
  c.GenreNanos = std::move(genres);
  return c;
}

// Gives each test its own directory and a begun account session, so sources and segments never
// carry over from one test to the next.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override { a_ = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_); }
  Store& store() { return *a_.store; }
  const SyncSession& session() { return a_.session; }
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A failed
  // begin is recorded and the test goes on with an empty ID.
  std::string Begin(int64_t generation) {
    auto id = store().BeginStatsSource(session(), generation);
    EXPECT_THAT(id, IsOk());
    return id.value_or("");
  }
  // "source day segment total" of every pending component.
  std::vector<std::string> Pending() {
    std::vector<std::string> out;
    auto pending = store().PendingStatsComponents(session());
    EXPECT_THAT(pending, IsOk());
    for (const StatsComponent& c : pending.value_or(std::vector<StatsComponent>{})) {
      out.push_back(c.SourceID + " " + c.Day + " " + std::to_string(c.Segment) + " " +
                    std::to_string(c.TotalNanos));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the account with its store goes first, while the
  // directory and clock it was begun with still exist.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  tu::Account a_;
};

// Walks one source through its life: stores, acknowledgements, freezing, the end of the session.
// The steps build on each other, so their order matters.
TEST_F(StatsTest, ComponentRules) {
  const std::string src = Begin(1);
  const std::string st1 = tu::St(1), st2 = tu::St(2);
  const StatsComponent base = Seg("2025-03-01", 0, 100, {{st1, 60}, {st2, 10}}, {{"jazz", 40}});
  ASSERT_THAT(store().StoreStatsComponent(session(), src, base), IsOk());

  std::map<std::string, int64_t> thousand;
  // The values are 0 so that a total of 1 covers their sum and the number of entries is the one
  // thing left to refuse.
  for (int i = 0; i < 1001; ++i) thousand[tu::St(i)] = 0;
  // {"stations":{},"genres":{"<id>":0}} is 31 bytes and the ID.
  struct Case {
    std::string name;
    StatsComponent c;
    const base::ErrorId* err;  // null: stored
  };
  // The cases run in this order against the same source. Refused ones leave no trace, while
  // "grown" raises 2025-03-01 to 120, so the cases that expect to be compared with base must stand
  // before it. For the body sizes, 31 + 65506 = 65537 is one byte too many and 31 + 65505 = 65536
  // just fits; the one that fits goes into segment 1 and turns up again in the pending list.
  const std::vector<Case> cases = {
      {"the same content again", base, nullptr},
      {"total one nanosecond lower",
       Seg("2025-03-01", 0, 99, {{st1, 60}, {st2, 10}}, {{"jazz", 40}}), &ErrStatsComponentOlder},
      {"a station's time fell", Seg("2025-03-01", 0, 100, {{st1, 59}, {st2, 10}}, {{"jazz", 40}}),
       &ErrStatsComponentOlder},
      {"a station vanished", Seg("2025-03-01", 0, 100, {{st1, 60}}, {{"jazz", 40}}),
       &ErrStatsComponentOlder},
      {"a genre vanished", Seg("2025-03-01", 0, 100, {{st1, 60}, {st2, 10}}),
       &ErrStatsComponentOlder},
      {"grown", Seg("2025-03-01", 0, 120, {{st1, 70}, {st2, 10}}, {{"jazz", 50}, {"rock", 1}}),
       nullptr},
      {"1001 entries", Seg("2025-03-02", 0, 1, thousand), &ErrStatsSegmentFull},
      {"a body of 65537 bytes", Seg("2025-03-02", 0, 0, {}, {{std::string(65506, 'g'), 0}}),
       &ErrStatsSegmentFull},
      {"a body of 65536 bytes", Seg("2025-03-02", 1, 0, {}, {{std::string(65505, 'g'), 0}}),
       nullptr},
      {"a total below the stations", Seg("2025-03-03", 0, 5, {{st1, 6}}),
       &ErrInvalidStatsComponent},
      {"a negative value", Seg("2025-03-03", 0, 5, {{st1, -1}}), &ErrInvalidStatsComponent},
      {"a negative total", Seg("2025-03-03", 0, -1), &ErrInvalidStatsComponent},
      {"a negative segment", Seg("2025-03-03", -1, 0), &ErrInvalidStatsComponent},
      {"a short day", Seg("2025-3-03", 0, 0), &ErrInvalidStatsComponent},
      {"a total of 0", Seg("2025-03-04", 0, 0), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.err) {
      EXPECT_THAT(store().StoreStatsComponent(session(), src, c.c), ErrorIs(*c.err));
    } else {
      EXPECT_THAT(store().StoreStatsComponent(session(), src, c.c), IsOk());
    }
  }
  // The component itself is valid, so it passes the checks made before the transaction and the
  // refusal comes from the source lookup.
  EXPECT_THAT(store().StoreStatsComponent(session(), "src_" + std::string(32, '0'), base),
              ErrorIs(ErrNoRows));

  // A component of total 0 is sent once: it waits for its acknowledgement.
  EXPECT_THAT(Pending(), ElementsAre(src + " 2025-03-01 0 120", src + " 2025-03-02 1 0",
                                     src + " 2025-03-04 0 0"));
  // Acknowledging 0 clears this segment because its mark starts below 0; with a start of 0 it
  // would never have been pending.
  ASSERT_THAT(store().AckStatsComponent(session(), src, "2025-03-04", 0, 0), IsOk());
  ASSERT_THAT(store().AckStatsComponent(session(), src, "2025-03-01", 0, 120), IsOk());
  // An acknowledgement that arrives late: if 100 replaced 120, the segment would be sent again.
  ASSERT_THAT(store().AckStatsComponent(session(), src, "2025-03-01", 0, 100), IsOk());
  EXPECT_THAT(tu::Rows(store(),
                       "SELECT acked_nanos FROM sync_stats_component WHERE day = "
                       "'2025-03-01'"),
              ElementsAre("120|"));
  // What remains is the segment with the 65536-byte body, which has not been acknowledged.
  EXPECT_THAT(Pending(), ElementsAre(src + " 2025-03-02 1 0"));

  // A frozen source takes an identical store and no change.
  const std::string next = Begin(1);
  // The second source has the same generation as the first, so it is the act of beginning it that
  // froze src.
  EXPECT_THAT(store().ActiveStatsSource(session()), IsOkAndHolds(Optional(ActiveSource{next, 1})));
  // Must equal the "grown" case above exactly: a frozen source accepts it only because the body
  // and total match what is stored.
  const StatsComponent grown =
      Seg("2025-03-01", 0, 120, {{st1, 70}, {st2, 10}}, {{"jazz", 50}, {"rock", 1}});
  EXPECT_THAT(store().StoreStatsComponent(session(), src, grown), IsOk());
  StatsComponent more = grown;
  // One nanosecond more satisfies the rule that nothing may fall, which leaves the frozen flag as
  // the reason to refuse.
  more.TotalNanos = 121;
  EXPECT_THAT(store().StoreStatsComponent(session(), src, more), ErrorIs(ErrStatsSourceFrozen));
  // A day with no row yet has nothing to be compared with, so this reaches the frozen check by the
  // other branch.
  EXPECT_THAT(store().StoreStatsComponent(session(), src, Seg("2025-03-09", 0, 1)),
              ErrorIs(ErrStatsSourceFrozen));

  // The source next is still unfrozen. The store fails because the session is checked before the
  // source is looked at.
  ASSERT_THAT(store().EndAccountSession(session()), IsOk());
  EXPECT_THAT(store().StoreStatsComponent(session(), next, base), ErrorIs(ErrStaleSession));
}

// Sums are compared before they are added: values up to the largest 64-bit
// number end in a refusal, never in an overflow.
TEST_F(StatsTest, SumsAtTheBound) {
  const std::string src = Begin(1);
  const std::string a = tu::St(1), b = tu::St(2);
  struct Case {
    std::string name;
    StatsComponent c;
    bool ok;
  };
  // The refused cases carry the largest total, so they fail on the sum of a breakdown and not
  // because the total is too low. In the last case the total passes 2^62 and is accepted: the
  // bound applies to the sums, and the total need only be at least as large as each.
  const std::vector<Case> cases = {
      {"stations at 2^62", Seg("2025-03-01", 0, kBound, {{a, kBound - 1}, {b, 1}}), true},
      {"genres at 2^62", Seg("2025-03-02", 0, kBound, {}, {{"jazz", kBound}}), true},
      {"stations past 2^62", Seg("2025-03-03", 0, kMax, {{a, kBound}, {b, 1}}), false},
      {"two of the largest", Seg("2025-03-03", 0, kMax, {{a, kMax}, {b, kMax}}), false},
      {"genres of the largest", Seg("2025-03-03", 0, kMax, {}, {{"jazz", kMax}, {"rock", kMax}}),
       false},
      {"a total of the largest", Seg("2025-03-04", 0, kMax, {{a, kBound}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_THAT(store().StoreStatsComponent(session(), src, c.c), IsOk());
    } else {
      EXPECT_THAT(store().StoreStatsComponent(session(), src, c.c),
                  ErrorIs(ErrInvalidStatsComponent));
    }
  }
  // Called directly, as the store reports the same error for several causes. The second check
  // shows that the bound itself still counts as a valid sum.
  EXPECT_EQ(boundedStatsSum({{a, kMax}, {b, kMax}}), std::nullopt);
  EXPECT_EQ(boundedStatsSum({{a, kBound}}), kBound);

  // A day whose breakdowns pass 2^62 keeps only its total.
  EXPECT_THAT(historyComponents("2025-03-01", kBound, {{a, kMax}, {b, kMax}}, {{"jazz", kMax}}),
              ElementsAre(Seg("2025-03-01", 0, kBound)));
  // Both breakdowns at the bound, in two segments: the remainder for the
  // first falls short and the day is one bare segment.
  std::map<std::string, int64_t> stations;
  // The first station holds 2^62 - 999 and the other 999 hold 1 each, so the sum is exactly 2^62.
  // With the genre that makes 1001 entries, more than one segment takes.
  for (int i = 0; i < 1000; ++i) stations[tu::St(i)] = i == 0 ? kBound - 999 : 1;
  EXPECT_THAT(historyComponents("2025-03-01", kBound, stations, {{"jazz", kBound}}),
              ElementsAre(Seg("2025-03-01", 0, kBound)));
}

// Four sources of one generation cover the registration states: a and c are registered, b still
// waits, and the fourth is rejected after having been registered.
TEST_F(StatsTest, WorkToSendAndRegistration) {
  const std::string a = Begin(1);
  const std::string b = Begin(1);
  const std::string c = Begin(1);
  const std::string rejected = Begin(1);
  for (const std::string& src : {a, c, rejected}) {
    ASSERT_THAT(store().MarkStatsSourceRegistered(session(), src), IsOk());
  }
  ASSERT_THAT(store().MarkStatsSourceRejected(session(), rejected), IsOk());
  // Components can only go into the active source; the others are stored
  // as the engine's hook stored them before they froze.
  tu::StoreExec(store(), "UPDATE sync_stats_source SET frozen = 0");
  // Stored out of order on purpose, c before a and the second of March before the first, so the
  // order expected below cannot come from the order of insertion.
  for (const auto& [src, day] :
       std::vector<std::pair<std::string, std::string>>{{c, "2025-03-01"},
                                                        {a, "2025-03-02"},
                                                        {a, "2025-03-01"},
                                                        {rejected, "2025-03-01"},
                                                        {b, "2025-03-01"}}) {
    ASSERT_THAT(store().StoreStatsComponent(session(), src, Seg(day, 0, 5, {{tu::St(1), 5}})),
                IsOk());
  }
  // The rejected source is left unfrozen, so its absence from the work must come from its
  // registration state. The registered ones are frozen and are expected to send all the same.
  tu::StoreExec(store(),
                "UPDATE sync_stats_source SET frozen = 1 WHERE source_id <> '" + rejected + "'");
  SONAVEL_ASSERT_OK_AND_ASSIGN(StatsWork work, store().PendingStatsWork(session()));
  // Only b is offered for registration. Its segment is stored too but is missing from the
  // components below, since b is not registered yet.
  EXPECT_THAT(work.Sources, ElementsAre(StatsSourceReg{b, 1, ""}));
  std::vector<std::string> comps;
  for (const StatsComponent& x : work.Components) {
    comps.push_back(x.SourceID + " " + x.Day + " " + std::to_string(x.Generation));
    EXPECT_EQ(x.StationNanos, (std::map<std::string, int64_t>{{tu::St(1), 5}}));
  }
  // In the order the sources were begun, whatever their random IDs.
  EXPECT_THAT(comps, ElementsAre(a + " 2025-03-01 1", a + " 2025-03-02 1", c + " 2025-03-01 1"));

  // A registration sent again leaves the source's components out meanwhile.
  ASSERT_THAT(store().ResetStatsSourceRegistration(session(), c), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(work, store().PendingStatsWork(session()));
  EXPECT_THAT(work.Sources, ElementsAre(StatsSourceReg{b, 1, ""}, StatsSourceReg{c, 1, ""}));
  // The two left are the days of a; the segment of c waits until c is registered again.
  EXPECT_THAT(work.Components, SizeIs(2));
}

TEST_F(StatsTest, AResetRetiresOlderGenerations) {
  const std::string g1 = Begin(1), g2 = Begin(2), g3 = Begin(3);
  // Beginning g2 and g3 froze the ones before them. Unfreezing all three lets each take a segment,
  // and setting registered to 1 makes the later -1 visible as the work of the reset.
  tu::StoreExec(store(), "UPDATE sync_stats_source SET frozen = 0, registered = 1");
  for (const std::string& src : {g1, g2, g3}) {
    ASSERT_THAT(store().StoreStatsComponent(session(), src, Seg("2025-03-01", 0, 7)), IsOk());
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string fresh, store().ObserveStatsReset(session(), 3));
  // The columns are source, generation, frozen, registered. g1 and g2 are older than 3 and end at
  // -1, while g3 is frozen by the new source but keeps its registration.
  EXPECT_THAT(tu::Rows(store(),
                       "SELECT source_id, generation, frozen, registered FROM "
                       "sync_stats_source ORDER BY rowid"),
              ElementsAre(g1 + "|1|1|-1|", g2 + "|2|1|-1|", g3 + "|3|1|1|", fresh + "|3|0|0|"));
  EXPECT_THAT(tu::Rows(store(), "SELECT source_id FROM sync_stats_component"),
              ElementsAre(g3 + "|"));
  EXPECT_THAT(store().ActiveStatsSource(session()), IsOkAndHolds(Optional(ActiveSource{fresh, 3})));
  SONAVEL_ASSERT_OK_AND_ASSIGN(StatsWork work, store().PendingStatsWork(session()));
  // The new source waits to be registered while g3, frozen but of the current generation, still
  // has its segment to send.
  EXPECT_THAT(work.Sources, ElementsAre(StatsSourceReg{fresh, 3, ""}));
  ASSERT_THAT(work.Components, SizeIs(1));
  EXPECT_EQ(work.Components[0].SourceID, g3);
}

TEST_F(StatsTest, Generation) {
  // With no record stored the generation reads as 1. Reading it begins no source, so there is no
  // active one either.
  EXPECT_THAT(store().StatsGeneration(session()), IsOkAndHolds(1));
  EXPECT_THAT(store().ActiveStatsSource(session()), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(
      store().StoreStatsGenerationRecord(session(), {"shared", "statsGeneration", "generation", 3,
                                                     false, R"({"generation":"4"})"}),
      IsOk());
  // The 4 comes from the string inside the record's JSON, not from the 3 given beside it.
  EXPECT_THAT(store().StatsGeneration(session()), IsOkAndHolds(4));
  // Refused for its kind, before the content of the record is looked at.
  EXPECT_THAT(
      store().StoreStatsGenerationRecord(session(), {"shared", "lastStation", "current", 4, false,
                                                     R"({"stationID":")" + tu::St(1) + R"("})"}),
      ErrorIs(ErrInvalidRecord));
  EXPECT_THAT(
      store().StoreStatsGenerationRecord(session(), {"shared", "statsGeneration", "generation", 5,
                                                     false, R"({"generation":"0"})"}),
      ErrorIs(ErrInvalidRecord));
  // A stored record the check would refuse still reads as invalid.
  SyncRecord zero{"shared", "statsGeneration", "generation", 6, false, R"({"generation":"0"})"};
  // Goes straight to upsertRecord and so past CheckSyncRecord, the one way here to get a zero
  // generation into the table. Reading it must fail, and not fall back to 1 or to the earlier 4.
  ASSERT_THAT(tu::InTx(store(), [&](Tx& tx) { return upsertRecord(tx, session(), zero); }),
              IsOkAndHolds(true));
  EXPECT_THAT(store().StatsGeneration(session()), ErrorIs(ErrInvalidRecord));
}

}  // namespace
}  // namespace sonavel::library
