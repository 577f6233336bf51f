/*
 * Checks the reports against a real store and collector driven by a fake clock that stands at
 * 2025-03-01. Counts enter in two ways: through the collector's Record calls, which leave them
 * pending until Flush, or by SQL straight into the tables, which lets a test place them on any
 * day. The reports must join both sources, fill empty days, round and rank.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "library/store.h"
#include "stats/collector.h"
#include "testing/matchers.h"

namespace sonavel::stats {
namespace {

using ::sonavel::testing::IsOk;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

const base::WallTime kStart{seconds(1740823200)};  // 2025-03-01T10:00:00Z

// The collector holds a pointer to the clock and works on the store's database, so it is declared
// last and destroyed first.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = library::Open({}, {.clock = &clock_}).store;
    c_ = std::move(*Collector::New(store_->StatsDB(), &clock_));
  }
  // A failed query marks the test as failed and yields an empty report, so the checks after it
  // still run.
  Report report(Period p) {
    auto r = c_->QueryReport(p);
    EXPECT_THAT(r, IsOk());
    return r ? *r : Report{};
  }
  // A failing statement ends only this helper, not the calling test; the failure is still
  // recorded.
  void sql(std::string_view text) {
    auto c = store_->StatsDB();
    auto g = c->Lock();
    ASSERT_TRUE(g.DB()->Exec(text)) << text;
  }

  base::FakeClock clock_{kStart};
  std::unique_ptr<library::Store> store_;
  std::unique_ptr<Collector> c_;
};

// Bounded periods list all their days even without data, while the all-time report has no first
// day to fill from and stays empty.
TEST_F(QueriesTest, EmptyWindows) {
  struct Case {
    Period p;
    size_t days;
  };
  for (Case c :
       {Case{Period::kToday, 1}, {Period::kWeek, 7}, {Period::kMonth, 30}, {Period::kAllTime, 0}}) {
    Report r = report(c.p);
    EXPECT_EQ(r.Days.size(), c.days);
    EXPECT_EQ(r.Usage, Usage{});
    EXPECT_TRUE(r.Genres.empty());
    EXPECT_TRUE(r.Stations.empty());
  }
  EXPECT_EQ(report(Period::kWeek).Days.front().Day, "2025-02-23");
  EXPECT_EQ(report(Period::kWeek).Days.back().Day, "2025-03-01");
  // A number outside the enumeration must give an error, not an empty report.
  EXPECT_FALSE(c_->QueryReport(static_cast<Period>(9)));
}

// The same 90 seconds must show before and after the flush: a flush that wrote the counts but left
// them pending would double them to 180.
TEST_F(QueriesTest, PendingCountsShowBeforeAFlush) {
  c_->RecordPlaying("st_1", {"jazz"}, 90);
  c_->RecordBytes(1000);
  Report r = report(Period::kToday);
  EXPECT_EQ(r.Usage.PlayTimeSeconds, 90);
  EXPECT_EQ(r.Usage.BytesReceived, 1000);
  EXPECT_THAT(r.Stations, ElementsAre(IDNanos{"st_1", 90000000000}));
  auto daily = c_->DailyListening("2025-03-01", "2025-03-01");
  ASSERT_THAT(daily, IsOk());
  EXPECT_THAT(*daily, ElementsAre(DayListening{"2025-03-01", {{"st_1", 90}}, {{"jazz", 90}}}));
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(report(Period::kToday).Usage.PlayTimeSeconds, 90);
}

TEST_F(QueriesTest, QueuedBytesShowAfterTheNextFlush) {
  c_->RecordBytes(5);
  // 32 days after 1 March is 2 April, so the first 5 bytes lie outside today and the final figure
  // is 7, not 12.
  clock_.Advance(hours(24 * 32));
  c_->RecordBytes(7);  // through the queue: the slot still holds the older day
  EXPECT_EQ(report(Period::kToday).Usage.BytesReceived, 0);
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(report(Period::kToday).Usage.BytesReceived, 7);
}

// February 2025 has 28 days, and today adds one. The second listed day has no row and must come
// out as zero.
TEST_F(QueriesTest, AllTimeFillsTheGapsToToday) {
  sql("INSERT INTO usage_daily(day, play_time_nanos) VALUES ('2025-02-01', 1000000000), "
      "('2025-02-22', 2000000000)");
  Report r = report(Period::kAllTime);
  ASSERT_EQ(r.Days.size(), 29u);  // 2025-02-01 .. 2025-03-01
  EXPECT_EQ(r.Days.front().Day, "2025-02-01");
  EXPECT_EQ(r.Days.back().Day, "2025-03-01");
  EXPECT_EQ(r.Days[1].PlayTimeSeconds, 0);
  EXPECT_EQ(r.Usage.PlayTimeSeconds, 3);
}

// A day recorded under a wrong clock (1970, or far in the future) keeps its
// counts but does not make the report list every day in between.
TEST_F(QueriesTest, ImplausibleDaysDoNotStretchTheFilling) {
  // The byte counts 1, 2 and 4 add up to 7 only if each of the three days is counted exactly once.
  sql("INSERT INTO usage_daily(day, play_time_nanos, bytes_received) VALUES "
      "('1970-01-01', 1000000000, 1), ('2099-12-31', 1000000000, 2), "
      "('2025-02-27', 1000000000, 4)");
  Report r = report(Period::kAllTime);
  EXPECT_EQ(r.Days.size(), 5u);  // 1970-01-01, 2025-02-27 .. 2025-03-01, 2099-12-31
  EXPECT_EQ(r.Days.front().Day, "1970-01-01");
  EXPECT_EQ(r.Days.back().Day, "2099-12-31");
  EXPECT_EQ(r.Usage.PlayTimeSeconds, 3);
  EXPECT_EQ(r.Usage.BytesReceived, 7);
}

// The daily seconds add up to 2+1+1+1 = 5, yet the total must be 4, which shows that it is not
// summed from rounded days.
TEST_F(QueriesTest, RoundingAndRanking) {
  sql("INSERT INTO usage_daily(day, play_time_nanos) VALUES "
      "('2025-02-28', 600000000), ('2025-03-01', 600000000), ('2025-02-27', 1400000000), "
      "('2025-02-26', 1500000000)");
  Report week = report(Period::kWeek);
  std::map<std::string, int64_t> secs;
  for (const DayUsage& d : week.Days) secs[d.Day] = d.PlayTimeSeconds;
  EXPECT_EQ(secs["2025-02-26"], 2);
  EXPECT_EQ(secs["2025-02-27"], 1);
  EXPECT_EQ(secs["2025-02-28"], 1);
  EXPECT_EQ(secs["2025-03-01"], 1);
  EXPECT_EQ(week.Usage.PlayTimeSeconds, 4);  // rounded from the 4.1 s total
  Report today = report(Period::kToday);
  EXPECT_EQ(today.Usage.PlayTimeSeconds, 1);

  // The tied stations are recorded with st_b first, so finding st_a ahead of it proves that ties
  // go by id and not by arrival.
  c_->RecordPlaying("st_b", {}, 2);
  c_->RecordPlaying("st_a", {}, 2);
  c_->RecordPlaying("st_c", {}, 3);
  // Noted without play time: it raises the station count to 4 and the genre count to 1, but enters
  // neither ranking.
  c_->RecordStation("st_heard", {"ambient"});
  Report r = report(Period::kToday);
  EXPECT_THAT(r.Stations, ElementsAre(IDNanos{"st_c", 3000000000}, IDNanos{"st_a", 2000000000},
                                      IDNanos{"st_b", 2000000000}));
  EXPECT_EQ(r.Usage.StationCount, 4);
  EXPECT_EQ(r.Usage.GenreCount, 1);
  EXPECT_TRUE(r.Genres.empty());
}

// 20 February holds only 0.4 s and vanishes as a whole. On 21 February 0.5 s rounds up to 1 and
// 2.6 s to 3, while 100 ns drops out. The January row lies before the range.
TEST_F(QueriesTest, DailyListeningDropsShortEntriesAndEmptyDays) {
  sql("INSERT INTO usage_station_time(day, station_id, play_time_nanos) VALUES "
      "('2025-02-20', 'st_1', 400000000), ('2025-02-21', 'st_1', 500000000), "
      "('2025-02-21', 'st_2', 100), ('2025-01-01', 'st_1', 9000000000)");
  sql("INSERT INTO usage_genre_time(day, genre_id, play_time_nanos) VALUES "
      "('2025-02-21', 'pop', 2600000000)");
  auto d = c_->DailyListening("2025-02-01", "2025-02-28");
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(*d, ElementsAre(DayListening{"2025-02-21", {{"st_1", 1}}, {{"pop", 3}}}));
}

}  // namespace
}  // namespace sonavel::stats
