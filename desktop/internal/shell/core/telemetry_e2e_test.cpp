// Playback telemetry through the shell with real playback: the App and the
// playback coordinator play a catalog station whose Icecast mount lives at a
// documentation-range address in a network namespace the test makes (catalog
// stations never reach loopback), its titles set through Icecast's admin, and
// then a custom station; the shell feeds the tracker as its update pass and
// now playing do, and the real analytics client sends to the fake service.
// Every body that arrives passes the program's own request check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "analytics/client.h"
#include "analytics/validate.h"
#include "app/adapters.h"
#include "app/app.h"
#include "base/queue.h"
#include "library/store.h"
#include "metadata/tracker.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/reports/analytics_rig_test.h"
#include "shell/core/shell.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/analytics.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using playback::State;
using ::sonavel::testing::IsOk;
using ::sonavel::tools::fakeservice::FakeService;
using ::testing::ElementsAre;


class TelemetryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("ip");
    auto ns = ::sonavel::testing::NetNamespace::Create();
    if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().Text();
    ns_ = std::move(*ns);
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    auto ice = ::sonavel::testing::Icecast::Start({.netns = ns_->Name(), .host = ns_->Inside()});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), IsOk()) << icecast_->Stderr();
  }
  void TearDown() override {
    shell_.reset();
    if (app_) app_->Quit();
  }

  // The update pass between the coordinator's notices: every model seen is
  // given to the tracker, until `pred` holds (60 s at most, a safety net).
  void Until(const char* what, const std::function<bool(const app::Model&)>& pred) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        seen = notices_;
      }
      app::Model m = app_->Model();
      shell_->observePlayback(m.Playback);
      observeTitle(m);
      if (pred(m)) return;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, giveUp, [&] { return notices_ != seen; })) {
        ADD_FAILURE() << "never " << what << "; state " << playback::String(m.Playback.State)
                      << " code " << m.Playback.Code << "\n"
                      << icecast_->Stderr();
        return;
      }
    }
  }
  // What now playing does with a stream title: the tracker recognises the
  // track and the shell's track callback gets it.
  void observeTitle(const app::Model& m) {
    const playback::Snapshot& p = m.Playback;
    if (p.Gen != trackedGen_) {
      trackedGen_ = p.Gen;
      titles_.Begin(p.StationID, p.Gen);
    }
    if (p.Title.empty()) return;
    auto [track, changed] =
        titles_.Observe({p.StationID,
                         p.Gen,
                         metadata::SourceStream,
                         metadata::Parse(p.Title, m.Current ? m.Current->Name : ""),
                         {}});
    if (changed) shell_->trackChanged(track);
  }
  void Notice() {
    std::scoped_lock lock(mu_);
    ++notices_;
    cv_.notify_all();
  }

  std::unique_ptr<::sonavel::testing::NetNamespace> ns_;
  std::optional<::sonavel::testing::PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
  ::sonavel::testing::TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
  metadata::Tracker titles_;
  uint64_t trackedGen_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t notices_ = 0;  // guarded by mu_
};

TEST_F(TelemetryE2E, ACatalogStationThenACustomStationReachTheService) {
  testsupport::AnalyticsRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(dir_.Path()));
  base::FakeClock& clock = rig.clock;
  std::shared_ptr<analytics::Client>& client = rig.client;

  // The library with the custom station, on the same mount.
  library::Opened opened = library::Open(dir_.Path() / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  const std::string url = icecast_->Url("/tone.mp3");
  auto custom = store->SaveCustomStation({.Name = "My Stream", .InputURL = url});
  ASSERT_THAT(custom, IsOk());

  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = [this] { Notice(); },
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(custom->ID));
  catalog::Station jazz{.ID = "st_1a", .Name = "Jazz One", .StreamURL = url};
  jazz.GenreIDs = {"smooth-something", "jazz"};
  app_ = app::App::New({jazz}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  app_->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  app_->AddStation({.ID = custom->ID, .Name = custom->Name, .StreamURL = url});

  shell_ = New(*app_, {WithClock(clock)});
  shell_->Telemetry = AnalyticsTelemetry(client);
  shell_->readyReports({});

  // The catalog station plays; a title arrives.
  shell_->facade().Select(jazz.ID);
  Until("playing the catalog station", [&](const app::Model& m) {
    return m.Playback.StationID == jazz.ID && m.Playback.State == State::kPlaying;
  });
  ASSERT_THAT(icecast_->SetTitle("Miles Davis - So What"), IsOk());
  Until("the first title",
        [](const app::Model& m) { return m.Playback.Title.find("So What") != std::string::npos; });
  clock.Advance(5s);

  // Paused and played again; the title changes.
  shell_->facade().Toggle();
  Until("paused", [](const app::Model& m) { return m.Playback.State == State::kPaused; });
  shell_->facade().Toggle();
  Until("playing again", [](const app::Model& m) { return m.Playback.State == State::kPlaying; });
  ASSERT_THAT(icecast_->SetTitle("John Coltrane - Naima"), IsOk());
  Until("the second title",
        [](const app::Model& m) { return m.Playback.Title.find("Naima") != std::string::npos; });
  clock.Advance(7s);

  // The custom station.
  shell_->facade().Select(custom->ID);
  Until("playing the custom station", [&](const app::Model& m) {
    return m.Playback.StationID == custom->ID && m.Playback.State == State::kPlaying;
  });

  clock.Advance(60s);
  EXPECT_EQ(rig.NextWait(), 60s);
  client->Close();

  std::vector<json> events = rig.Events();
  std::vector<std::string> types;
  for (const json& e : events) types.push_back(e["event_type"]);
  ASSERT_THAT(types, ElementsAre("app_opened", "playback_started", "track_changed",
                                 "playback_stopped", "playback_started", "track_changed",
                                 "playback_stopped", "playback_started"));
  EXPECT_EQ(events[1]["event_properties"]["genre"], "jazz");
  EXPECT_EQ(events[1]["event_properties"]["station_id"], "st_1a");
  EXPECT_EQ(events[2]["event_properties"]["track_title"], "So What");
  EXPECT_EQ(events[3]["event_properties"]["reason"], "user_stop");
  EXPECT_EQ(events[3]["event_properties"]["duration_s"], 5);
  EXPECT_EQ(events[5]["event_properties"]["track_title"], "Naima");
  EXPECT_EQ(events[6]["event_properties"]["reason"], "station_switch");
  EXPECT_EQ(events[6]["event_properties"]["duration_s"], 7);
  const json& customProps = events[7]["event_properties"];
  EXPECT_EQ(customProps["station_kind"], "custom");
  EXPECT_FALSE(customProps.contains("station_id"));
  EXPECT_FALSE(customProps.contains("station_name"));
  EXPECT_FALSE(customProps.contains("genre"));
  (void)store->Close();
}

}  // namespace
}  // namespace sonavel::shell
