/*
 * Checks the history edits against a real library in a temporary directory and against stores that
 * fail or lack the history capability, then the position tick and the player seek. The history
 * commands only queue their work, so the tests flush the write queue before they look at the
 * library or the counters. The tick tests run on a fake clock and move its time by hand, so they
 * wait for nothing.
 */
#include "shell/content/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ports.h"
#include "library/store.h"
#include "shell/fakes_test.h"
#include "shell/content/store_caps.h"
#include "shell/library_store.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A store whose history operations all fail.
class brokenHistory final : public Store, public historyStore {
 public:
  base::Result<void> SetSetting(std::string_view, std::string_view) override { return {}; }
  std::map<std::string, std::string> Settings() override { return {}; }
  std::vector<library::EQPreset> EQPresets() override { return {}; }
  base::Result<std::vector<std::string>> ClearSearches() override { return fail(); }
  base::Result<void> RemoveSearch(std::string_view) override { return fail(); }
  base::Result<void> RestoreSearches(const std::vector<std::string>&) override { return fail(); }

 private:
  // The text is free to change: the tests compare the operation and code of a fault, not its
  // message.
  static base::Error fail() { return base::Error::New("disk I/O error"); }
};

// Starts each test with three searches in the library and no App, which searchHistory accepts as
// null.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library::Opened opened = library::Open(dir_.Path() / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(opened.store));
    for (const char* q : {"jazz", "rock", "bbc"}) ASSERT_TRUE(lib_->AddSearch(q));
    hist_ =
        std::make_unique<searchHistory>(searchHistoryConfig{.store = NewLibraryStore(lib_),
                                                            .writes = &writes_,
                                                            .resetSearch = [this] { ++resets_; },
                                                            .changed = [this] { ++changes_; }});
  }
  // Waits for the queued steps.
  std::vector<std::string> history() {
    writes_.Flush();
    return lib_->History();
  }

  testing::TempDir dir_;
  std::shared_ptr<library::Store> lib_;
  writeQueue writes_;
  // Atomic because the callbacks count inside the queue's jobs while the test's own thread reads
  // the totals.
  std::atomic<int> resets_{0}, changes_{0};
  std::unique_ptr<searchHistory> hist_;
};

// The restore must bring back the order as well as the entries, hence the comparison with the
// whole list read before the clear.
TEST_F(HistoryTest, ClearThenUndoOnce) {
  const std::vector<std::string> before = lib_->History();
  ASSERT_EQ(before.size(), 3u);
  hist_->ClearSearches();
  EXPECT_THAT(history(), IsEmpty());
  hist_->RestoreSearches({});
  EXPECT_EQ(history(), before);
  hist_->RemoveSearch("rock");
  hist_->RestoreSearches({});  // the undo was spent: nothing comes back
  std::vector<std::string> want = before;
  std::erase(want, "rock");
  EXPECT_EQ(history(), want);
  // Four edits ran: clear, restore, remove and the empty restore. The last one brought nothing
  // back, yet it resets the plugin and reports a change like the others.
  EXPECT_EQ(resets_.load(), 4);
  EXPECT_EQ(changes_.load(), 4);
}

TEST_F(HistoryTest, ExplicitListRestoresItAndForgetsTheClear) {
  hist_->ClearSearches();
  hist_->RestoreSearches({"news"});
  EXPECT_THAT(history(), ElementsAre("news"));
  hist_->RestoreSearches({});
  // The explicit restore of "news" dropped the three searches kept by the clear, so this empty
  // restore has nothing left to add.
  EXPECT_THAT(history(), ElementsAre("news"));
}

TEST_F(HistoryTest, TheSearchPluginRecordsTheSameQueryAgainAfterAnEdit) {
  // What the built-in search plugin does with a query it has just recorded.
  std::string last;
  // Skips a query equal to the last one. Without the reset done by the removal, the second "metal"
  // would stop here and stay out of the history.
  auto record = [&](const std::string& q) {
    if (q == last) return;
    last = q;
    ASSERT_TRUE(lib_->AddSearch(q));
  };
  auto h = searchHistory(searchHistoryConfig{
      .store = NewLibraryStore(lib_), .writes = &writes_, .resetSearch = [&] { last.clear(); }});
  record("metal");
  h.RemoveSearch("metal");
  // The queued job clears `last`; the flush makes sure that is over before this thread reads it
  // again.
  writes_.Flush();
  record("metal");
  EXPECT_EQ(lib_->History().front(), "metal");
}

// A failed edit still ends with the change notice, so three failures give three faults and three
// changes. The faults come in the order of the commands because the queue runs them one after
// another.
TEST(History, FailingStoreFaultsAndStillRefreshes) {
  testfakes::Faults faults;
  writeQueue writes;
  int changes = 0;
  searchHistory h({.store = std::make_shared<brokenHistory>(), .writes = &writes, .changed = [&] {
                     ++changes;
                   }});
  h.RemoveSearch("x");
  h.ClearSearches();
  h.RestoreSearches({});
  writes.Flush();
  EXPECT_THAT(faults.TakeWhen(3), ElementsAre("history.remove:internal", "history.clear:internal",
                                              "history.restore:internal"));
  EXPECT_EQ(changes, 3);
}

// Without the history capability the commands return before they queue anything, so even the
// change notice is left out.
TEST(History, StoreWithoutHistoryDoesNothing) {
  writeQueue writes;
  int changes = 0;
  class plain final : public Store {
   public:
    base::Result<void> SetSetting(std::string_view, std::string_view) override { return {}; }
    std::map<std::string, std::string> Settings() override { return {}; }
    std::vector<library::EQPreset> EQPresets() override { return {}; }
  };
  searchHistory h(
      {.store = std::make_shared<plain>(), .writes = &writes, .changed = [&] { ++changes; }});
  h.ClearSearches();
  h.RestoreSearches({"a"});
  writes.Flush();
  EXPECT_EQ(changes, 0);
}

// ---- position tick ----

playback::Snapshot playing(playback::ContentKind k, bool local = false,
                           playback::State st = playback::State::kPlaying) {
  playback::Snapshot s;
  s.Kind = k;
  s.Local = local;
  s.State = st;
  return s;
}

// The first three rows tick; each later row breaks one condition: the panel is closed, the content
// is a live channel, or playback is paused.
TEST(PositionTick, OnlyWhileTheOpenPanelShowsAMovingItem) {
  using playback::ContentKind;
  struct row {
    const char* name;
    bool open;
    playback::Snapshot s;
    bool ticks;
  };
  const std::vector<row> rows = {
      {"episode", true, playing(ContentKind::kEpisode), true},
      {"local", true, playing(ContentKind::kLocalTrack, true), true},
      {"lan track", true, playing(ContentKind::kLanTrack), true},
      {"panel closed", false, playing(ContentKind::kEpisode), false},
      {"station", true, playing(ContentKind::kStation), false},
      {"lan channel", true, playing(ContentKind::kLanChannel), false},
      {"paused", true, playing(ContentKind::kEpisode, false, playback::State::kPaused), false},
  };
  for (const row& r : rows) {
    // Each row gets its own clock and tick, so a timer left by one row cannot count for the next.
    base::FakeClock clock;
    int pokes = 0;
    positionTick tick({.poke = [&] { ++pokes; }, .clock = &clock});
    tick.observe(r.open, r.s);
    // Looks at the timer itself as well as the pokes: a row that must not tick may not even have
    // one waiting.
    EXPECT_EQ(clock.PendingTimers(), r.ticks ? 1u : 0u) << r.name;
    clock.Advance(500ms);
    EXPECT_EQ(pokes, r.ticks ? 1 : 0) << r.name;
  }
}

TEST(PositionTick, OnePendingAndEveryHalfSecond) {
  base::FakeClock clock;
  int pokes = 0;
  positionTick tick({.poke = [&] { ++pokes; }, .clock = &clock});
  const playback::Snapshot ep = playing(playback::ContentKind::kEpisode);
  for (int i = 0; i < 5; ++i) tick.observe(true, ep);  // many update passes, one timer
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // One millisecond short of the half second, to pin the interval from both sides: no poke at 499
  // ms, the first at 500 ms.
  clock.Advance(499ms);
  EXPECT_EQ(pokes, 0);
  clock.Advance(1ms);
  EXPECT_EQ(pokes, 1);
  EXPECT_FALSE(tick.pending());
  // The timer fires once and does not arm itself again; the next observe does that. Here it leads
  // to the second poke, 500 ms later.
  tick.observe(true, ep);  // the poke's update pass
  clock.Advance(500ms);
  EXPECT_EQ(pokes, 2);
  // No timer is pending after the second poke and a paused item starts none, so ten intervals pass
  // without a poke.
  tick.observe(true, playing(playback::ContentKind::kEpisode, false, playback::State::kPaused));
  clock.Advance(5s);
  EXPECT_EQ(pokes, 2);
}

// ---- seek ----

// A player that seeks its one item and refuses stale generations.
class seekingPlayer final : public app::Player, public app::seekPlayer {
 public:
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return nullptr; }
  void Close() override {}
  void Pause() override {}
  void Play(const std::string&, const std::string&) override {}
  void Resume() override {}
  void SetVolume(double) override {}
  void Stop() override {}
  playback::Snapshot Snapshot() override {
    std::scoped_lock lock(mu);
    return snap;
  }
  base::Error SeekAt(uint64_t gen, base::Duration pos) override {
    std::scoped_lock lock(mu);
    // Compared under the same lock as the change of position, so the generation cannot move on
    // between the two.
    if (gen != snap.Gen) return playback::ErrStaleGeneration;
    snap.Position = pos;
    return {};
  }
  std::mutex mu;
  playback::Snapshot snap;
};

// The item plays as generation 7 at 12 s. A seek for generation 6 to 40 s is refused and leaves it
// at 12 s; the one for generation 7 moves it to 30 s.
TEST(Seek, OldGenerationLeavesTheItemWhereItWas) {
  auto player = std::make_shared<seekingPlayer>();
  player->snap = playing(playback::ContentKind::kEpisode);
  player->snap.Gen = 7;
  player->snap.Position = 12s;
  auto a = app::App::New({}, player);
  int pokes = 0;
  playerSeek seek(*a, [&] { ++pokes; });
  seek.SeekAt(6, 40s);
  EXPECT_EQ(player->Snapshot().Position, 12s);
  seek.SeekAt(7, 30s);
  EXPECT_EQ(player->Snapshot().Position, 30s);
  // The refused seek pokes too, so the views redraw and show the position that still holds.
  EXPECT_EQ(pokes, 2);
}

}  // namespace
}  // namespace sonavel::shell
