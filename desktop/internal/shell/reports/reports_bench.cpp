// The per-update costs of playback telemetry and the share previews, and
// the uploader's compression of a 1 MiB report against `gzip -6 -c` of the
// same bytes in the same run (printed as the counter "ratio_to_gzip").
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "base/compress/compress.h"
#include "shell/reports/sharepreviews.h"
#include "shell/reports/telemetry.h"

namespace sonavel::shell {
namespace {

class NullTelemetry final : public Telemetry {
 public:
  void AccountSignedIn() override {}
  void AccountSignedOut() override {}
  void AppOpened() override {}
  void ClearAccount() override {}
  void FavoriteChanged(bool, const StationRef&) override {}
  void FeatureUsed(std::string_view) override {}
  void PlaybackFailed(std::string_view, const StationRef&) override {}
  void PlaybackStarted(const StationRef&, std::string_view) override {}
  void PlaybackStopped(const StationRef&, int64_t, std::string_view) override {}
  void SearchPerformed(std::string_view, int64_t) override {}
  void SetAccount(std::string_view) override {}
  void SetConsent(bool) override {}
  void SettingChanged(std::string_view) override {}
  void TrackChanged(const StationRef&, std::string_view, std::string_view) override {}
};

std::optional<StationInfo> Resolve(std::string_view) {
  return StationInfo{analytics::CatalogStation("st_1a", "Radio One"), "jazz", "Radio One"};
}

// A snapshot of a station that plays on: the steady state of the update
// pass, where no event is due.
void BM_ObservePlaying(benchmark::State& state) {
  base::FakeClock clock;
  PlaybackTracker tracker(std::make_shared<NullTelemetry>(), Resolve, clock);
  playback::Snapshot s;
  s.Gen = 1;
  s.State = playback::State::kPlaying;
  s.StationID = "st_1a";
  tracker.Observe(s);
  for (auto _ : state) tracker.Observe(s);
}
BENCHMARK(BM_ObservePlaying)->Repetitions(5)->ReportAggregatesOnly(true);

// The same track again (the now-playing callback repeats it): no event.
void BM_TrackRepeated(benchmark::State& state) {
  base::FakeClock clock;
  PlaybackTracker tracker(std::make_shared<NullTelemetry>(), Resolve, clock);
  playback::Snapshot s;
  s.Gen = 1;
  s.State = playback::State::kPlaying;
  s.StationID = "st_1a";
  tracker.Observe(s);
  metadata::Track t;
  t.Generation = 1;
  t.StationID = "st_1a";
  t.Kind = metadata::text::Kind::kTrack;
  t.Artist = "Artist";
  t.Title = "Title";
  t.Key = "artist|title";
  tracker.Track(t);
  for (auto _ : state) tracker.Track(t);
}
BENCHMARK(BM_TrackRepeated)->Repetitions(5)->ReportAggregatesOnly(true);

// A cached preview requested by the drawing thread.
void BM_PreviewGet(benchmark::State& state) {
  auto previews = newSharePreviews(
      [](const base::Context&, const UsageReport&,
         const UsageShareOptions&) -> base::Result<std::string> { return std::string(20000, 'p'); },
      nullptr, [](std::function<void()> job) { job(); });
  UsageShareOptions o{
      .Period = "week", .Metric = "time", .Locale = "en", .Template = "info", .PreviewWidth = 300};
  UsageReport r;
  r.PlayTimeNanos = 3600'000'000'000;
  r.Days = {{"2026-12-01"}, {"2026-12-02"}};
  const std::string key = shareKey(o), stamp = shareStamp(r);
  (void)previews->get(key, stamp, r, o);
  for (auto _ : state) {
    auto png = previews->get(key, stamp, r, o);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_PreviewGet)->Repetitions(5)->ReportAggregatesOnly(true);

// A report-like document of 1 MiB: JSON event lines with varied numbers.
std::string ReportOf1MiB() {
  std::mt19937 rng(3);
  std::string doc = "{\n  \"events\": [";
  while (doc.size() < (1 << 20) - 200) {
    doc += "\n    {\"ev\":\"stream_state\",\"t\":\"2026-12-18T06:";
    doc += std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50);
    doc += "Z\",\"attrs\":{\"state\":\"playing\",\"bytes\":" + std::to_string(rng()) +
           ",\"gen\":" + std::to_string(rng() % 1000) + "}},";
  }
  doc.resize((1 << 20) - 4);
  doc += "\n]}";
  return doc;
}

void BM_UploadCompress1MiB(benchmark::State& state) {
  const std::string doc = ReportOf1MiB();
  // The peer: gzip -6 -c of the same bytes, timed in this run.
  char tmpl[] = "/tmp/sonavel-report-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  (void)!write(fd, doc.data(), doc.size());
  close(fd);
  const std::string cmd = std::string("gzip -6 -c ") + tmpl + " > /dev/null";
  double gzipSeconds = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("gzip did not run");
      std::filesystem::remove(tmpl);
      return;
    }
    gzipSeconds = std::min(
        gzipSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::filesystem::remove(tmpl);

  double best = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto gz = base::compress::GzipCompress(doc, 6);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(gz);
  }
  state.counters["gzip_ms"] = gzipSeconds * 1e3;
  state.counters["ours_ms"] = best * 1e3;
  state.counters["ratio_to_gzip"] = best / gzipSeconds;
}
BENCHMARK(BM_UploadCompress1MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace sonavel::shell
