// The road of a station click, without a UI: the real seed catalog, a
// library file, the playback coordinator with its pipeline and a PulseAudio
// null sink, and the App. The station is a custom station the user approved
// on the local network: a loopback Icecast mount fed by ffmpeg (catalog
// stations are never allowed to reach loopback).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/adapters.h"
#include "app/app.h"
#include "app/offline_check.h"
#include "catalog/repository.h"
#include "library/store.h"
#include "netgate/netgate.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::app {
namespace {

using namespace std::chrono_literals;
using playback::State;
using testing::IsOk;

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    auto pulse = testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    StartIcecast();
  }

  void TearDown() override {
    if (app_) app_->Quit();
    netgate::ProcessGate().SetOffline(false);
  }

  void StartIcecast() {
    auto ice = testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), IsOk()) << icecast_->Stderr();
  }

  // Waits until the model satisfies `pred`, woken by the coordinator's
  // change notices; fails after 20 s.
  void WaitModel(const char* what, const std::function<bool(const Model&)>& pred) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, 20s, [&] { return pred(app_->Model()); });
    if (!ok) {
      Model m = app_->Model();
      ADD_FAILURE() << "never " << what << "; state " << playback::String(m.Playback.State)
                    << " code " << m.Playback.Code << "\n"
                    << icecast_->Stderr();
    }
  }
  void Notice() {
    std::scoped_lock lock(mu_);
    cv_.notify_all();
  }

  testing::TempDir dir_;
  std::optional<testing::PulseServer> pulse_;
  std::unique_ptr<testing::Icecast> icecast_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(Road, SelectPlaysTogglesAndRefuses) {
  // The seed catalog.
  auto loaded = catalog::LoadOnDemand(dir_ / "catalog");
  ASSERT_THAT(loaded, IsOk());
  auto seedRows = loaded->Repository->Browse(base::Context::Background(), {.Limit = 1});
  ASSERT_THAT(seedRows, IsOk());
  ASSERT_EQ(seedRows->size(), 1u);
  std::string seedID = seedRows->front().ID;

  // The library, holding the custom station.
  library::Opened opened = library::Open(dir_ / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  std::string url = icecast_->Url("/tone.mp3");
  auto custom = store->SaveCustomStation({.Name = "Loopback tone", .InputURL = url});
  ASSERT_THAT(custom, IsOk());

  // The coordinator with the real pipeline and output.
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

  // The App, as start-up wires it.
  app_ = App::New({}, std::make_shared<CoordinatorPlayer>(coordinator));
  app_->SetRepository(std::make_shared<RepositoryReader>(loaded->Repository), {}, {});
  app_->SetLibrary(std::make_shared<StoreLibrary>(store));
  app_->SetOfflineCheck(GateOfflineCheck(netgate::ProcessGate()));
  catalog::Station st{.ID = custom->ID, .Name = custom->Name, .StreamURL = url};
  app_->AddStation(st);

  app_->Select(custom->ID);
  WaitModel("playing", [&](const Model& m) {
    return m.Playback.State == State::kPlaying && m.Playback.StationID == custom->ID;
  });
  Model m = app_->Model();
  ASSERT_TRUE(m.Current);
  EXPECT_EQ(m.Current->Name, "Loopback tone");

  app_->Select(custom->ID);  // the current station: pauses
  WaitModel("paused", [](const Model& m) { return m.Playback.State == State::kPaused; });
  app_->Select(custom->ID);  // and resumes
  WaitModel("playing again", [](const Model& m) { return m.Playback.State == State::kPlaying; });
  uint64_t gen = app_->Model().Playback.Gen;

  // A taken-down catalog station is refused: what plays goes on.
  app_->SetTakedown({{seedID, true}});
  app_->Select(seedID);
  m = app_->Model();
  EXPECT_EQ(m.Playback.Gen, gen);
  EXPECT_EQ(m.Playback.StationID, custom->ID);
  EXPECT_FALSE(app_->FullStation(seedID) && !app_->IsTakenDown(seedID));

  // A LAN station in offline mode is refused, and the refusal is counted.
  app_->Stop();
  WaitModel("stopped", [](const Model& m) { return m.Playback.State == State::kIdle; });
  netgate::ProcessGate().SetOffline(true);
  gen = app_->Model().Playback.Gen;
  app_->Select(custom->ID);
  m = app_->Model();
  EXPECT_EQ(m.Playback.State, State::kIdle);
  EXPECT_EQ(m.Playback.Gen, gen);
  EXPECT_EQ(m.LANSettings->Client.OfflineStopSeq, 1u);
  netgate::ProcessGate().SetOffline(false);
}

}  // namespace
}  // namespace sonavel::app
