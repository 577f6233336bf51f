// Playback telemetry end to end: the tracker feeds the real analytics
// client, which sends to the fake service's analytics endpoint; every body
// that arrives passes the program's own request check.
#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/client.h"
#include "analytics/validate.h"
#include "base/queue.h"
#include "shell/reports/analytics_rig_test.h"
#include "shell/reports/telemetry.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/analytics.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using ::sonavel::tools::fakeservice::FakeService;
using ::testing::ElementsAre;

TEST(TelemetryRoad, CatalogStationThenCustomStationReachTheService) {
  sonavel::testing::TempDir dir;
  testsupport::AnalyticsRig rig;
  // A fatal assertion inside Start only returns from Start itself, so this wrapper is what ends
  // the test when the rig did not come up.
  ASSERT_NO_FATAL_FAILURE(rig.Start(dir.Path()));
  base::FakeClock& clock = rig.clock;
  std::shared_ptr<analytics::Client>& client = rig.client;

  catalog::Station jazz;
  jazz.ID = "st_1a";
  jazz.Name = "Jazz One";
  // The first genre is an unknown ID placed ahead of a known one; the events are expected to carry
  // "jazz", so the lookup has to skip it.
  jazz.GenreIDs = {"smooth-something", "jazz"};
  catalog::Station custom;
  custom.ID = "cs_1b";
  custom.Name = "My Stream";
  PlaybackTracker tracker(
      AnalyticsTelemetry(client),
      [&](std::string_view id) -> std::optional<StationInfo> {
        if (id == jazz.ID) return stationInfoFor(jazz);
        if (id == custom.ID) return stationInfoFor(custom);
        return std::nullopt;
      },
      clock);
  auto snap = [&](uint64_t gen, playback::State st, const std::string& id) {
    playback::Snapshot s;
    s.Gen = gen;
    s.State = st;
    s.StationID = id;
    tracker.Observe(s);
  };
  // The key joins artist and title, so a title with the same text would count as the same track.
  auto title = [&](uint64_t gen, const std::string& id, std::string artist, std::string t) {
    metadata::Track tr;
    tr.Generation = gen;
    tr.StationID = id;
    tr.Kind = metadata::text::Kind::kTrack;
    tr.Artist = artist;
    tr.Title = t;
    tr.Key = artist + "|" + t;
    tracker.Track(tr);
  };
  snap(1, playback::State::kConnecting, jazz.ID);
  snap(1, playback::State::kPlaying, jazz.ID);
  // These five seconds lie between playing and paused, and come back as duration_s 5 with reason
  // user_stop.
  clock.Advance(5s);
  snap(1, playback::State::kPaused, jazz.ID);
  snap(1, playback::State::kPlaying, jazz.ID);
  title(1, jazz.ID, "Miles Davis", "So What");
  clock.Advance(7s);
  // Connecting to another station under a new generation ends the first playback: seven seconds
  // since the resume, reason station_switch.
  snap(2, playback::State::kConnecting, custom.ID);
  snap(2, playback::State::kPlaying, custom.ID);
  title(2, custom.ID, "Someone", "Something");

  // Six events wait here: started, stopped, started, track, stopped, started. The custom station's
  // title adds none. The length has to be read before the clock moves, because the queue is
  // expected to be empty after the 60 s step.
  EXPECT_EQ(client->QueueLen(), 6u) << client->InstallID();
  clock.Advance(60s);
  EXPECT_EQ(rig.NextWait(), 60s);
  EXPECT_EQ(client->QueueLen(), 0u);
  client->Close();

  std::vector<json> events = rig.Events();
  std::vector<std::string> types;
  for (const json& e : events) types.push_back(e["event_type"]);
  ASSERT_THAT(types, ElementsAre("playback_started", "playback_stopped", "playback_started",
                                 "track_changed", "playback_stopped", "playback_started"));
  EXPECT_EQ(events[0]["event_properties"]["genre"], "jazz");
  EXPECT_EQ(events[0]["event_properties"]["station_id"], "st_1a");
  EXPECT_EQ(events[1]["event_properties"]["reason"], "user_stop");
  EXPECT_EQ(events[1]["event_properties"]["duration_s"], 5);
  EXPECT_EQ(events[3]["event_properties"]["track_title"], "So What");
  EXPECT_EQ(events[4]["event_properties"]["reason"], "station_switch");
  EXPECT_EQ(events[4]["event_properties"]["duration_s"], 7);
  // A custom station is reported by its kind alone; its ID, name and genre must be absent from the
  // properties, not merely empty.
  const json& customProps = events[5]["event_properties"];
  EXPECT_EQ(customProps["station_kind"], "custom");
  EXPECT_FALSE(customProps.contains("station_id"));
  EXPECT_FALSE(customProps.contains("station_name"));
  EXPECT_FALSE(customProps.contains("genre"));
}

}  // namespace
}  // namespace sonavel::shell
