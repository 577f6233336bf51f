// The settings window and the statistics pictures: one frame of "general"
// and of "statistics" with 30 bars, built, laid out and painted at 720 × 520
// (goal: under 4 ms at 1×, 8 ms at 2×); the numbers card rendered and
// encoded (under 150 ms) and its 300-px preview (under 250 ms); the genre
// collage and its preview (under 800 ms each, the peak resident memory
// growing by less than 64 MiB: counter "peakMiB"); four pictures at once on
// four threads against one alone (within 1.5×).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/testkit/harness.h"
#include "ui/settings.h"
#include "ui/usage_share.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;

struct cmds : SettingsCommands, statsCommands, statsShareCommands {
  void SetBool(const std::string&, bool) override {}
  void SetChoice(const std::string&, const std::string&) override {}
  void ResetStatistics() override {}
  void ShareStatistics(const std::string&, const std::string&, const std::string&) override {}
};

UsageReport monthReport() {
  UsageReport r;
  for (int i = 0; i < 30; ++i) {
    char day[48];
    std::snprintf(day, sizeof day, "2026-11-%02d", i + 1);
    const int64_t secs = 600 + (i * 977) % 7200;
    r.Days.push_back({day, secs * 3000, secs, 4});
    r.Values.PlayTimeSeconds += secs;
    r.Values.BytesReceived += secs * 3000;
  }
  r.Values.TrackChanges = 120;
  r.Values.StationCount = 9;
  r.Values.GenreCount = 5;
  return r;
}

void BM_SettingsFrame(benchmark::State& state) {
  const bool stats = state.range(0) == 1;
  testkit::Harness h({.size = {720, 520}, .scale = float(state.range(1))});
  cmds c;
  SettingsModel m;
  m.Platform = "linux";
  m.Usage.Ready = true;
  m.Usage.Month = monthReport();
  m.Usage.AllTime = m.Usage.Month;
  Settings s([&] { return m; }, &c);
  s.Open(stats ? "statistics" : "general");
  s.usagePeriod = "month";
  auto frame = [&] {
    h.Advance(milliseconds(16));
    h.Build([&](framework::ui::Ctx& ctx) { s.View(ctx); });
    benchmark::DoNotOptimize(h.Render());
  };
  for (int i = 0; i < 3; ++i) frame();
  for (auto _ : state) frame();
}
BENCHMARK(BM_SettingsFrame)
    ->ArgNames({"statistics", "scale"})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond);

// A "Vm…:" line of this process's status, in MiB.
double statusMiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

// How far the resident size rises above where it stood while `fn` runs:
// the peak mark is reset first, so earlier runs do not hide this one.
template <class F>
double peakGrowthMiB(F&& fn) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const double before = statusMiB("VmRSS:");
  fn();
  return statusMiB("VmHWM:") - before;
}

UsageReport withGenres(UsageReport r) {
  r.PlayTimeNanos = r.Values.PlayTimeSeconds * 1'000'000'000;
  const int64_t t = r.PlayTimeNanos;
  r.Genres = {{"jazz", "Jazz", "Джаз", "jazz", t / 2},
              {"rock", "Rock", "Рок", "rock", t / 4},
              {"ambient", "Ambient", "Эмбиент", "ambient", t / 8},
              {"pop", "Pop", "Поп", "pop", t / 16}};
  return r;
}

void BM_NumbersCard(benchmark::State& state) {
  const UsageReport r = monthReport();
  UsageShareOptions o{
      .Period = "month", .Metric = "time", .Locale = "en", .PreviewWidth = int(state.range(0))};
  for (auto _ : state) {
    auto png = RenderUsageShare(base::Context::Background(), r, o);
    if (!png) state.SkipWithError(png.error().Text().c_str());
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_NumbersCard)->ArgName("preview")->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_GenreCollage(benchmark::State& state) {
  const UsageReport r = withGenres(monthReport());
  UsageShareOptions o{.Period = "month",
                      .Metric = "time",
                      .Locale = "en",
                      .Template = "genres",
                      .PreviewWidth = int(state.range(0))};
  size_t bytes = 0;
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, peakGrowthMiB([&] {
                      auto png = RenderUsageShare(base::Context::Background(), r, o);
                      if (!png) state.SkipWithError(png.error().Text().c_str());
                      bytes = png ? png->size() : 0;
                      benchmark::DoNotOptimize(png);
                    }));
  }
  state.counters["peakMiB"] = peak;
  state.counters["KiB"] = double(bytes) / 1024;
}
BENCHMARK(BM_GenreCollage)->ArgName("preview")->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond);

// Four pictures at once, one per thread; the time is for all four, to set
// against one alone above.
void BM_FourAtOnce(benchmark::State& state) {
  const UsageReport r = withGenres(monthReport());
  UsageShareOptions o{.Period = "month",
                      .Metric = "time",
                      .Locale = "en",
                      .Template = state.range(0) == 1 ? "genres" : "info"};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back(
          [&] { benchmark::DoNotOptimize(RenderUsageShare(base::Context::Background(), r, o)); });
    for (std::thread& t : ts) t.join();
  }
}
BENCHMARK(BM_FourAtOnce)
    ->ArgName("genres")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace sonavel::ui
