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
#include "framework/system/system.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/plugins/ext_desktop.h"
#include "shell/plugins/ext_host_adapters.h"
#include "shell/exthost/test_packages.h"
#include "shell/plugins/plugin_engine.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "shell/plugins/visualizer_ctl.h"
#include "testing/desktop/desktop_services.h"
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
  // It starts at 20 a second; a loaded machine may have made the router step
  // it down (15, 10) for slow frames; it never goes above its start.
  EXPECT_THAT(m.Rate, ::testing::AnyOf(20, 15, 10));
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

// The desktop's reduced motion, as its portal says it, reaches the
// visualizer through the shell's plugin desktop: no continuous feed, one
// frame per still request; the portal's change back reaches it as well.
TEST_F(ExtVisualRoad, WithTheDesktopsReducedMotionOnlyStillFramesAreAskedFor) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  auto services = ::sonavel::testing::DesktopServices::Start(
      {.settings = {
           {{"org.freedesktop.appearance", "reduced-motion"}, base::dbus::Value::Uint32(1)}}});
  ASSERT_THAT(services, IsOk());
  ::sonavel::testing::DesktopServices& ds = **services;
  auto sys = framework::system::NewDesktopSystem({.session = &ds.SessionClient()});

  testutil::Env env;
  auto made = NewExternalHost(*env.pm, {.HelperPath = SONAVEL_PLUGIN_HOST, .VisualStartRate = 20});
  ASSERT_TRUE(made);
  std::shared_ptr<ExternalHost> host = *made;
  auto b = testutil::visualPackage("org.example.painter", "ext_painter");
  env.Install(b);
  ASSERT_TRUE(eventually([&] { return host->Live({b.Key.ID, "org.example.painter"}); }));
  std::shared_ptr<extDesktop> ed =
      newExtDesktop(host, {.Generation = [this] { return tone.a->Model().Playback.Gen; },
                           .Analysis = [this] { return tone.pe->analysis(); },
                           .System = sys.get()});
  ed->prepareVisualizer();
  visualizer& viz = *ed->viz();
  viz.windowShown();
  viz.Continue();  // the photosensitivity notice
  ui::VisualizerModel m = viz.Model();
  EXPECT_TRUE(m.ReducedMotion);
  EXPECT_EQ(m.Phase, ui::kVisRunning);
  EXPECT_TRUE(viz.session());
  EXPECT_FALSE(viz.feeding());
  EXPECT_FALSE(m.Draw);

  // The plugin's answer to a still request; a request that met the last one
  // still in flight sends nothing and is made again.
  auto still = [&](uint64_t after) -> uint64_t {
    for (int attempt = 0; attempt < 30; ++attempt) {
      viz.RequestStill();
      const auto next = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < next) {
        ui::VisualizerModel now = viz.Model();
        if (now.Draw && now.Draw->Seq > after) return now.Draw->Seq;
        std::this_thread::yield();
      }
    }
    return 0;
  };
  uint64_t first = still(0);
  ASSERT_NE(first, 0u);
  // Only the stills reach the plugin: each answer is the very next frame.
  EXPECT_EQ(still(first), first + 1);
  EXPECT_EQ(still(first + 1), first + 2);
  EXPECT_FALSE(viz.feeding());

  // Motion allowed again on the desktop: the window's next showing animates.
  ASSERT_THAT(
      ds.SetSetting("org.freedesktop.appearance", "reduced-motion", base::dbus::Value::Uint32(0)),
      IsOk());
  ASSERT_TRUE(eventually([&] { return !viz.Model().ReducedMotion; }));
  viz.windowHidden();
  viz.windowShown();
  EXPECT_TRUE(viz.feeding());
  ed->quit();
  ed.reset();
  host->stopAsync()->wait();
}

}  // namespace
}  // namespace sonavel::shell
