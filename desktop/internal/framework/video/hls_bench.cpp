// HLS start time: from the address to the first picture, the player on the
// colour clip's HLS copy served by nginx on loopback, against mpv on the
// same address in the same run (`mpv --vo=null --ao=null --frames=1`,
// which includes mpv's own start as a program). Reported: the seconds of
// each and their ratio.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "framework/video/player.h"
#include "testing/nginx.h"
#include "testing/peers.h"
#include "testing/video_clip.h"

namespace sonavel::framework::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_HlsFirstPictureAgainstMpv(benchmark::State& state) {
  const auto& clip = sonavel::testing::TheVideoClip();
  if (!clip.error.empty()) return state.SkipWithError("cannot make the clip");
  auto web = sonavel::testing::Nginx::Start({.root = clip.dir.Path()});
  if (!web) return state.SkipWithError("nginx did not start");
  const std::string url = web->Url("/hls/index.m3u8");
  double ours = 0, theirs = 0;
  int runs = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    auto t0 = Clock::now();
    auto p = Player::Open(url, {.blocked = [](const base::netaddr::Addr&) { return false; },
                                .audio = false,
                                .onChange =
                                    [&] {
                                      std::scoped_lock lock(mu);
                                      cv.notify_all();
                                    }});
    if (!p) return state.SkipWithError("the player is not available");
    (*p)->Pause();
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 60s, [&] { return (*p)->VideoSize().w > 0 || (*p)->Failed(); });
    }
    if ((*p)->Failed()) return state.SkipWithError("the player failed");
    ours += secondsSince(t0);
    (*p)->Close();

    state.PauseTiming();
    auto t1 = Clock::now();
    auto mpv = sonavel::testing::RunProgram({.argv = {"mpv", "--no-config", "--really-quiet",
                                                      "--vo=null", "--ao=null", "--frames=1", url}},
                                            60s);
    if (!mpv || mpv->exitCode != 0) return state.SkipWithError("mpv did not play the address");
    theirs += secondsSince(t1);
    state.ResumeTiming();
    ++runs;
  }
  state.counters["player_s"] = ours / runs;
  state.counters["mpv_s"] = theirs / runs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_HlsFirstPictureAgainstMpv)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::framework::video
