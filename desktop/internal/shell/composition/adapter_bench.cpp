// The data snapshot against the 16 ms frame: one Snapshot per rendered
// frame with the adapter's own keys, the player, stream and diagnostics
// keys, and 40 now-playing and external keys. Each call is timed alone; the
// counters are its median and 99th percentile in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "shell/composition/adapter.h"
#include "shell/composition/fakes_test.h"

namespace sonavel::shell::composition {
namespace {

class KeySource final : public NowPlaying, public External {
 public:
  KeySource(std::string prefix, int n) {
    for (int i = 0; i < n; ++i) {
      v_[prefix + std::to_string(i)] = pluginhost::StringValue("value of key " + std::to_string(i));
    }
  }
  pluginhost::ValueMap Values() override { return v_; }

 private:
  pluginhost::ValueMap v_;
};

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p99_frame_share"] = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 16000.0;
}

void BM_Snapshot(benchmark::State& state, bool changing) {
  auto app = std::make_shared<fakes::FullApp>();
  app->Set("st_1", {"st_0", "st_1", "st_2"}, 7);
  app->model.Playback.State = playback::State::kPlaying;
  app->model.Playback.Title = "Artist - Title";
  app->model.Playback.Stream = {"mp3", "audio/mpeg"};
  app->model.Volume = 0.8;
  auto adapter = Adapter::New(app);
  if (!adapter) std::abort();
  Adapter& a = **adapter;
  a.SetNowPlaying(std::make_shared<KeySource>("track.extra", 20));
  a.SetExternal(std::make_shared<KeySource>("ext.plugin.key", 20));
  a.SetPreferences({.Locale = "en", .SurfaceWidth = 380, .SurfaceHeight = 640});
  std::vector<double> us;
  us.reserve(1 << 16);
  int64_t sleep = 3600;
  for (auto _ : state) {
    if (changing) {
      // The sleep countdown moves every frame: a new revision each time.
      std::scoped_lock lock(app->mu);
      app->model.Playback.SleepIn = std::chrono::seconds(--sleep);
    }
    auto t0 = std::chrono::steady_clock::now();
    pluginhost::Snapshot s = a.Snapshot();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s);
    if (us.size() < us.capacity()) {
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  if (a.Snapshot().Values().size() < 11 + 10 + 2 + 2 + 40) std::abort();
  Report(state, us);
}
BENCHMARK_CAPTURE(BM_Snapshot, steady, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Snapshot, changing, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonavel::shell::composition
