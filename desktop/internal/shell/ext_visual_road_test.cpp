// The visualizer over the real plugin host with real playback: a loopback
// Icecast tone through the playback coordinator into a PulseAudio null
// sink feeds the audio analysis; C visualizer plugins in signed packages,
// installed through the plugin manager, answer the analysis frames; the
// controller reaches them through the host's visual adapter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/adapters.h"
#include "app/app.h"
#include "base/queue.h"
#include "contracts/flakeid/flakeid.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/ext_host_adapters.h"
#include "shell/exthost/test_packages.h"
#include "shell/plugin_engine.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "shell/visualizer_ctl.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;

// Re-asks until `done` holds: neither the analysis worker nor a run's
// begin has an event of its own to wait on. The limit is a safety net for
// a broken peer.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

template <class T>
std::optional<T> pop(base::Queue<T>& q) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 60s);
  auto v = q.Pop(ctx);
  cancel();
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The visualizer window: every redraw is counted.
struct countingWin final : visualWindow {
  explicit countingWin(base::Queue<int>* q) : redraws(q) {}
  void Focus() override {}
  void Hide() override {}
  void Invalidate() override { base::Ignore(redraws->TryPush(1)); }
  void SetFullScreen(bool) override {}
  void Show() override {}
  base::Queue<int>* redraws;
};

// A station playing a tone into the null sink, with the shell's analysis
// feed following it.
struct playingTone {
  void start() {
    auto p = ::sonavel::testing::PulseServer::Start();
    if (!p) {
      skip = "pulseaudio did not start: " + p.error().Text();
      return;
    }
    pulse.emplace(std::move(*p));
    pulse->SetEnv();
    auto i = ::sonavel::testing::Icecast::Start({});
    if (!i) {
      skip = "icecast2 did not start: " + i.error().Text();
      return;
    }
    ice = std::move(*i);
    ASSERT_THAT(ice->Feed(), IsOk());
    station.ID = contracts::flakeid::Format("cs", 101);
    station.Name = "Tone";
    station.StreamURL = ice->Url("/tone.mp3");
    pipe = playback::DefaultPipeline();
    coordinator = playback::New({
        .Open = pipe->Opener(),
        .Output = std::make_shared<playback::DeviceOutput>(),
        .OpenEpisode = pipe->EpisodeOpener(),
        .OpenTrack = pipe->TrackOpener(),
        .OpenLive = pipe->LiveDecoder(),
    });
    coordinator->SetLocalNetworkGate(
        std::make_shared<playback::ApprovedStations>(std::vector<std::string>{station.ID}));
    a = app::App::New({station}, std::make_shared<app::CoordinatorPlayer>(coordinator));
    sh = New(*a, {});
    pe.emplace(*sh, *a, PluginEngineConfig{});
    pe->initPluginEngine({});
    ASSERT_NE(pe->analysis(), nullptr);
    sh->facade().Select(station.ID);
    ASSERT_TRUE(eventually([&] {
      app::Model m = a->Model();
      return m.Playback.StationID == station.ID && m.Playback.State == playback::State::kPlaying;
    })) << ice->Stderr();
  }
  ~playingTone() {
    if (pe) pe->closeAnalysis();
    if (a) a->Quit();
  }
  std::string skip;
  std::optional<::sonavel::testing::PulseServer> pulse;
  std::unique_ptr<::sonavel::testing::Icecast> ice;
  catalog::Station station;
  std::shared_ptr<playback::Pipeline> pipe;
  std::shared_ptr<playback::Coordinator> coordinator;
  std::shared_ptr<app::App> a;
  std::unique_ptr<Shell> sh;
  std::optional<PluginEngine> pe;
};

// The external host with its visual adapter and a visualizer controller
// whose notices live in a map.
struct visualRig {
  explicit visualRig(playingTone& t) : tone(t) {
    auto made =
        NewExternalHost(*env.pm, {.HelperPath = SONAVEL_PLUGIN_HOST, .VisualStartRate = 20});
    EXPECT_TRUE(made);
    host = *made;
    visuals = visualHostOf(host);
    analysis = std::make_unique<shellAnalysisOf>([this] { return tone.pe->analysis(); });
    viz = std::make_unique<visualizer>(
        visualizerConfig{.Host = visuals.get(),
                         .Analysis = analysis.get(),
                         .Generation = [this] { return tone.a->Model().Playback.Gen; },
                         .NoticeSeen =
                             [this](const std::string& pkg) {
                               std::scoped_lock lock(mu);
                               return settings["visualizer.notice." + pkg] == "1";
                             },
                         .MarkNotice =
                             [this](const std::string& pkg) {
                               std::scoped_lock lock(mu);
                               settings["visualizer.notice." + pkg] = "1";
                             },
                         .NewWindow = [this](visualizer&) -> std::unique_ptr<visualWindow> {
                           return std::make_unique<countingWin>(&redraws);
                         },
                         // The controller's tasks run on threads the rig
                         // joins before the controller goes.
                         .StartTask =
                             [this](std::string, std::function<void()> fn) {
                               std::scoped_lock lock(taskMu);
                               tasks.emplace_back(std::move(fn));
                             }});
    host->SetVisualSink([this](const std::string& pkg, const pluginrouter::VisualOutcome& o) {
      viz->Visual(pkg, o);
    });
  }
  ~visualRig() {
    viz->windowHidden();
    host->stopAsync()->wait();
    // A task may start another (a quarantine's stop, the disable).
    while (true) {
      std::vector<std::jthread> ts;
      {
        std::scoped_lock lock(taskMu);
        ts.swap(tasks);
      }
      if (ts.empty()) break;
    }
  }
  // Redraws until the model satisfies `pred`.
  bool await(const std::function<bool(const ui::VisualizerModel&)>& pred) {
    while (true) {
      if (pred(viz->Model())) return true;
      if (!pop(redraws)) return false;
    }
  }
  std::string setting(const std::string& key) {
    std::scoped_lock lock(mu);
    return settings[key];
  }

  playingTone& tone;
  testutil::Env env;
  std::shared_ptr<ExternalHost> host;
  std::unique_ptr<visualHost> visuals;
  std::unique_ptr<shellAnalysisOf> analysis;
  base::Queue<int> redraws{1 << 16};
  std::mutex mu;
  std::map<std::string, std::string> settings;  // guarded by mu
  std::mutex taskMu;
  std::vector<std::jthread> tasks;  // guarded by taskMu
  std::unique_ptr<visualizer> viz;
};

class ExtVisualRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    ASSERT_NO_FATAL_FAILURE(tone.start());
    if (!tone.skip.empty()) GTEST_SKIP() << tone.skip;
  }
  playingTone tone;
};

TEST_F(ExtVisualRoad, APluginDrawsThePlayingTone) {
  visualRig rig(tone);
  auto b = testutil::visualPackage("org.example.painter", "ext_painter");
  rig.env.Install(b);
  const Principal p{b.Key.ID, "org.example.painter"};
  ASSERT_TRUE(eventually([&] { return rig.host->Live(p); }));

  rig.viz->Open();
  rig.viz->windowShown();
  EXPECT_EQ(rig.viz->Model().Phase, ui::kVisWarning);
  EXPECT_FALSE(rig.viz->session());
  rig.viz->Continue();
  EXPECT_EQ(rig.setting("visualizer.notice.org.example.painter"), "1");
  // The plugin's circles arrive frame after frame at the router's pace.
  uint64_t firstSeq = 0;
  ASSERT_TRUE(rig.await([&](const ui::VisualizerModel& m) {
    if (!m.Draw) return false;
    if (firstSeq == 0) firstSeq = m.Draw->Seq;
    return m.Draw->Seq >= firstSeq + 5;
  }));
  ui::VisualizerModel m = rig.viz->Model();
  EXPECT_EQ(m.Phase, ui::kVisRunning);
  EXPECT_EQ(m.Package, "org.example.painter");
  EXPECT_EQ(m.Rate, 20);
  ASSERT_EQ(m.Draw->Shapes.size(), 1u);
  EXPECT_EQ(m.Draw->Shapes[0].Kind, "circle");
  EXPECT_TRUE(rig.viz->feeding());

  // Hidden: the session ends and the feed stops.
  rig.viz->windowHidden();
  EXPECT_FALSE(rig.viz->session());
  EXPECT_FALSE(rig.viz->feeding());
}

// A plugin that traps on every frame: each trap quarantines its run and
// stops the visualizer; Try again restarts it; the third quarantine
// switches the plugin off in the plugin manager.
TEST_F(ExtVisualRoad, AThirdQuarantineSwitchesThePluginOff) {
  visualRig rig(tone);
  auto b = testutil::visualPackage("org.example.trap", "ext_viz_trap");
  rig.env.Install(b);
  const Principal p{b.Key.ID, "org.example.trap"};
  ASSERT_TRUE(eventually([&] { return rig.host->Live(p); }));
  rig.viz->Open();
  rig.viz->windowShown();
  rig.viz->Continue();
  // Stopped after each quarantine (and while the restarted run is not yet
  // back): the user tries again.
  ASSERT_TRUE(rig.await([&](const ui::VisualizerModel& m) {
    if (m.Phase == ui::kVisStopped) rig.viz->TryAgain();
    return m.Phase == ui::kVisOff;
  }));
  ASSERT_TRUE(eventually([&] { return rig.env.Record(b)->Status == "disabled"; }));
  EXPECT_THAT(rig.host->VisualPackages(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace sonavel::shell
