// The speed goals of the stream check, the palette seeds and the cover file:
//   - the probe of a 128 kbps MP3 Icecast mount, from the end of the typing
//     pause to the "playable" state, against `ffprobe -v error -show_entries
//     format=format_name,bit_rate` on the same address in the same run
//     (median of 10 each; goal: no slower; the ratio is printed);
//   - SeedForList and Path as every frame calls them once the art is
//     settled (goal: median under 1 µs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "framework/testkit/encode.h"
#include "shell/nowplaying/coverfiles.h"
#include "shell/content/seeds.h"
#include "shell/content/streamcheck.h"
#include "testing/icecast.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using clk = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ProbeVsFFprobe(benchmark::State& state) {
  auto ice = testing::Icecast::Start({.name = "Bench FM", .bitrate = 128});
  if (!ice) {
    state.SkipWithError(ice.error().Text().c_str());
    return;
  }
  if (auto fed = (*ice)->Feed(); !fed) {
    state.SkipWithError(fed.error().Text().c_str());
    return;
  }
  if (!testing::RequireProgram("ffprobe")) {
    state.SkipWithError("ffprobe is not installed");
    return;
  }
  const std::string url = (*ice)->Url("/tone.mp3");
  std::mutex mu;
  std::condition_variable cv;
  // The pause is over at once: the measure starts where the probe starts.
  streamCheck check({.after =
                         [](base::Duration, std::function<void()> step) {
                           step();
                           return std::function<void()>();
                         },
                     .changed =
                         [&] {
                           std::lock_guard l(mu);
                           cv.notify_all();
                         }});
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      check.CheckStreamURL("");
      auto t0 = clk::now();
      check.CheckStreamURL(url);
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return check.AddCheck().State >= ui::addPassed; });
      }
      ours.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
      if (check.AddCheck().State != ui::addPassed) {
        state.SkipWithError(("the probe failed: " + check.AddCheck().Detail).c_str());
        return;
      }
      t0 = clk::now();
      auto r = testing::RunProgram({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                             "format=format_name,bit_rate", url}});
      theirs.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
      if (!r || r->exitCode != 0) {
        state.SkipWithError("ffprobe failed");
        return;
      }
    }
  }
  state.counters["probe_ms"] = median(ours);
  state.counters["ffprobe_ms"] = median(theirs);
  state.counters["probe_vs_ffprobe"] = median(ours) / median(theirs);
}
BENCHMARK(BM_ProbeVsFFprobe)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

artwork::Image cover() {
  std::vector<uint8_t> rgba(300 * 300 * 4, 200);
  std::vector<uint8_t> png = framework::testkit::EncodePng(300, 300, rgba);
  artwork::Image img;
  img.Level = artwork::Level::Logo;  // no hash: the key is the bytes' digest
  img.Data = artwork::Bytes(std::string(png.begin(), png.end()));
  img.Ref = {.StationID = "st_1", .Generation = 1};
  return img;
}

void BM_SeedForListSettled(benchmark::State& state) {
  artwork::Image img = cover();
  paletteSeeds seeds(
      {.image = [&] { return img; }, .spawn = [](std::function<void()> step) { step(); }});
  seeds.SeedForList(artwork::kEdgeBelow);
  for (auto _ : state) benchmark::DoNotOptimize(seeds.SeedForList(artwork::kEdgeBelow));
}
BENCHMARK(BM_SeedForListSettled)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CoverPathSettled(benchmark::State& state) {
  testing::TempDir cache;
  artwork::Image img = cover();
  coverFiles files(
      {.cacheDir = [&]() -> base::Result<std::filesystem::path> { return cache.Path(); },
       .image = [&] { return img; },
       .bg = [](std::function<void()> step) { step(); }});
  if (files.Path().empty()) {
    state.SkipWithError("no cover file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(files.Path());
}
BENCHMARK(BM_CoverPathSettled)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace sonavel::shell
