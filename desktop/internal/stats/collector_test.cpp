#include "stats/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/sqlite/sqlite.h"
#include "library/leaving.h"
#include "library/partition.h"
#include "library/store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::stats {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;

// 2025-03-01T10:00:00Z
const base::WallTime kStart{seconds(1740823200)};

// Reads one integer with fixed SQL from a connection.
int64_t scalar(const library::ConnPtr& c, std::string_view sql) {
  auto g = c->Lock();
  auto st = g.DB()->Prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -1;
  auto row = st->Step();
  return row && *row ? st->ColumnInt64(0) : -1;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = library::Open({}, {.clock = &clock_}).store;
    auto c = Collector::New(store_->StatsDB(), &clock_);
    ASSERT_THAT(c, IsOk());
    c_ = std::move(*c);
  }
  library::ConnPtr db() { return store_->StatsDB(); }

  base::FakeClock clock_{kStart};
  std::unique_ptr<library::Store> store_;
  std::unique_ptr<Collector> c_;
};

TEST_F(CollectorTest, NothingRecordedForEmptyInput) {
  c_->RecordBytes(0);
  c_->RecordBytes(-5);
  c_->RecordPlayingInterval("", {}, kStart, kStart + seconds(5));
  c_->RecordPlayingInterval("st_1", {}, kStart, kStart);
  c_->RecordPlaying("st_1", {}, 1e-10);
  c_->RecordPlaying("st_1", {}, std::nan(""));
  c_->RecordPlaying("", {}, 5);
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_daily"), 0);
}

TEST_F(CollectorTest, IntervalsSplitAtUTCMidnight) {
  std::vector<std::pair<std::string, int64_t>> seen;
  c_->SetObserver([&](const std::string& day, const std::string&, int64_t nanos,
                      const std::map<std::string, int64_t>&) { seen.emplace_back(day, nanos); });
  base::WallTime late{seconds(1740873570)};  // 2025-03-01T23:59:30Z
  c_->RecordPlayingInterval("st_1", {"jazz"}, late, late + seconds(60));
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, int64_t>{"2025-03-01", 30000000000},
                                std::pair<std::string, int64_t>{"2025-03-02", 30000000000}));
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT play_time_nanos FROM usage_daily WHERE day = '2025-03-02'"),
            30000000000);
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_genre WHERE genre_id = 'jazz'"), 2);
}

TEST_F(CollectorTest, GenreShares) {
  EXPECT_EQ(splitGenres(1000000001, {"rock", "", "pop", "rock"}),
            (std::map<std::string, int64_t>{{"pop", 500000001}, {"rock", 500000000}}));
  EXPECT_TRUE(splitGenres(5, {"", ""}).empty());
  std::map<std::string, int64_t> shares{{"x", 1}};
  c_->SetObserver([&](const std::string&, const std::string&, int64_t,
                      const std::map<std::string, int64_t>& g) { shares = g; });
  c_->RecordPlaying("st_1", {"", ""}, 2);
  EXPECT_TRUE(shares.empty());
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_genre_time"), 0);
  EXPECT_EQ(scalar(db(), "SELECT play_time_nanos FROM usage_daily"), 2000000000);
}

TEST_F(CollectorTest, FlushWritesEachCountOnce) {
  c_->RecordBytes(100);
  c_->RecordTrackChange();
  c_->RecordStation("st_1", {"pop"});
  ASSERT_THAT(c_->Flush(), IsOk());
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT bytes_received FROM usage_daily"), 100);
  EXPECT_EQ(scalar(db(), "SELECT track_changes FROM usage_daily"), 1);
  c_->RecordBytes(50);
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT bytes_received FROM usage_daily"), 150);
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_station"), 1);
}

TEST_F(CollectorTest, FailedFlushKeepsTheDayForTheNextOne) {
  c_->RecordPlaying("st_1", {"jazz"}, 3);
  c_->RecordBytes(10);
  {
    auto g = db()->Lock();
    ASSERT_TRUE(g.DB()->Exec("ALTER TABLE usage_genre_time RENAME TO parked"));
  }
  EXPECT_FALSE(c_->Flush());
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_daily"), 0);  // rolled back
  {
    auto g = db()->Lock();
    ASSERT_TRUE(g.DB()->Exec("ALTER TABLE parked RENAME TO usage_genre_time"));
  }
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT play_time_nanos FROM usage_daily"), 3000000000);
  EXPECT_EQ(scalar(db(), "SELECT bytes_received FROM usage_daily"), 10);
}

TEST_F(CollectorTest, ABusySlotSendsBytesThroughTheQueue) {
  c_->RecordBytes(7);
  clock_.Advance(hours(24 * 32));  // the same slot, 32 days later, still holding day one
  c_->RecordBytes(9);
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT bytes_received FROM usage_daily WHERE day = '2025-03-01'"), 7);
  EXPECT_EQ(scalar(db(), "SELECT bytes_received FROM usage_daily WHERE day = '2025-04-02'"), 9);
}

TEST_F(CollectorTest, OverflowIsReportedOnceAndSurvivesAReset) {
  c_->RecordBytes(1);
  clock_.Advance(hours(24 * 32));
  for (int i = 0; i < 1030; ++i) c_->RecordBytes(1);  // all through the queue
  ASSERT_THAT(c_->Reset(), IsOk());
  EXPECT_THAT(c_->Flush(), ErrorIs(ErrOverflow));
  EXPECT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM usage_daily"), 0);

  c_->RecordBytes(1);  // fills a new slot on the new day
  clock_.Advance(hours(24 * 32));
  for (int i = 0; i < 1030; ++i) c_->RecordBytes(2);
  EXPECT_THAT(c_->Flush(), ErrorIs(ErrOverflow));
  EXPECT_EQ(scalar(db(), "SELECT SUM(bytes_received) FROM usage_daily"), 1 + 1024 * 2);
}

TEST_F(CollectorTest, ResetDeletesStoredAndPendingCounts) {
  c_->RecordPlaying("st_1", {"jazz"}, 5);
  ASSERT_THAT(c_->Flush(), IsOk());
  {
    auto g = db()->Lock();
    ASSERT_TRUE(g.DB()->Exec(
        "INSERT INTO stats_baseline(day, kind, id, nanos) VALUES ('2025-03-01', 'total', '', 1)"));
  }
  c_->RecordBytes(5);
  c_->RecordTrackChange();
  ASSERT_THAT(c_->Reset(), IsOk());
  ASSERT_THAT(c_->Flush(), IsOk());
  for (const char* t :
       {"SELECT COUNT(*) FROM usage_daily", "SELECT COUNT(*) FROM usage_station",
        "SELECT COUNT(*) FROM usage_station_time", "SELECT COUNT(*) FROM stats_baseline"}) {
    EXPECT_EQ(scalar(db(), t), 0) << t;
  }

  // A plain database without the baseline table resets as well.
  auto plain = base::sqlite::Database::Open(":memory:");
  ASSERT_TRUE(plain);
  auto conn = std::make_shared<library::Conn>(std::move(*plain));
  auto other = Collector::New(conn, &clock_);
  ASSERT_THAT(other, IsOk());
  EXPECT_THAT((*other)->Reset(), IsOk());
}

TEST_F(CollectorTest, SetDBWritesPendingToTheOldDatabaseFirst) {
  EXPECT_THAT(c_->SetDB(nullptr), ErrorIs(ErrNilDatabase));
  c_->RecordBytes(11);
  auto next = library::Open({}, {.clock = &clock_}).store;
  ASSERT_THAT(c_->SetDB(next->StatsDB()), IsOk());
  c_->RecordBytes(22);
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(db(), "SELECT bytes_received FROM usage_daily"), 11);
  EXPECT_EQ(scalar(next->StatsDB(), "SELECT bytes_received FROM usage_daily"), 22);
}

// After a partition switch closed the connection the collector still holds,
// its calls fail cleanly, and moving on keeps the counts.
TEST_F(CollectorTest, AClosedConnectionIsNeverUsed) {
  c_->RecordBytes(5);
  library::ConnPtr old = db();
  ASSERT_THAT(store_->Close(), IsOk());
  EXPECT_THAT(c_->Flush(), ErrorIs(library::ErrConnClosed));
  EXPECT_THAT(c_->QueryReport(Period::kToday), ErrorIs(library::ErrConnClosed));
  auto next = library::Open({}, {.clock = &clock_}).store;
  ASSERT_THAT(c_->SetDB(next->StatsDB()), IsOk());
  ASSERT_THAT(c_->Flush(), IsOk());
  EXPECT_EQ(scalar(next->StatsDB(), "SELECT bytes_received FROM usage_daily"), 5);
}

// Another connection holds the library file's write lock. A flush waiting
// for it leaves the shared connection to the store between its tries, so a
// read of the store is answered while the flush waits, and the flush writes
// its counts once the lock goes. (A flush that waited inside SQLite would
// keep the connection for SQLite's whole busy timeout, longer than this
// flush may wait, and give up with nothing written.) A flush that may not
// wait, or is told to stop, gives up with the busy error and keeps its
// counts for the next one.
TEST(CollectorLockedFileTest, AWaitingFlushLeavesTheConnectionFreeAndKeepsItsCounts) {
  base::FakeClock clock{kStart};
  sonavel::testing::TempDir dir;
  auto store = library::Open(dir / "lib.db", {.clock = &clock}).store;
  ASSERT_NE(store, nullptr);
  auto made = Collector::New(store->StatsDB(), &clock);
  ASSERT_THAT(made, IsOk());
  Collector& c = **made;
  auto other = base::sqlite::Database::Open((dir / "lib.db").string());
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT(other->Exec("BEGIN IMMEDIATE"), IsOk());

  c.RecordBytes(7);
  EXPECT_THAT(c.Flush(std::chrono::milliseconds(0)), ErrorIs(base::sqlite::ErrBusy));
  const std::atomic<bool> stop{true};
  EXPECT_THAT(c.Flush(std::chrono::hours(1), &stop), ErrorIs(base::sqlite::ErrBusy));
  EXPECT_THAT(c.Reset(std::chrono::milliseconds(0)), ErrorIs(base::sqlite::ErrBusy));

  std::atomic<bool> flushed{false};
  base::Result<void> waited;
  std::jthread flusher([&] {
    waited = c.Flush(library::kBusyTimeout - std::chrono::seconds(1));
    flushed = true;
  });
  // Gives the flush time to meet the lock; the order below holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(scalar(store->StatsDB(), "SELECT count(*) FROM usage_daily"), 0);
  EXPECT_FALSE(flushed) << "the read waited for the flush to give up";
  ASSERT_THAT(other->Exec("COMMIT"), IsOk());
  flusher.join();
  EXPECT_THAT(waited, IsOk());
  EXPECT_EQ(scalar(store->StatsDB(), "SELECT bytes_received FROM usage_daily"), 7);
}

// A flush the quit cuts short while another connection holds the file's
// lock keeps the counts beside the file; the next collector of the file
// takes them back and writes them once, and the file of them goes. Only
// the quit keeps them so: before it, the flush gives up busy. (In a child
// process: the quit is the process's.)
TEST(CollectorLockedFileTest, CountsTheQuitCutShortAreWrittenByTheNextCollectorOnce) {
  auto run = []() -> int {
    base::FakeClock clock{kStart};
    sonavel::testing::TempDir dir;
    const std::string path = (dir / "lib.db").string();
    const std::string side = library::unsavedListeningPath(path).string();
    {
      auto store = library::Open(path, {.clock = &clock}).store;
      if (!store) return 10;
      auto c = Collector::New(store->StatsDB(), &clock);
      if (!c) return 11;
      auto other = base::sqlite::Database::Open(path);
      if (!other || !other->Exec("BEGIN IMMEDIATE")) return 12;
      (*c)->RecordPlayingInterval("st_1", {"jazz"}, kStart, kStart + seconds(4));
      (*c)->RecordBytes(9);
      auto early = (*c)->Flush(std::chrono::milliseconds(0));
      if (early || !base::Is(early.error(), base::sqlite::ErrBusy)) return 13;
      if (std::filesystem::exists(side)) return 14;
      library::Leaving();
      if (!(*c)->Flush(std::chrono::milliseconds(0))) return 15;
      if (!std::filesystem::exists(side)) return 16;
      if (!other->Exec("ROLLBACK")) return 17;
    }
    for (int start = 0; start < 2; ++start) {
      auto store = library::Open(path, {.clock = &clock}).store;
      if (!store) return 20;
      auto c = Collector::New(store->StatsDB(), &clock);
      if (!c) return 21;
      auto today = (*c)->Query(Period::kToday);
      if (!today || today->PlayTimeSeconds != 4 || today->BytesReceived != 9) return 22;
      if (!(*c)->Flush()) return 23;
      if (std::filesystem::exists(side)) return 24;
      if (scalar(store->StatsDB(), "SELECT play_time_nanos FROM usage_daily") != 4000000000) {
        return 25;
      }
      if (scalar(store->StatsDB(),
                 "SELECT play_time_nanos FROM usage_station_time WHERE station_id = 'st_1'") !=
          4000000000) {
        return 26;
      }
      if (scalar(store->StatsDB(), "SELECT bytes_received FROM usage_daily") != 9) return 27;
    }
    return 0;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}

// The collector and the library share one connection: under concurrent
// library writes (committed and rolled back) no count is lost or doubled.
TEST(CollectorConcurrencyTest, LibraryWritesLoseNothing) {
  base::FakeClock clock{kStart};
  sonavel::testing::TempDir dir;
  auto store = library::Open(dir / "lib.db", {.clock = &clock}).store;
  auto made = Collector::New(store->StatsDB(), &clock);
  ASSERT_THAT(made, IsOk());
  Collector& c = **made;
  constexpr int kThreads = 4, kRounds = 400;
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    int i = 0;
    while (!stop) {
      base::Ignore(store->ToggleFavorite("st_" + std::to_string(++i % 50 + 1)));
      // Fails after deleting rows: a rolled-back transaction.
      base::Ignore(store->SaveUIActivation({.PackageID = "p",
                                            .Version = "1",
                                            .ContentHash = "h",
                                            .Publisher = "x",
                                            .Overrides = {{"a", "s", "{}"}}}));
    }
  });
  std::jthread flusher([&] {
    while (!stop) base::Ignore(c.Flush());
  });
  {
    std::vector<std::jthread> recorders;
    for (int t = 0; t < kThreads; ++t) {
      recorders.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          c.RecordBytes(3);
          c.RecordPlaying("st_" + std::to_string(t), {"jazz", "pop"}, 0.5);
          c.RecordTrackChange();
        }
      });
    }
  }
  stop = true;
  writer.join();
  flusher.join();
  ASSERT_THAT(c.Flush(), IsOk());
  auto conn = store->StatsDB();
  EXPECT_EQ(scalar(conn, "SELECT bytes_received FROM usage_daily"), 3 * kThreads * kRounds);
  EXPECT_EQ(scalar(conn, "SELECT track_changes FROM usage_daily"), kThreads * kRounds);
  EXPECT_EQ(scalar(conn, "SELECT play_time_nanos FROM usage_daily"),
            int64_t{500000000} * kThreads * kRounds);
  EXPECT_EQ(scalar(conn, "SELECT SUM(play_time_nanos) FROM usage_genre_time"),
            int64_t{500000000} * kThreads * kRounds);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM usage_station"), kThreads);
}

}  // namespace
}  // namespace sonavel::stats
