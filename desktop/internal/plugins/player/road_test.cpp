// The station click through the plugin registry, with real peers: the
// command facade's caller invokes "playback.select" through the command
// router; the player plugin hands the station to the real App over a small
// port; the coordinator plays a loopback Icecast mount fed by ffmpeg into a
// PulseAudio null sink.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>

#include "app/adapters.h"
#include "app/app.h"
#include "catalog/repository.h"
#include "contracts/stations/station_ref.h"
#include "library/store.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "plugins/player/player.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::plugins::player {
namespace {

using namespace std::chrono_literals;
using playback::State;
using ::sonavel::testing::IsOk;

// The player's port over the App, as the composition adapter will make it:
// the App's stale-generation error is wrapped together with ours.
class AppPort final : public Port {
 public:
  // Holds a reference, so the App must outlive the port and the plugin that owns it.
  explicit AppPort(app::App& a) : app_(a) {}
  base::Result<void> PauseIfPlaying() override {
    // This App call reports no failure, so success is returned unconditionally; Select, Stop and
    // the volume and sleep calls work the same way.
    app_.PauseIfPlaying();
    return base::Ok();
  }
  base::Result<void> RetryAt(uint64_t gen) override { return Checked(app_.RetryAt(gen)); }
  base::Result<void> Select(std::string_view id) override {
    app_.Select(std::string(id));
    return base::Ok();
  }
  base::Result<void> SetSleepTimer(base::Duration d) override {
    app_.SetSleepTimer(d);
    return base::Ok();
  }
  base::Result<void> SetVolume(double v) override {
    app_.SetVolume(v);
    return base::Ok();
  }
  base::Result<void> SkipToLiveAt(uint64_t gen) override { return Checked(app_.SkipToLiveAt(gen)); }
  base::Result<void> Stop() override {
    app_.Stop();
    return base::Ok();
  }
  base::Result<void> ToggleAt(uint64_t gen) override { return Checked(app_.ToggleAt(gen)); }
  base::Result<void> ToggleMute() override {
    app_.ToggleMute();
    return base::Ok();
  }

 private:
  // Only the calls that carry a generation pass through here; an unset error means success.
  static base::Result<void> Checked(base::Error err) {
    if (!err) return base::Ok();
    if (base::Is(err, playback::ErrStaleGeneration)) {
      // The new error keeps the App's text and matches both sentinels. The plugin tests for its
      // own one, so without this step a stale toggle would not come back as stale_context.
      return base::Error::Wrapping(err.Text(), {base::Error(ErrStaleGeneration), err});
    }
    return err;
  }
  app::App& app_;
};

// Samples louder than silence and the pause's padding.
size_t Loud(const std::vector<float>& s) {
  size_t n = 0;
  for (float x : s) n += std::fabs(x) > 0.05f;
  return n;
}

class PlayerRoad : public ::testing::Test {
 protected:
  // A machine without the programs, or where a server does not start, skips the test. Once Icecast
  // runs, a failing feed counts as a real failure.
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    // Inside namespace sonavel the name testing means sonavel::testing, which is why the gtest
    // base class above is written with a leading ::.
    auto pulse = testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    // Set before the test body creates its DeviceOutput.
    pulse_->SetEnv();
    auto ice = testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), IsOk()) << icecast_->Stderr();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed, when no App exists yet. The
    // coordinator's callback uses mu_ and cv_, which are destroyed before app_ because members go
    // in reverse order; Quit runs while both still exist.
    if (app_) app_->Quit();
  }

  // Waits up to 20 seconds for the model to satisfy pred, testing it once at the start and again
  // after each wake-up. A timeout records a non-fatal failure with the current state and the
  // server's output, and the test goes on.
  void WaitModel(const char* what, const std::function<bool(const app::Model&)>& pred) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return pred(app_->Model()); })) {
      ADD_FAILURE() << "never " << what << "; state "
                    << playback::String(app_->Model().Playback.State) << "\n"
                    << icecast_->Stderr();
    }
  }
  // Taking the mutex keeps a notification from slipping in between the waiter's failed check and
  // its going to sleep.
  void Notice() {
    std::scoped_lock lock(mu_);
    cv_.notify_all();
  }

  // Declared first and so destroyed last, after the App that uses files in it.
  testing::TempDir dir_;
  std::optional<testing::PulseServer> pulse_;
  std::unique_ptr<testing::Icecast> icecast_;
  std::unique_ptr<app::App> app_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(PlayerRoad, StationClickThroughTheRegistryPlaysAndToggles) {
  auto loaded = catalog::LoadOnDemand(dir_ / "catalog");
  ASSERT_THAT(loaded, IsOk());
  library::Opened opened = library::Open(dir_ / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  std::string url = icecast_->Url("/tone.mp3");
  // The ID returned here ties the setup together: the gate, the App's station and the clicked
  // reference all use it.
  auto custom = store->SaveCustomStation({.Name = "Loopback tone", .InputURL = url});
  ASSERT_THAT(custom, IsOk());

  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  // The Notify callback captures the fixture and wakes WaitModel.
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = [this] { Notice(); },
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  // The mount is on the loopback host, so the gate is given this station's ID.
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(custom->ID));
  app_ = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  app_->SetRepository(std::make_shared<app::RepositoryReader>(loaded->Repository), {}, {});
  app_->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  app_->AddStation({.ID = custom->ID, .Name = custom->Name, .StreamURL = url});

  // The registry, the router and the supervisor, with the player started.
  Plugin player(std::make_shared<AppPort>(*app_));
  pluginhost::Registry registry;
  pluginhost::Plugin descriptor = player.Descriptor();
  // The plugin leaves Bundled false; the flag is set on the copy before registration.
  descriptor.Bundled = true;
  ASSERT_THAT(registry.Register({descriptor}), IsOk());
  pluginhost::CommandRouter router(registry);
  pluginhost::Supervisor supervisor(registry, router);
  ASSERT_THAT(supervisor.Start(base::Context::Background(), {"sonavel.player"}), IsOk());
  pluginhost::Caller facade{.PackageID = "sonavel.player",
                            .Capabilities = {"playback.control", "library.control"},
                            .Use = {.Commands = {"library.toggleFavorite", "library.moveFavorite",
                                                 "library.recordSearch"}}};
  // Passing 0 as the generation is enough for select and stop, but toggle needs a real one.
  auto invoke = [&](std::string_view cmd, pluginhost::ValueMap args, uint64_t gen) {
    return router.Invoke(base::Context::Background(), facade, cmd, args, gen);
  };

  // Recording starts before the click, so the beginning of the tone is not lost.
  auto rec = pulse_->Record();
  ASSERT_THAT(rec, IsOk());
  contracts::stations::StationRef ref{std::string(contracts::stations::kOriginCustom), custom->ID};
  pluginhost::Result clicked =
      invoke("playback.select", {{"station", pluginhost::StationRefValue(ref.JSON())}}, 0);
  ASSERT_THAT(clicked.Err, IsOk());
  // The station ID is part of the condition, so playback of something else would not count.
  WaitModel("playing", [&](const app::Model& m) {
    return m.Playback.State == State::kPlaying && m.Playback.StationID == custom->ID;
  });
  // A quarter of a second of the tone reaches the null sink.
  std::vector<float> heard = testing::PulseServer::WaitForSamples(
      *rec, [](const std::vector<float>& s) { return Loud(s) >= 24000; });
  // The wait hands back samples, not a verdict, so the count is checked again here.
  EXPECT_GE(Loud(heard), 24000u);
  // Kept to be replayed as the outdated generation once a second playback runs.
  uint64_t first = app_->Model().Playback.Gen;
  pluginhost::ValueMap values = player.Values(Model{
      .State = std::string(playback::String(app_->Model().Playback.State)), .Generation = first});
  EXPECT_EQ(values.at("playback.state").String, "playing");
  EXPECT_EQ(values.at("playback.generation").String, std::to_string(first));

  // A new playback generation: the first one is old now.
  ASSERT_THAT(invoke("playback.stop", {}, 0).Err, IsOk());
  // Waiting for idle separates the two playbacks before the second select.
  WaitModel("stopped", [](const app::Model& m) { return m.Playback.State == State::kIdle; });
  ASSERT_THAT(
      invoke("playback.select", {{"station", pluginhost::StationRefValue(ref.JSON())}}, 0).Err,
      IsOk());
  // Without the generation check, a leftover playing state of the first stream could satisfy the
  // wait, and the stale toggle below would then be a current one.
  WaitModel("playing again", [&](const app::Model& m) {
    return m.Playback.State == State::kPlaying && m.Playback.Gen != first;
  });
  uint64_t current = app_->Model().Playback.Gen;

  pluginhost::Result stale = invoke("playback.toggle", {}, first);
  // Fatal on purpose: the next line dereferences the pointer.
  ASSERT_TRUE(pluginhost::AsCommandError(stale.Err)) << stale.Err.Text();
  EXPECT_EQ(pluginhost::AsCommandError(stale.Err)->Class, "stale_context");
  // The refused toggle must have had no effect on the running stream.
  EXPECT_EQ(app_->Model().Playback.State, State::kPlaying);

  ASSERT_THAT(invoke("playback.toggle", {}, current).Err, IsOk());
  WaitModel("paused", [](const app::Model& m) { return m.Playback.State == State::kPaused; });

  // After the Stop hook the player refuses; the stream stays paused.
  ASSERT_THAT(supervisor.Stop(base::Context::Background()), IsOk());
  // The generation was accepted a moment ago, so the refusal is due to the stop. The text also
  // differs from the plugin's own "player plugin stopped".
  EXPECT_THAT(
      invoke("playback.toggle", {}, current).Err,
      ::sonavel::testing::ErrorHasText("unavailable: playback.toggle: plugin is not ready"));
  rec->Stop();
}

}  // namespace
}  // namespace sonavel::plugins::player
