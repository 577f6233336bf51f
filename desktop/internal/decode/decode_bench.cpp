// Decode speed as a multiple of real time, for MP3, Vorbis and FLAC, side by
// side with ffmpeg decoding the same file to nothing (`ffmpeg -f null`).
// The files (30 s of stereo at 44.1 kHz) are made once by the formats' tools.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/process/process.h"
#include "decode/formats.h"
#include "decode/test_decoder.h"
#include "testing/temp_dir.h"

namespace sonavel::decode {
namespace {

constexpr double kSeconds = 30;

const testing::TempDir& Dir() {
  static testing::TempDir dir;
  return dir;
}

bool Run(std::vector<std::string> argv) {
  auto r = base::process::Run({.argv = std::move(argv),
                               .out = base::process::Stdio::kNull,
                               .err = base::process::Stdio::kNull});
  return r && r->status.Success();
}

// The fixture of a format, made at first use; empty when a tool is missing.
std::filesystem::path Fixture(const std::string& format) {
  static std::map<std::string, std::filesystem::path> made;
  if (auto it = made.find(format); it != made.end()) return it->second;
  std::filesystem::path wav = Dir() / "src.wav", out = Dir() / ("bench." + format);
  bool ok = std::filesystem::exists(wav) ||
            Run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav.string(), "synth", "30",
                 "sine", "200-4000", "sine", "333", "gain", "-3"});
  if (ok && format == "mp3") ok = Run({"lame", "--quiet", "-b", "192", wav.string(), out.string()});
  if (ok && format == "ogg")
    ok = Run({"oggenc", "-Q", "-q", "5", "-o", out.string(), wav.string()});
  if (ok && format == "flac")
    ok = Run({"flac", "-s", "-f", "-5", "-o", out.string(), wav.string()});
  made[format] = ok ? out : std::filesystem::path();
  return made[format];
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void DecodeWith(benchmark::State& state, const std::string& format,
                DecoderResult (*open)(std::shared_ptr<base::io::Reader>)) {
  std::filesystem::path file = Fixture(format);
  if (file.empty()) {
    state.SkipWithError("the encoder is not installed");
    return;
  }
  std::string bytes = ReadAll(file);
  std::vector<float> buf(8192);
  for (auto _ : state) {
    DecoderResult d = open(std::make_shared<testdecoder::Memory>(bytes));
    if (!d) {
      state.SkipWithError(d.error().Text().c_str());
      return;
    }
    for (;;) {
      base::io::ReadResult r = (*d)->Read(buf);
      if (r.err && !base::Is(r.err, ErrFormatChanged)) break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void FFmpegNull(benchmark::State& state, const std::string& format) {
  std::filesystem::path file = Fixture(format);
  if (file.empty()) {
    state.SkipWithError("the encoder is not installed");
    return;
  }
  for (auto _ : state) {
    if (!Run({"ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", file.string(), "-f",
              "null", "-"})) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ffmpeg's start-up alone (the same file, 10 ms of it): subtract it from the
// ffmpeg rows to compare decoding with decoding.
void BM_ffmpeg_startup(benchmark::State& state) {
  std::filesystem::path file = Fixture("flac");
  for (auto _ : state) {
    if (file.empty() || !Run({"ffmpeg", "-v", "error", "-nostdin", "-t", "0.01", "-i",
                              file.string(), "-f", "null", "-"})) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
}

void BM_MP3(benchmark::State& s) { DecodeWith(s, "mp3", OpenMP3); }
void BM_MP3_ffmpeg(benchmark::State& s) { FFmpegNull(s, "mp3"); }
void BM_Vorbis(benchmark::State& s) { DecodeWith(s, "ogg", OpenVorbis); }
void BM_Vorbis_ffmpeg(benchmark::State& s) { FFmpegNull(s, "ogg"); }
void BM_FLAC(benchmark::State& s) { DecodeWith(s, "flac", OpenFLAC); }
void BM_FLAC_ffmpeg(benchmark::State& s) { FFmpegNull(s, "flac"); }

BENCHMARK(BM_ffmpeg_startup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MP3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MP3_ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Vorbis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Vorbis_ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FLAC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FLAC_ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::decode
