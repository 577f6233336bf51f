// The statistics worker over a real collector and library partition, on the
// test clock, sampling a scripted model.
#include "shell/core/stats_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "library/partition.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;
namespace lt = library::testutil;

// What plays, as the App model would say.
class script {
 public:
  void play(std::string station, std::vector<std::string> genres, std::string title = "",
            uint64_t gen = 1) {
    std::scoped_lock l(mu_);
    m_.Playback.State = playback::State::kPlaying;
    m_.Playback.StationID = station;
    m_.Playback.Title = std::move(title);
    m_.Playback.Gen = gen;
    m_.Current = catalog::Station{};
    m_.Current->ID = std::move(station);
    m_.Current->GenreIDs = std::move(genres);
  }
  void pause() {
    std::scoped_lock l(mu_);
    m_.Playback.State = playback::State::kPaused;
  }
  app::Model model() {
    std::scoped_lock l(mu_);
    return m_;
  }

 private:
  std::mutex mu_;
  app::Model m_;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = library::OpenGuestPartition(dir_.Path(), lt::Options(clock_));
    ASSERT_THAT(g, IsOk());
    lib_ = std::move(*g);
    auto c = stats::Collector::New(lib_->StatsDB(), &clock_);
    ASSERT_THAT(c, IsOk());
    collector_ = std::move(*c);
  }
  void TearDown() override {
    if (w_) w_->close();
  }
  void start() {
    // As the shell does: every change notice, the worker's own too, wakes it.
    w_ = statsWorker::Start({.collector = collector_.get(),
                             .model = [this] { return script_.model(); },
                             .changed =
                                 [this] {
                                   ++changes_;
                                   if (statsWorker* w = wake_.load()) w->Wake();
                                 },
                             .clock = &clock_});
    wake_.store(w_.get());
  }
  // Whole seconds, each handled before the next.
  void seconds(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(1s);
      w_->idle();
    }
  }
  std::map<std::string, int64_t> stationSeconds(stats::Period p = stats::Period::kAllTime) {
    auto r = collector_->QueryReport(p);
    EXPECT_THAT(r, IsOk());
    std::map<std::string, int64_t> out;
    for (const auto& s : r->Stations) out[s.ID] = s.Nanos / 1'000'000'000;
    for (const auto& g : r->Genres) out["genre:" + g.ID] = g.Nanos / 1'000'000'000;
    return out;
  }

  base::FakeClock clock_;
  sonavel::testing::TempDir dir_;
  std::unique_ptr<library::Store> lib_;
  std::unique_ptr<stats::Collector> collector_;
  script script_;
  std::atomic<int> changes_{0};
  std::atomic<statsWorker*> wake_{nullptr};
  std::shared_ptr<statsWorker> w_;
};

TEST_F(WorkerTest, TenSecondsOfAStationCountForItAndItsGenres) {
  script_.play("st_1", {"jazz", "blues"});
  start();
  ASSERT_TRUE(w_->Snapshot()->Ready);
  seconds(10);
  // The genres share the station's time (the collector splits it).
  EXPECT_EQ(stationSeconds(),
            (std::map<std::string, int64_t>{{"st_1", 10}, {"genre:blues", 5}, {"genre:jazz", 5}}));
  // The snapshot of the 5 s refreshes shows today's play time and the
  // genres' names; at 10 s the refresh runs before that second's sample.
  ui::Usage u = *w_->Snapshot();
  EXPECT_TRUE(u.Ready);
  EXPECT_EQ(u.Error, "");
  EXPECT_EQ(u.Today.PlayTimeNanos, int64_t{9'000'000'000});
  ASSERT_EQ(u.AllTime.Genres.size(), 2u);
  EXPECT_EQ(u.AllTime.Genres[0].ID, "blues");
  EXPECT_FALSE(u.AllTime.Genres[0].En.empty());
  EXPECT_FALSE(u.AllTime.Genres[0].Ru.empty());
  EXPECT_GT(changes_.load(), 0);
}

TEST_F(WorkerTest, EachSecondGoesToTheStationOfTheSecondBefore) {
  script_.play("st_1", {"rock"});
  start();
  seconds(5);
  script_.play("st_2", {"pop"});
  seconds(5);
  auto got = stationSeconds();
  EXPECT_EQ(got["st_1"], 6);
  EXPECT_EQ(got["st_2"], 4);
  // A paused stream adds nothing.
  script_.pause();
  seconds(1);  // the last playing second of st_2
  seconds(3);
  EXPECT_EQ(stationSeconds()["st_2"], 5);
}

// Nothing playing: once the last playing second is written, no ticker runs
// but the one for the next UTC midnight; a change notice starts the
// sampling again from then.
TEST_F(WorkerTest, SamplingRestsWhileNothingPlaysAndANoticeResumesIt) {
  script_.play("st_1", {"rock"});
  start();
  seconds(3);
  script_.pause();
  seconds(1);   // the last playing second
  seconds(20);  // the 15 s flush found a quiet round
  EXPECT_EQ(stationSeconds()["st_1"], 4);
  EXPECT_EQ(w_->Snapshot()->Today.PlayTimeNanos, int64_t{4'000'000'000});
  // The fake clock began at midnight 24 s ago.
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_EQ(clock_.NextTimer(), clock_.Monotonic() + 24h - 24s);

  script_.play("st_1", {"rock"});
  w_->Wake();
  w_->idle();
  seconds(2);
  EXPECT_EQ(stationSeconds()["st_1"], 6);
  seconds(3);  // the 5 s refresh runs again, counted from the notice
  EXPECT_EQ(w_->Snapshot()->Today.PlayTimeNanos, int64_t{8'000'000'000});
}

TEST_F(WorkerTest, ARestingWorkerRollsTheDayOverAtMidnight) {
  script_.play("st_1", {"rock"});
  start();
  seconds(2);
  script_.pause();
  seconds(16);  // the first of them still counts: it began playing
  ASSERT_EQ(clock_.PendingTimers(), 1u);
  const base::WallTime before = clock_.Now();
  ASSERT_TRUE(clock_.AdvanceToNextTimer());
  w_->idle();
  // At the midnight exactly, not before.
  EXPECT_EQ(clock_.Now(), std::chrono::floor<std::chrono::days>(before) + std::chrono::days(1));
  ui::Usage u = *w_->Snapshot();
  EXPECT_EQ(u.Today.PlayTimeNanos, 0);
  EXPECT_EQ(u.AllTime.PlayTimeNanos, int64_t{3'000'000'000});
  // Still resting: the next one is the following midnight.
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_EQ(clock_.NextTimer(), clock_.Monotonic() + 24h);
}

// A notice in the round keeps the 5 s and 15 s tickers for another round
// (something may have been recorded that the next flush must write).
TEST_F(WorkerTest, ANoticeKeepsTheFlushGoingForAnotherRound) {
  script_.pause();
  start();
  seconds(10);
  w_->Wake();
  w_->idle();
  seconds(5);  // the flush at 15 s saw the notice
  EXPECT_GT(clock_.PendingTimers(), 1u);
  seconds(15);  // a quiet round
  EXPECT_EQ(clock_.PendingTimers(), 1u);
}

// A 5 s rebuild that finds the figures unchanged publishes nothing and sends
// no change notice (an open window would repaint for nothing); new figures
// are published at the next rebuild, with their notice.
TEST_F(WorkerTest, ARebuildWithTheSameFiguresIsNoChange) {
  script_.pause();
  start();
  const std::shared_ptr<const ui::Usage> first = w_->Snapshot();
  ASSERT_TRUE(first->Ready);
  const int atStart = changes_.load();
  seconds(14);  // two rebuilds, nothing heard or played
  EXPECT_EQ(changes_.load(), atStart);
  EXPECT_EQ(w_->Snapshot(), first);

  script_.play("st_1", {"rock"});
  w_->Wake();
  w_->idle();
  seconds(3);
  script_.pause();
  seconds(1);  // the last playing second
  seconds(2);  // the 20 s rebuild shows the four
  EXPECT_GT(changes_.load(), atStart);
  const std::shared_ptr<const ui::Usage> played = w_->Snapshot();
  EXPECT_NE(played, first);
  EXPECT_EQ(played->Today.PlayTimeNanos, int64_t{4'000'000'000});
  const int afterPlay = changes_.load();
  seconds(5);  // the 25 s rebuild: nothing new again
  EXPECT_EQ(changes_.load(), afterPlay);
  EXPECT_EQ(w_->Snapshot(), played);
}

TEST_F(WorkerTest, ResetDropsWhatCameBefore) {
  script_.play("st_1", {"rock"});
  start();
  seconds(5);
  w_->RequestReset();
  w_->idle();
  EXPECT_TRUE(stationSeconds().empty());
  seconds(3);
  EXPECT_EQ(stationSeconds()["st_1"], 3);
}

TEST_F(WorkerTest, AFailedFlushShowsUntilAGoodOne) {
  script_.play("st_1", {"rock"});
  start();
  seconds(2);
  // The database goes away under the collector.
  ASSERT_THAT(lib_->Close(), IsOk());
  seconds(13);  // the 15 s flush fails
  const std::string shown = w_->Snapshot()->Error;
  EXPECT_NE(shown, "");
  // A new database: the next refresh still shows the failed flush ...
  auto again = library::OpenGuestPartition(dir_.Path(), lt::Options(clock_));
  ASSERT_THAT(again, IsOk());
  ASSERT_THAT(collector_->SetDB((*again)->StatsDB()), IsOk());
  seconds(5);
  EXPECT_NE(w_->Snapshot()->Error, "");
  // ... until the next flush succeeds.
  seconds(10);
  EXPECT_EQ(w_->Snapshot()->Error, "");
  EXPECT_GE(w_->Snapshot()->AllTime.Values.PlayTimeSeconds, 2);
  w_->close();
  w_.reset();
  lib_ = std::move(*again);
}

TEST_F(WorkerTest, ATitleCountsOncePerGeneration) {
  script_.play("st_1", {}, "Artist - Song", 1);
  start();  // the first title after start counts
  seconds(3);
  script_.play("st_1", {}, "Artist - Song", 2);  // a new generation: again
  seconds(2);
  script_.play("st_1", {}, "Artist - Other", 2);
  seconds(1);
  auto r = collector_->Query(stats::Period::kToday);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->TrackChanges, 3);
}

TEST_F(WorkerTest, CloseTakesAFinalSampleAndFlushes) {
  script_.play("st_1", {"rock"});
  start();
  seconds(3);
  clock_.Advance(500ms);  // half a second the ticker never sampled
  w_->close();
  // The tables hold it all: a collector of its own sees no pending counts.
  auto fresh = stats::Collector::New(lib_->StatsDB(), &clock_);
  ASSERT_THAT(fresh, IsOk());
  auto r = (*fresh)->QueryReport(stats::Period::kAllTime);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->PlayTimeNanos, int64_t{3'500'000'000});
  EXPECT_EQ(w_->Snapshot()->AllTime.PlayTimeNanos, int64_t{3'500'000'000});
  w_->close();  // once only
}

TEST_F(WorkerTest, CloseCarriesOutAPendingReset) {
  script_.play("st_1", {"rock"});
  start();
  seconds(4);
  w_->RequestReset();
  w_->close();
  auto fresh = stats::Collector::New(lib_->StatsDB(), &clock_);
  ASSERT_THAT(fresh, IsOk());
  auto r = (*fresh)->QueryReport(stats::Period::kAllTime);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->PlayTimeNanos, 0);
}

TEST_F(WorkerTest, AWallClockJumpAddsOnlyTheTimeThatRan) {
  script_.play("st_1", {"rock"});
  start();
  seconds(1);
  // Eight hours of wall clock pass over one second of monotonic time (a
  // suspend, or the clock being set).
  clock_.SetWall(clock_.Now() + 8h);
  seconds(1);
  auto r = collector_->QueryReport(stats::Period::kAllTime);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->PlayTimeNanos, int64_t{2'000'000'000});
}

TEST(Recorder, IntervalsTable) {
  // Each case: the previous sample's state, the wall and monotonic steps to
  // the next sample, and the seconds recorded for the previous station.
  struct tc {
    const char* name;
    playback::State prev;
    std::string station;
    base::Duration wall, mono;
    int64_t seconds;
  };
  const tc cases[] = {
      {"one second playing", playback::State::kPlaying, "st_1", 1s, 1s, 1},
      {"paused", playback::State::kPaused, "st_1", 1s, 1s, 0},
      {"no station", playback::State::kPlaying, "", 1s, 1s, 0},
      {"wall jumps ahead", playback::State::kPlaying, "st_1", 3600s, 2s, 2},
      {"wall goes back", playback::State::kPlaying, "st_1", -5s, 1s, 0},
      {"suspend: monotonic still", playback::State::kPlaying, "st_1", 7200s, 0s, 0},
  };
  for (const tc& c : cases) {
    int64_t got = 0;
    playbackStatsRecorder r(
        [&](std::string_view, const std::vector<std::string>&, base::WallTime a, base::WallTime b) {
          got += std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
        });
    const base::WallTime t0 = lt::StartTime();
    const base::MonoTime m0{};
    r.observe(c.prev, c.station, {"rock"}, t0, m0);
    r.observe(playback::State::kPlaying, "st_2", {}, t0 + c.wall, m0 + c.mono);
    EXPECT_EQ(got, c.seconds) << c.name;
  }
}

}  // namespace
}  // namespace sonavel::shell
