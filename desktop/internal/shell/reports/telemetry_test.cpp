/*
 * Drives the playback tracker with hand-made snapshots and tracks on a fake clock, then compares
 * the text lines a recording telemetry collected. Time moves only when a test advances the clock,
 * so the durations in the expected lines are exact sums of the advances. The fixture's lookup
 * knows one catalog and one custom station, and the generation number tells one playback from the
 * next. The last test checks without the tracker how a catalog entry turns into station info.
 */
#include "shell/reports/telemetry.h"

#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/reports/recording_telemetry_test.h"

namespace sonavel::shell {
namespace {

using playback::State;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::RecordingTelemetry;

constexpr char kCatalogID[] = "st_1a";
constexpr char kCustomID[] = "cs_1b";

class TrackerTest : public ::testing::Test {
 protected:
  // The clock starts 56 times 365 days after the zero wall time, so no instant in these tests is
  // the zero value.
  TrackerTest()
      : clock_(base::WallTime{} + hours(24 * 365 * 56)),
        t_(std::make_shared<RecordingTelemetry>()),
        tracker_(
            t_,
            [](std::string_view id) -> std::optional<StationInfo> {
              if (id == kCatalogID) {
                return StationInfo{analytics::CatalogStation(kCatalogID, "Radio One"), "jazz",
                                   "Radio One"};
              }
              // An empty info stands for a custom station and is logged as "custom"; nullopt below
              // means the station is unknown and nothing may be sent for it.
              if (id == kCustomID) return StationInfo{};
              return std::nullopt;
            },
            clock_) {}

  void Snap(uint64_t gen, State st, std::string station = kCatalogID, std::string code = "",
            bool local = false) {
    playback::Snapshot s;
    s.Gen = gen;
    s.State = st;
    s.StationID = std::move(station);
    s.Code = std::move(code);
    s.Local = local;
    tracker_.Observe(s);
  }
  void Song(uint64_t gen, std::string key, std::string station = kCatalogID) {
    metadata::Track t;
    t.Generation = gen;
    t.StationID = std::move(station);
    t.Kind = metadata::text::Kind::kTrack;
    t.Artist = "Artist " + key;
    t.Title = "Title " + key;
    t.Key = key;
    tracker_.Track(t);
  }

  // The clock and the recorder are declared before the tracker because members are built in this
  // order and the tracker's constructor uses both.
  base::FakeClock clock_;
  std::shared_ptr<RecordingTelemetry> t_;
  PlaybackTracker tracker_;
};

// The five paused minutes appear in neither stop: the first reports 7 s, the second 3 s.
TEST_F(TrackerTest, PauseAndPlayAgainStartsAFreshCount) {
  Snap(1, State::kPlaying);
  clock_.Advance(seconds(7));
  Snap(1, State::kPaused);
  clock_.Advance(minutes(5));
  Snap(1, State::kPlaying);
  clock_.Advance(seconds(3));
  Snap(1, State::kIdle);
  EXPECT_THAT(t_->Calls(),
              ElementsAre("started st_1a:Radio One [jazz]", "stopped st_1a:Radio One 7 user_stop",
                          "started st_1a:Radio One [jazz]", "stopped st_1a:Radio One 3 user_stop"));
}

// Played time is 10 + 5 + 1 = 16 s: the buffering second counts, while 4 s of connecting and 20 s
// of reconnecting do not. Playing again after the reconnect is the same playback, so no second
// start is expected.
TEST_F(TrackerTest, WaitingIsNotPlayedAndANewStationStopsWithSwitch) {
  Snap(1, State::kConnecting);
  clock_.Advance(seconds(4));
  Snap(1, State::kPlaying);
  clock_.Advance(seconds(10));
  Snap(1, State::kReconnecting);
  clock_.Advance(seconds(20));
  Snap(1, State::kPlaying);
  clock_.Advance(seconds(5));
  Snap(1, State::kBuffering);
  clock_.Advance(seconds(1));
  Snap(2, State::kConnecting, kCustomID);
  Snap(2, State::kPlaying, kCustomID);
  EXPECT_THAT(t_->Calls(),
              ElementsAre("started st_1a:Radio One [jazz]",
                          "stopped st_1a:Radio One 16 station_switch", "started custom []"));
}

// Thirty hours are 108000 s, but the reported duration is capped at 86400.
TEST_F(TrackerTest, APlaybackLongerThanADayReportsADay) {
  Snap(1, State::kPlaying);
  clock_.Advance(hours(30));
  Snap(1, State::kIdle);
  EXPECT_EQ(t_->Calls().back(), "stopped st_1a:Radio One 86400 user_stop");
}

TEST_F(TrackerTest, StopReasonsFromSleepTimerAndSystemHint) {
  struct Case {
    const char* name;
    bool sleep;
    base::Duration before;  // from arming or hinting to the stop
    const char* reason;
  };
  // Two cases stop near the timer's end and two after a system hint, one of each pair close enough
  // to take that reason and one too late, which falls back to user_stop.
  const Case cases[] = {
      {"timer, 1 s before the mark", true, minutes(30) - seconds(1), "sleep_timer"},
      {"timer, 11 s after the mark", true, minutes(30) + seconds(11), "user_stop"},
      {"system sleep 20 s before", false, seconds(20), "system"},
      {"system sleep 31 s before", false, seconds(31), "user_stop"},
  };
  uint64_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_->Clear();
    // A new generation makes every case a playback of its own.
    ++gen;
    Snap(gen, State::kPlaying);
    if (c.sleep) {
      tracker_.ArmSleep(minutes(30));
    } else {
      tracker_.Hint("system");
    }
    clock_.Advance(c.before);
    Snap(gen, State::kIdle);
    // Calling back() on an empty list is undefined, so the test has to end here if nothing was
    // recorded.
    ASSERT_FALSE(t_->Calls().empty());
    EXPECT_THAT(t_->Calls().back(), ::testing::EndsWith(c.reason));
    // The zero duration disarms the timer, so that a case cannot pass its sleep timer on to the
    // next one.
    tracker_.ArmSleep(base::Duration{0});
  }
}

// Three codes take three paths: "canceled" counts as a user stop, "offlineMode" stops with failure
// but sends no failed event, and "httpStatus" sends the failed event before the stop. The repeated
// snapshot of generation 3 adds nothing.
TEST_F(TrackerTest, FailuresSendOneFailedEventPerGeneration) {
  Snap(1, State::kPlaying);
  Snap(1, State::kFailed, kCatalogID, "canceled");
  Snap(2, State::kPlaying);
  Snap(2, State::kFailed, kCatalogID, "offlineMode");
  Snap(3, State::kPlaying);
  Snap(3, State::kFailed, kCatalogID, "httpStatus");
  Snap(3, State::kFailed, kCatalogID, "httpStatus");
  EXPECT_THAT(t_->Calls(),
              ElementsAre("started st_1a:Radio One [jazz]", "stopped st_1a:Radio One 0 user_stop",
                          "started st_1a:Radio One [jazz]", "stopped st_1a:Radio One 0 failure",
                          "started st_1a:Radio One [jazz]", "failed httpStatus st_1a:Radio One",
                          "stopped st_1a:Radio One 0 failure"));
}

TEST_F(TrackerTest, LocalContentAndUnknownStationsSendNothing) {
  Snap(1, State::kPlaying, "", "", /*local=*/true);
  Song(1, "a", "");
  Snap(1, State::kIdle, "", "", true);
  Snap(2, State::kPlaying, "st_unknown");
  EXPECT_THAT(t_->Calls(), IsEmpty());
}

// Song "a" arrives while connecting and is sent right after the start; its repeat has the same key
// and is dropped. Generation 7 is not the one playing, and "d" belongs to a custom station, so
// neither is sent.
TEST_F(TrackerTest, TracksHeldUntilStartedSentOnceAndNeverForCustom) {
  Snap(1, State::kConnecting);
  Song(1, "a");
  Snap(1, State::kPlaying);
  Song(1, "a");
  Song(1, "b");
  Song(7, "c");  // another generation
  Snap(2, State::kPlaying, kCustomID);
  Song(2, "d", kCustomID);
  EXPECT_THAT(
      t_->Calls(),
      ElementsAre("started st_1a:Radio One [jazz]", "track st_1a:Radio One Artist a - Title a",
                  "track st_1a:Radio One Artist b - Title b",
                  "stopped st_1a:Radio One 0 station_switch", "started custom []"));
}

// Quitting closes the open playback with its 2 s; the later idle, play and song leave no trace.
TEST_F(TrackerTest, QuitStopsWithAppQuitAndSilencesTheTracker) {
  Snap(1, State::kPlaying);
  clock_.Advance(seconds(2));
  tracker_.Quit();
  Snap(1, State::kIdle);
  Snap(2, State::kPlaying);
  Song(2, "a");
  EXPECT_THAT(t_->Calls(),
              ElementsAre("started st_1a:Radio One [jazz]", "stopped st_1a:Radio One 2 app_quit"));
}

TEST(StationInfoFor, CatalogCustomAndOtherIDs) {
  catalog::Station s;
  s.ID = "st_1a";
  s.Name = "Radio One";
  // The first known genre wins: "jazz" is taken although "rock" is known too or not. Without a
  // known genre the info still exists, with an empty genre.
  s.GenreIDs = {"not-a-genre", "jazz", "rock"};
  auto info = stationInfoFor(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ref.Kind(), "catalog");
  EXPECT_EQ(info->genre, "jazz");

  s.GenreIDs = {"not-a-genre"};
  info = stationInfoFor(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->genre, "");

  // The ID's prefix decides the kind: "cs_" gives a custom reference that still keeps the name,
  // and "pl_" gives no info at all.
  s.ID = "cs_1a";
  info = stationInfoFor(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ref.Kind(), "custom");
  EXPECT_EQ(info->name, "Radio One");

  s.ID = "pl_1a";
  EXPECT_FALSE(stationInfoFor(s));
}

}  // namespace
}  // namespace sonavel::shell
