// Guest listening handed to accounts: origins, baselines, the history
// claim and its import, with listening recorded by the real statistics
// collector into a guest partition in a temporary partitions folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "library/ledger_internal.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "stats/collector.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace tu = testutil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nanoseconds in a minute. The int64_t factor comes first because the product, 60,000,000,000,
// doesn't fit into 32 bits.
constexpr int64_t kMinute = int64_t{60} * 1000 * 1000 * 1000;

// Returns full paths, in whatever order the directory gives them; the tests therefore expect at
// most one match.
std::vector<std::string> Files(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

// Runs a guest store and a statistics collector that writes into the same database. Both use the
// fake clock, so the days and durations in the tables are exact.
class GuestHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = OpenGuestPartition(dir_.Path(), tu::Options(clock_));
    ASSERT_THAT(g, IsOk());
    guest_ = std::move(*g);
    auto c = stats::Collector::New(guest_->StatsDB(), &clock_);
    ASSERT_THAT(c, IsOk());
    collector_ = std::move(*c);
  }

  // Plays a station for a while from now on and writes the counts.
  void Listen(const std::string& station, std::vector<std::string> genres, std::chrono::minutes d) {
    // The clock is moved by the length of the interval, so successive calls record stretches that
    // follow each other without overlap. The flush matters because the tests read the tables right
    // afterwards.
    const base::WallTime start = clock_.Now();
    clock_.Advance(d);
    collector_->RecordPlayingInterval(station, genres, start, clock_.Now());
    ASSERT_THAT(collector_->Flush(), IsOk());
  }
  tu::Account Pulled(int64_t n) {
    tu::Account a = tu::MustBeginAccount(dir_.Path(), tu::AccountID(n), clock_);
    EXPECT_THAT(a.store->MarkInitialPullComplete(a.session), IsOk());
    return a;
  }
  // Reads through the collector's kind of connection, and holds its lock until the history is
  // complete.
  base::Result<GuestHistory> History() {
    ConnPtr c = guest_->StatsDB();
    auto g = c->Lock();
    return readGuestHistory(*g.DB());
  }
  // Rows come as "key|value|". For "stats.origin|org_x|", 19 characters long, the value starts at
  // 13 and has 19 - 12 - 2 = 5 characters. A missing key gives an empty string.
  std::string Meta(std::string_view key) {
    auto rows = tu::Rows(*guest_, "SELECT key, value FROM library_meta");
    for (const std::string& r : rows) {
      if (r.starts_with(std::string(key) + "|"))
        return r.substr(key.size() + 1, r.size() - key.size() - 2);
    }
    return "";
  }

  // Members are destroyed in reverse order, so the collector, which holds a pointer to the clock,
  // goes before the clock does.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<Store> guest_;
  std::unique_ptr<stats::Collector> collector_;
};

// Sign out, listen 10 minutes as guest, sign in to another account: only
// those 10 minutes arrive there, once.
TEST_F(GuestHistoryTest, OnlyListeningAfterTheSignOutGoesToTheNextAccount) {
  const std::string st1 = tu::St(1), st2 = tu::St(2), st3 = tu::St(3);
  // The day before, then today.
  const base::WallTime dayBefore = clock_.Now() - 24h;
  // Recorded directly and not through Listen, so the clock stays where it is. The flush in the
  // next call writes this interval as well.
  collector_->RecordPlayingInterval(st3, {"news"}, dayBefore, dayBefore + 20min);
  Listen(st1, {"jazz"}, 30min);

  // The first account takes the whole guest library, history included.
  tu::Account first = Pulled(1);
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim full, guest_->ClaimGuest(first.session.AccountID));
  ASSERT_THAT(first.store->InitializeFromGuest(first.session, full), IsOk());
  ASSERT_THAT(guest_->CompleteGuestClaim(first.session.AccountID), IsOk());
  EXPECT_THAT(Files(dir_.Path(), "init-"), IsEmpty());
  // Claiming the whole library also marks the origin as claimed, which is why the history claim
  // below comes back empty.
  EXPECT_EQ(Meta("stats.claimed"), Meta("stats.origin"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto firstComps, first.store->PendingStatsComponents(first.session));
  // One component per day: 20 minutes yesterday and 30 today.
  ASSERT_THAT(firstComps, SizeIs(2));
  EXPECT_EQ(firstComps[0].TotalNanos + firstComps[1].TotalNanos, 50 * kMinute);
  // Nothing new to claim for anyone.
  EXPECT_THAT(guest_->ClaimGuestHistory(tu::AccountID(2)), IsOkAndHolds(GuestClaim{}));

  // Sign-out begins a new origin above what was counted so far.
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string origin2, guest_->RotateGuestStatsOrigin());
  EXPECT_NE(origin2, Meta("stats.claimed"));
  // The new origin isn't claimed yet, but its baseline equals the usage, so there is still nothing
  // to hand over.
  EXPECT_THAT(guest_->ClaimGuestHistory(tu::AccountID(2)), IsOkAndHolds(GuestClaim{}));
  Listen(st2, {"rock"}, 10min);

  const std::string acc2 = tu::AccountID(2);
  // The library itself already went to the first account; for the second one only the history
  // claim is left.
  EXPECT_THAT(guest_->ClaimGuest(acc2), ErrorIs(ErrGuestClaimed));
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim hist, guest_->ClaimGuestHistory(acc2));
  EXPECT_TRUE(hist.HistoryOnly);
  EXPECT_EQ(hist.Origin, origin2);
  EXPECT_THAT(Files(dir_.Path(), "hist-"), ElementsAre(hist.SnapshotPath));

  tu::Account second = Pulled(2);
  EXPECT_THAT(second.store->InitializeFromGuest(second.session, hist), IsOkAndHolds(0));
  // The repeated import finds the origin in sync_stats_source and adds nothing; the query below
  // sees a single source.
  EXPECT_THAT(second.store->InitializeFromGuest(second.session, hist), IsOkAndHolds(0));
  EXPECT_THAT(
      tu::Rows(*second.store, "SELECT frozen, registered, origin_id FROM sync_stats_source"),
      ElementsAre("1|0|" + origin2 + "|"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto comps, second.store->PendingStatsComponents(second.session));
  // Yesterday's 20 minutes are covered by the baseline, so that day disappears. Today has 40
  // minutes counted and 30 in the baseline, which leaves 10, and the first station and jazz drop
  // out entirely.
  ASSERT_THAT(comps, SizeIs(1));
  EXPECT_EQ(comps[0].Day, "2025-03-01");
  EXPECT_EQ(comps[0].TotalNanos, 10 * kMinute);
  EXPECT_EQ(comps[0].StationNanos, (std::map<std::string, int64_t>{{st2, 10 * kMinute}}));
  EXPECT_EQ(comps[0].GenreNanos, (std::map<std::string, int64_t>{{"rock", 10 * kMinute}}));

  ASSERT_THAT(guest_->CompleteGuestHistory(hist), IsOk());
  EXPECT_THAT(Files(dir_.Path(), "hist-"), IsEmpty());
  EXPECT_EQ(Meta("stats.claimed"), origin2);
  // The origin is now the claimed one, so a third account gets nothing until the next rotation.
  EXPECT_THAT(guest_->ClaimGuestHistory(tu::AccountID(3)), IsOkAndHolds(GuestClaim{}));
}

TEST_F(GuestHistoryTest, NothingToClaimMakesNoFile) {
  // With no listening counted, the claim is empty both before and after an origin is asked for,
  // and no snapshot is written.
  EXPECT_THAT(guest_->ClaimGuestHistory(tu::AccountID(1)), IsOkAndHolds(GuestClaim{}));
  ASSERT_THAT(guest_->GuestStatsOrigin(), IsOk());
  EXPECT_THAT(guest_->ClaimGuestHistory(tu::AccountID(1)), IsOkAndHolds(GuestClaim{}));
  EXPECT_THAT(Files(dir_.Path(), "hist-"), IsEmpty());
  // An empty account ID is an error, unlike a claim that finds nothing.
  EXPECT_THAT(guest_->ClaimGuestHistory(""), ErrorIs(ErrPartitionMismatch));
  // A newer claim replaces an older history snapshot.
  Listen(tu::St(1), {}, 5min);
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim one, guest_->ClaimGuestHistory(tu::AccountID(1)));
  // The first claim was never completed, so the same listening can be claimed again under a new
  // file name.
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim two, guest_->ClaimGuestHistory(tu::AccountID(1)));
  EXPECT_NE(one.SnapshotPath, two.SnapshotPath);
  EXPECT_THAT(Files(dir_.Path(), "hist-"), ElementsAre(two.SnapshotPath));
}

TEST_F(GuestHistoryTest, BadUsageRowsAreSkipped) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string origin, guest_->GuestStatsOrigin());
  const std::string st1 = tu::St(1), cs = tu::Cs(1);
  // Only the row with 100 survives. The others have a month of 13, a count of 2^62 + 1, a zero
  // count and a date without padding.
  tu::StoreExec(*guest_,
                "INSERT INTO usage_daily(day, play_time_nanos) VALUES ('2025-13-01', 50), "
                "('2025-03-01', 100), ('2025-03-02', 4611686018427387905), ('2025-03-03', 0), "
                "('2025-3-4', 7)");
  // Of these rows only the one with 60 counts: the others have a malformed ID, a zero count, or a
  // day that was itself rejected.
  tu::StoreExec(*guest_,
                "INSERT INTO usage_station_time(day, station_id, play_time_nanos) VALUES "
                "('2025-03-01', 'junk', 5), ('2025-03-01', '" +
                    st1 + "', 60), ('2025-03-01', '" + cs + "', 0), ('2025-13-01', '" + st1 +
                    "', 9)");
  // The capital letter and the leading hyphen make two of the genre IDs invalid; jazz stays.
  tu::StoreExec(*guest_,
                "INSERT INTO usage_genre_time(day, genre_id, play_time_nanos) VALUES "
                "('2025-03-01', 'Rock', 5), ('2025-03-01', 'jazz', 30), "
                "('2025-03-01', '-x', 1)");
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestHistory h, History());
  EXPECT_EQ(h.Origin, origin);
  // The breakdowns may add up to less than the day's total, here 60 and 30 of 100.
  EXPECT_THAT(h.Days, ElementsAre(GuestDay{"2025-03-01", 100, {{st1, 60}}, {{"jazz", 30}}}));
}

TEST_F(GuestHistoryTest, TheBaselineIsSubtracted) {
  const std::string st1 = tu::St(1), st2 = tu::St(2);
  Listen(st1, {"jazz"}, 30min);
  // Freezes the 30 minutes as the baseline; the listening after it is what the history should
  // show.
  ASSERT_THAT(guest_->RotateGuestStatsOrigin(), IsOk());
  Listen(st1, {"jazz"}, 5min);
  Listen(st2, {"rock"}, 7min);
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestHistory h, History());
  // The day has 42 minutes counted, and 42 - 30 = 12. The first station and jazz go from 35 to 5,
  // while the second station and rock have no baseline entry and keep their 7.
  EXPECT_THAT(h.Days, ElementsAre(GuestDay{"2025-03-01",
                                           12 * kMinute,
                                           {{st1, 5 * kMinute}, {st2, 7 * kMinute}},
                                           {{"jazz", 5 * kMinute}, {"rock", 7 * kMinute}}}));
  // Another origin's baseline does not apply.
  tu::StoreExec(*guest_, "UPDATE library_meta SET value = 'org_" + std::string(32, '0') +
                             "' WHERE key = 'stats.baseline.origin'");
  SONAVEL_ASSERT_OK_AND_ASSIGN(h, History());
  ASSERT_THAT(h.Days, SizeIs(1));
  // The full count comes back, 30 + 5 + 7, because the baseline rows are ignored when their origin
  // doesn't match.
  EXPECT_EQ(h.Days[0].Total, 42 * kMinute);
}

TEST(HistoryComponentsTest, Segments) {
  std::map<std::string, int64_t> stations;
  // The stations add up to 3000 and the genres to 1100, both under the total of 10000, so neither
  // breakdown is dropped.
  for (int i = 0; i < 1500; ++i) stations[tu::St(i)] = 2;
  const std::map<std::string, int64_t> genres = {{"jazz", 400}, {"rock", 700}};
  std::vector<StatsComponent> got = historyComponents("2025-03-01", 10000, stations, genres);
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_EQ(got[0].Segment, 0);
  EXPECT_THAT(got[0].StationNanos, SizeIs(1000));
  EXPECT_THAT(got[0].GenreNanos, IsEmpty());
  // Segments are filled in the order of the map, so the first one starts with the smallest ID.
  EXPECT_EQ(got[0].StationNanos.begin()->first, stations.begin()->first);
  EXPECT_EQ(got[1].Segment, 1);
  EXPECT_THAT(got[1].StationNanos, SizeIs(500));
  EXPECT_EQ(got[1].GenreNanos, genres);
  EXPECT_EQ(got[1].TotalNanos, 1100);  // the larger of 1000 and 1100
  // Segment 0 takes the remainder of 8900, well above the 2000 its own stations add up to.
  EXPECT_EQ(got[0].TotalNanos, 10000 - 1100);

  // Stations over the day's total are dropped, the genres stay.
  EXPECT_THAT(
      historyComponents("2025-03-01", 100, {{tu::St(1), 60}, {tu::St(2), 50}}, {{"jazz", 30}}),
      ElementsAre(StatsComponent{"", 0, "2025-03-01", 0, 100, {}, {{"jazz", 30}}}));
  // Neither fits: one bare segment.
  EXPECT_THAT(historyComponents("2025-03-01", 10, {{tu::St(1), 60}}, {{"jazz", 30}}),
              ElementsAre(StatsComponent{"", 0, "2025-03-01", 0, 10, {}, {}}));
  // Long IDs close a segment by its size estimate before 1000 entries.
  std::map<std::string, int64_t> wide;
  // Each ID has 204 characters and costs 236 with the overhead. Segment 0 closes after 260 entries
  // and the other 40 go into segment 1.
  for (int i = 0; i < 300; ++i) wide[std::string(200, 'a') + std::to_string(1000 + i)] = 1;
  got = historyComponents("2025-03-01", 1000, {}, wide);
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_THAT(got[0].GenreNanos, SizeIs(61440 / 236));
  // Segment 1 takes 40 and segment 0 the remaining 960, so the split keeps the day's total.
  EXPECT_EQ(got[0].TotalNanos + got[1].TotalNanos, 1000);
}

// Covers the refusals by owner, by a store without a file, and by each check on a claim's fields
// and path.
TEST_F(GuestHistoryTest, GuestOperationsRefuseOtherPartitions) {
  tu::Account a = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_);
  EXPECT_THAT(a.store->RotateGuestStatsOrigin(), ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(a.store->GuestStatsOrigin(), ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(a.store->ClaimGuestHistory(tu::AccountID(1)), ErrorIs(ErrPartitionMismatch));
  // An empty path opens a store without a file, which has no folder for a snapshot.
  Opened memory = Open("", tu::Options(clock_));
  ASSERT_FALSE(memory.err);
  EXPECT_THAT(memory.store->ClaimGuestHistory(tu::AccountID(1)), ErrorIs(ErrPartitionMismatch));

  // A completion naming a file of another folder marks the origin claimed
  // and deletes nothing.
  const std::string origin = "org_" + std::string(32, 'a');
  sonavel::testing::TempDir elsewhere;
  const std::string outside = (elsewhere.Path() / "hist-x.db").string();
  // The file must really exist, or the check that it was left alone would prove nothing.
  tu::RawExec(outside, "CREATE TABLE t(x)");
  EXPECT_THAT(guest_->CompleteGuestHistory({tu::AccountID(1), outside, true, origin}),
              ErrorIs(ErrPartitionMismatch));
  EXPECT_EQ(Meta("stats.claimed"), origin);
  EXPECT_TRUE(fs::exists(outside));
  // Here the folder is right but the name lacks the "hist-" prefix, so the partition's own
  // database can't be deleted through a claim.
  const std::string notHist = (dir_.Path() / "guest.db").string();
  EXPECT_THAT(guest_->CompleteGuestHistory({tu::AccountID(1), notHist, true, origin}),
              ErrorIs(ErrPartitionMismatch));
  EXPECT_TRUE(fs::exists(notHist));
  // These last two are turned down before any write, one for not being history-only and the other
  // for its malformed origin.
  EXPECT_THAT(guest_->CompleteGuestHistory({tu::AccountID(1), outside, false, origin}),
              ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(guest_->CompleteGuestHistory({tu::AccountID(1), outside, true, "org_x"}),
              ErrorIs(ErrPartitionMismatch));
}

}  // namespace
}  // namespace sonavel::library
