// AAC decode speed through the desktop's GStreamer as a multiple of real
// time, side by side with ffmpeg decoding the same file to nothing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/process/process.h"
#include "decode/test_decoder.h"
#include "platform/host/host.h"
#include "testing/temp_dir.h"

namespace sonavel::platform::host {
namespace {

constexpr double kSeconds = 30;

bool Run(std::vector<std::string> argv) {
  auto r = base::process::Run({.argv = std::move(argv),
                               .out = base::process::Stdio::kNull,
                               .err = base::process::Stdio::kNull});
  return r && r->status.Success();
}

std::filesystem::path Fixture() {
  static testing::TempDir dir;
  static std::filesystem::path file = [] {
    std::filesystem::path f = dir / "bench.aac";
    bool ok = Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "aevalsrc=0.5*sin(2*PI*(300*t+20*t*t)):s=44100:d=30", "-ac", "2", "-c:a", "aac",
                   "-b:a", "128k", "-f", "adts", f.string()});
    return ok ? f : std::filesystem::path();
  }();
  return file;
}

void BM_AAC_GStreamer(benchmark::State& state) {
  if (Fixture().empty()) return state.SkipWithError("ffmpeg is not installed");
  std::ifstream in(Fixture(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> buf(8192);
  for (auto _ : state) {
    auto s = OpenAAC(std::make_shared<decode::testdecoder::Memory>(bytes));
    if (!s) return state.SkipWithError(s.error().Text().c_str());
    while (!(*s)->Read(buf).err) {
    }
    base::Ignore((*s)->Close());
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AAC_ffmpeg(benchmark::State& state) {
  if (Fixture().empty()) return state.SkipWithError("ffmpeg is not installed");
  for (auto _ : state) {
    if (!Run({"ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", Fixture().string(), "-f",
              "null", "-"})) {
      return state.SkipWithError("ffmpeg failed");
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AAC_GStreamer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AAC_ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::platform::host
