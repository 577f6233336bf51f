// The statistics worker of a Shell over the real App and playback
// coordinator playing a custom station from a loopback Icecast mount into a
// PulseAudio null sink; the worker's ticks come from the test clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "app/adapters.h"
#include "app/app.h"
#include "library/store.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/core/shell.h"
#include "shell/core/stats_worker.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;

TEST(StatsWorkerRoad, TheSecondsOfAPlayingCustomStationArrive) {
  SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  auto pulse = testing::PulseServer::Start();
  if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
  pulse->SetEnv();
  auto ice = testing::Icecast::Start({});
  if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
  ASSERT_THAT((*ice)->Feed(), IsOk()) << (*ice)->Stderr();

  testing::TempDir dir;
  library::Opened opened = library::Open(dir / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  const std::string url = (*ice)->Url("/tone.mp3");
  auto custom = store->SaveCustomStation({.Name = "Loopback tone", .InputURL = url});
  ASSERT_THAT(custom, IsOk());

  std::mutex mu;
  std::condition_variable cv;
  uint64_t notices = 0;
  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify =
          [&] {
            std::scoped_lock l(mu);
            ++notices;
            cv.notify_all();
          },
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  // Approved for the local network, as the road test of the App does.
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(custom->ID));
  auto app = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  app->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  app->AddStation({.ID = custom->ID, .Name = custom->Name, .StreamURL = url});

  base::FakeClock clock(base::SystemClock().Now());
  auto shell = New(*app, {WithClock(clock)});
  auto c = stats::Collector::New(store->StatsDB(), &clock);
  ASSERT_THAT(c, IsOk());
  shell->Stats = std::move(*c);

  app->Select(custom->ID);
  {
    std::unique_lock l(mu);
    // A safety net for a broken peer, not a timing expectation.
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] {
      return app->Model().Playback.State == playback::State::kPlaying;
    })) << (*ice)->Stderr();
  }
  // A snapshot with new figures asks the windows that show the statistics
  // to redraw: while a station plays every rebuild has new figures, and a
  // full change notice would repaint the panel for them.
  std::atomic<int> statisticsRedraws = 0;
  shell->AttachUI({.invalidateStatistics = [&] { ++statisticsRedraws; }});
  shell->StartStats();
  auto w = shell->statsWork();
  ASSERT_TRUE(w);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    w->idle();
  }
  EXPECT_GE(statisticsRedraws.load(), 1);
  shell->closeStats();
  ui::Usage u = shell->UsageSnapshot();
  EXPECT_TRUE(u.Ready);
  EXPECT_EQ(u.Error, "");
  EXPECT_EQ(u.Today.PlayTimeNanos, int64_t{5'000'000'000});
  auto r = shell->Stats->QueryReport(stats::Period::kToday);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->Stations.size(), 1u);
  EXPECT_EQ(r->Stations[0].ID, custom->ID);
  EXPECT_EQ(r->Stations[0].Nanos, int64_t{5'000'000'000});
  shell.reset();
  app->Quit();
}

}  // namespace
}  // namespace sonavel::shell
