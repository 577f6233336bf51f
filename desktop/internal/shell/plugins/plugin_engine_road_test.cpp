// The skin engine's analysis feed under real playback: a loopback Icecast
// tone through the playback coordinator into a PulseAudio null sink. The
// meters get snapshots of the generation playing only, a new station's
// analysis keeps the engine's subscription, and after the quit's close
// there is no analysis and the tap is off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/adapters.h"
#include "app/app.h"
#include "contracts/flakeid/flakeid.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/plugins/plugin_engine.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;

// Re-asks until `done` holds: the analysis worker has no event of its own
// to wait on. The limit is a safety net for a broken peer.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

TEST(PluginEngineRoad, TheAnalysisFeedFollowsRealPlayback) {
  SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  auto pulse = ::sonavel::testing::PulseServer::Start();
  if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
  pulse->SetEnv();
  auto ice = ::sonavel::testing::Icecast::Start({});
  if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
  ASSERT_THAT((*ice)->Feed(), IsOk());

  // Two custom stations on the one mount: the second starts a new session.
  catalog::Station one, two;
  one.ID = contracts::flakeid::Format("cs", 101);
  one.Name = "One";
  one.StreamURL = (*ice)->Url("/tone.mp3");
  two = one;
  two.ID = contracts::flakeid::Format("cs", 202);
  two.Name = "Two";
  auto pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  coordinator->SetLocalNetworkGate(
      std::make_shared<playback::ApprovedStations>(std::vector<std::string>{one.ID, two.ID}));
  auto a = app::App::New({one, two}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  auto sh = New(*a, {});
  PluginEngine pe(*sh, *a, {});
  pe.initPluginEngine({});
  analysisFeed* feed = pe.analysis();
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(feed->Subscribers(), 1);

  auto playing = [&](const std::string& id) {
    app::Model m = a->Model();
    return m.Playback.StationID == id && m.Playback.State == playback::State::kPlaying;
  };
  auto snapshotOf = [&](uint64_t gen) {
    return feed->Snapshot(audioanalysis::Source::kPostEQ, gen) != nullptr;
  };

  sh->facade().Select(one.ID);
  ASSERT_TRUE(eventually([&] { return playing(one.ID); })) << (*ice)->Stderr();
  const uint64_t g1 = a->Model().Playback.Gen;
  ASSERT_TRUE(eventually([&] { return snapshotOf(g1); }));

  sh->facade().Select(two.ID);
  ASSERT_TRUE(eventually([&] { return playing(two.ID); }));
  const uint64_t g2 = a->Model().Playback.Gen;
  ASSERT_NE(g1, g2);
  ASSERT_TRUE(eventually([&] { return snapshotOf(g2); }));
  // The old generation's analysis is never handed out again.
  EXPECT_FALSE(snapshotOf(g1));
  // The new session's worker carries the engine's subscription.
  EXPECT_EQ(feed->WorkerSubscribers(), 1);
  auto tap = a->Player()->AnalysisTap();
  ASSERT_NE(tap, nullptr);
  EXPECT_TRUE(tap->Enabled());

  pe.closeAnalysis();
  EXPECT_FALSE(snapshotOf(g2));
  EXPECT_FALSE(tap->Enabled());
  a->Quit();
}

}  // namespace
}  // namespace sonavel::shell
