// The adapter end to end with real peers: the plugins started by the real
// supervisor, commands sent through the command router, the real App and
// playback coordinator playing a loopback Icecast mount into a PulseAudio
// null sink, favourites in a real library store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>

#include "app/adapters.h"
#include "app/app.h"
#include "catalog/repository.h"
#include "library/store.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "shell/composition/adapter.h"
#include "shell/composition/app_bridge.h"
#include "shell/composition/ports.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::shell::composition {
namespace {

using namespace std::chrono_literals;
using playback::State;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// Counts samples whose magnitude is above 0.05, so that silence in a recording is not taken for
// sound.
size_t Loud(const std::vector<float>& s) {
  size_t n = 0;
  for (float x : s) n += std::fabs(x) > 0.05f;
  return n;
}

// Starts a sound server and an Icecast server for the test and waits on the application's model. A
// missing program or a server that does not start skips the test; a feed that cannot be started
// fails it.
class CompositionRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    auto pulse = testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    // An optional, because the server exists only after a successful start; it is moved into the
    // fixture to stay up for the whole test.
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    auto ice = testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), IsOk()) << icecast_->Stderr();
  }
  void TearDown() override {
    // app_ is null when SetUp skipped or the test ended before creating it. Otherwise this runs
    // even after a failed assertion, when the test's own locals, such as the supervisor and
    // router, are already gone.
    if (app_) app_->Quit();
  }

  // Waits for `pred` between change notices; the model is read without mu_,
  // which the coordinator's notices take.
  void WaitModel(const char* what, const std::function<bool(const app::Model&)>& pred) {
    for (;;) {
      uint64_t seen;
      {
        // Read before the model is checked, so that a notice arriving during the check ends the
        // wait at once and is not lost.
        std::scoped_lock lock(mu_);
        seen = notices_;
      }
      if (pred(app_->Model())) return;
      std::unique_lock lock(mu_);
      // A safety net for a broken peer, not a timing expectation.
      if (!cv_.wait_for(lock, 30s, [&] { return notices_ != seen; })) {
        // The last check also reads the model, so mu_ has to be released first.
        lock.unlock();
        if (pred(app_->Model())) return;
        // Not fatal: the test goes on, and the message gives the state that was reached and
        // Icecast's own output.
        ADD_FAILURE() << "never " << what << "; state "
                      << playback::String(app_->Model().Playback.State) << "\n"
                      << icecast_->Stderr();
        return;
      }
    }
  }
  // The state alone is not enough: after a step from one playing station to the next, the old one
  // may still be reported as playing. Both the playback's station and the model's current station
  // must have the new id.
  void WaitPlaying(const std::string& id) {
    WaitModel(("playing " + id).c_str(), [&](const app::Model& m) {
      return m.Playback.State == State::kPlaying && m.Playback.StationID == id && m.Current &&
             m.Current->ID == id;
    });
  }
  void Notice() {
    std::scoped_lock lock(mu_);
    ++notices_;
    cv_.notify_all();
  }

  testing::TempDir dir_;
  std::optional<testing::PulseServer> pulse_;
  std::unique_ptr<testing::Icecast> icecast_;
  std::unique_ptr<app::App> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t notices_ = 0;  // guarded by mu_
};

// Follows commands from the router through the supervisor's plugins, the ports and the bridge to
// the application, and checks the outcome in the model, the snapshot, the recorded sound and the
// store. The steps build on each other: later ones expect the station and favourites that earlier
// ones left.
TEST_F(CompositionRoad, CommandsThroughTheRegistryReachTheApp) {
  auto loaded = catalog::LoadOnDemand(dir_ / "catalog");
  ASSERT_THAT(loaded, IsOk());
  library::Opened opened = library::Open(dir_ / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  // The four stations share one stream address, so just their ids tell them apart.
  const std::string url = icecast_->Url("/tone.mp3");
  std::vector<std::string> ids;
  for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta"}) {
    auto saved = store->SaveCustomStation({.Name = name, .InputURL = url});
    ASSERT_THAT(saved, IsOk());
    ids.push_back(saved->ID);
  }
  // The first three are favourites, in this order.
  for (int i = 0; i < 3; ++i) ASSERT_THAT(store->AddFavorite(ids[i], {}), IsOk());

  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = [this] { Notice(); },
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  // The streams come from this machine, so the stations are approved for local network access
  // before any of them is played.
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(ids));
  app_ = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  app_->SetRepository(std::make_shared<app::RepositoryReader>(loaded->Repository), {}, {});
  app_->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  for (size_t i = 0; i < ids.size(); ++i) {
    // One-letter names, "A" to "D", under the ids that the store gave out.
    app_->AddStation({.ID = ids[i], .Name = std::string(1, "ABCD"[i]), .StreamURL = url});
  }

  std::shared_ptr<AppBridge> bridge = NewAppBridge(*app_);
  auto adapter = Adapter::New(bridge);
  ASSERT_THAT(adapter, IsOk());
  Adapter& a = **adapter;
  pluginhost::CommandRouter router(a.Registry());
  // The router reads the adapter's current snapshot through this reference. The adapter is
  // declared earlier and therefore outlives the router.
  router.SetSnapshot([&a] { return a.Snapshot(); });
  pluginhost::Supervisor supervisor(a.Registry(), router);
  ASSERT_THAT(
      supervisor.Start(base::Context::Background(), {"sonavel.player", "sonavel.streamInfo",
                                                     "sonavel.library", "sonavel.diagnostics"}),
      IsOk());
  // Commands are sent in the name of the player package, which names the library's command in Use
  // beside the capability for it.
  pluginhost::Caller facade{.PackageID = "sonavel.player",
                            .Capabilities = {"playback.control", "library.control"},
                            .Use = {.Commands = {"library.toggleFavorite"}}};
  // Commands that are not tied to a generation pass 0; "playback.toggle" passes the one it was
  // meant for.
  auto invoke = [&](std::string_view cmd, pluginhost::ValueMap args, uint64_t gen) {
    return router.Invoke(base::Context::Background(), facade, cmd, args, gen).Err;
  };

  // A station click: "playback.select" with the station argument.
  auto rec = pulse_->Record();
  ASSERT_THAT(rec, IsOk());
  ASSERT_THAT(invoke("playback.select", {{"station", StationArgument(ids[0])}}, 0), IsOk());
  WaitPlaying(ids[0]);
  // A model that says "playing" does not prove that sound arrives, so the test also waits for
  // 24000 loud samples at the sink.
  std::vector<float> heard = testing::PulseServer::WaitForSamples(
      *rec, [](const std::vector<float>& s) { return Loud(s) >= 24000; });
  EXPECT_GE(Loud(heard), 24000u);
  rec->Stop();

  pluginhost::Snapshot snap = a.Snapshot();
  EXPECT_EQ(snap.Value("playback.state"), pluginhost::StringValue("playing"));
  EXPECT_EQ(snap.Value("stream.codec"), pluginhost::StringValue("mp3"));
  EXPECT_EQ(snap.Value("stream.contentType"), pluginhost::StringValue("audio/mpeg"));
  EXPECT_EQ(snap.Value("station.present"), pluginhost::BoolValue(true));
  // True because this station is one of the three added as favourites above.
  EXPECT_EQ(snap.Value("station.favorite"), pluginhost::BoolValue(true));
  EXPECT_EQ(snap.Value("diagnostics.privacySection"), pluginhost::BoolValue(true));

  // A new playback generation: the first one is old now.
  const uint64_t before = snap.Generation;
  // Stopping and then selecting the same station again makes a new generation without changing the
  // station.
  ASSERT_THAT(invoke("playback.stop", {}, 0), IsOk());
  // Without this wait, WaitPlaying below could be satisfied by the playback that is just ending.
  WaitModel("stopped", [](const app::Model& m) { return m.Playback.State == State::kIdle; });
  ASSERT_THAT(invoke("playback.select", {{"station", StationArgument(ids[0])}}, 0), IsOk());
  WaitPlaying(ids[0]);
  snap = a.Snapshot();
  // The stale checks that follow mean something only if the generation really moved.
  ASSERT_NE(snap.Generation, before);

  // An older generation is refused as stale, both ways, and changes nothing.
  base::Error stale = invoke("playback.toggle", {}, before);
  // The router reports the refusal as a command error with a class, not as the port's own error.
  ASSERT_TRUE(pluginhost::AsCommandError(stale)) << stale.Text();
  EXPECT_EQ(pluginhost::AsCommandError(stale)->Class, "stale_context");
  // Goes straight to a port, past the router. Finding both errors below shows that the bridge has
  // the generation-checked operation: the port's own comparison with the model would give just the
  // player's error.
  base::Result<void> direct = NewPlayerPort(bridge)->ToggleAt(before);
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error(), ErrorIs(plugins::player::ErrStaleGeneration));
  EXPECT_THAT(direct.error(), ErrorIs(playback::ErrStaleGeneration));
  EXPECT_EQ(app_->Model().Playback.State, State::kPlaying);
  // The snapshot's generation pauses.
  ASSERT_THAT(invoke("playback.toggle", {}, snap.Generation), IsOk());
  WaitModel("paused", [](const app::Model& m) { return m.Playback.State == State::kPaused; });
  // The adapter's snapshot follows the model, so a plugin sees the pause too.
  EXPECT_EQ(a.Snapshot().Value("playback.state"), pluginhost::StringValue("paused"));

  // Stepping through the favourites wraps at both ends.
  ASSERT_THAT(invoke("playback.nextStation", {}, 0), IsOk());
  // Each step starts from the model's current station, so the wait must finish before the next
  // command. The path is 0, 1, 2, wrap to 0, and back over the start to 2.
  WaitPlaying(ids[1]);
  ASSERT_THAT(invoke("playback.nextStation", {}, 0), IsOk());
  WaitPlaying(ids[2]);
  ASSERT_THAT(invoke("playback.nextStation", {}, 0), IsOk());
  WaitPlaying(ids[0]);
  ASSERT_THAT(invoke("playback.previousStation", {}, 0), IsOk());
  WaitPlaying(ids[2]);

  // "library.toggleFavorite" reaches the store.
  ASSERT_THAT(invoke("library.toggleFavorite", {{"station", StationArgument(ids[3])}}, 0), IsOk());
  // Read without waiting: the change is in the store when the command returns. A new favourite
  // goes to the end.
  EXPECT_THAT(store->Favorites(), ElementsAre(ids[0], ids[1], ids[2], ids[3]));
  ASSERT_THAT(invoke("library.toggleFavorite", {{"station", StationArgument(ids[0])}}, 0), IsOk());
  // Toggling a favourite removes it, and the others keep their order.
  EXPECT_THAT(store->Favorites(), ElementsAre(ids[1], ids[2], ids[3]));

  ASSERT_THAT(supervisor.Stop(base::Context::Background()), IsOk());
  // The codec was "mp3" while the plugins ran. No command stopped the station, so the empty value
  // comes from stopping the supervisor, not from the end of playback.
  EXPECT_EQ(a.Snapshot().Value("stream.codec"), pluginhost::StringValue(""));
}

}  // namespace
}  // namespace sonavel::shell::composition
