// AAC decoding cost through the desktop's GStreamer next to ffmpeg, decode
// work against decode work: a ten-minute, music-like stereo AAC file decoded
// to float in-process by our GStreamer path and by `ffmpeg -threads 1` to
// 32-bit float PCM that it throws away. Both are measured in CPU time (the
// whole process's for ours, since GStreamer decodes on its own threads; the
// child's for ffmpeg). GStreamer is loaded and its registry read by a
// warm-up decode before the rounds, and ffmpeg's start-up (a run over the
// first hundredth of a second) is measured in every round and taken off its
// time, so that neither side's fixed costs pass for decoding speed
// (decode/ffmpeg_bench.h names the counters).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/process/process.h"
#include "decode/ffmpeg_bench.h"
#include "decode/test_decoder.h"
#include "platform/host/host.h"
#include "testing/temp_dir.h"

namespace sonavel::platform::host {
namespace {

constexpr double kSeconds = 600;
// Twenty-five pairs: the ratio of one pair moves with the cores the reader
// and GStreamer's streaming thread land on, so the median of nine moved by a
// tenth between runs.
constexpr int kRounds = 25;

using decode::bench::CPU;
using decode::bench::Median;
using decode::bench::Run;

// A chord with vibrato and tremolo, a sweep and a noise floor, 30 s looped
// to ten minutes and coded at 128 kb/s.
std::filesystem::path Fixture() {
  static testing::TempDir dir;
  static std::filesystem::path file = [] {
    const std::string part = (dir / "part.wav").string();
    std::filesystem::path f = dir / "bench.aac";
    const std::string chord =
        "(0.12*sin(2*PI*220*t*(1+0.003*sin(2*PI*5*t)))+0.08*sin(2*PI*277.2*t)"
        "+0.07*sin(2*PI*329.6*t)+0.05*sin(2*PI*440*t+2*sin(2*PI*3*t)))"
        "*(0.6+0.4*sin(2*PI*0.7*t))";
    const std::string rest = "+0.06*sin(2*PI*(300+2000*mod(t\\,7)/7)*t)+0.03*(random(0)-0.5)";
    bool ok = Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                   "aevalsrc=" + chord + rest + "|" + chord + "*0.8" + rest + ":s=44100:d=30",
                   "-c:a", "pcm_s16le", part}) &&
              Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-stream_loop", "19", "-i", part,
                   "-c:a", "aac", "-b:a", "128k", "-f", "adts", f.string()});
    return ok ? f : std::filesystem::path();
  }();
  return file;
}

void BM_AAC_GStreamerVsFFmpeg(benchmark::State& state) {
  if (Fixture().empty()) return state.SkipWithError("ffmpeg is not installed");
  std::ifstream in(Fixture(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> buf(8192);
  std::vector<double> ours, theirs, startup;
  // The warm-up: GStreamer loaded, its registry read, the decoder's plugin opened.
  if (auto w = OpenAAC(std::make_shared<decode::testdecoder::Memory>(bytes.substr(0, 65536)))) {
    while (!(*w)->Read(buf).err) {
    }
    base::Ignore((*w)->Close());
  }
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The file's copy into the reader is made before the clock starts:
      // ffmpeg's side reads the file from the page cache, with no copy.
      auto input = std::make_shared<decode::testdecoder::Memory>(bytes);
      double t0 = CPU(RUSAGE_SELF);
      auto s = OpenAAC(std::move(input));
      if (!s) return state.SkipWithError(s.error().Text().c_str());
      while (!(*s)->Read(buf).err) {
      }
      base::Ignore((*s)->Close());
      ours.push_back(CPU(RUSAGE_SELF) - t0);
      theirs.push_back(decode::bench::FFmpegCPU(Fixture()));
      startup.push_back(decode::bench::FFmpegCPU(Fixture(), "0.01"));
      if (theirs.back() < 0 || startup.back() < 0) return state.SkipWithError("ffmpeg failed");
    }
    state.SetIterationTime(Median(ours));
  }
  decode::bench::Report(state, ours, theirs, startup, kSeconds);
}

BENCHMARK(BM_AAC_GStreamerVsFFmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::platform::host
