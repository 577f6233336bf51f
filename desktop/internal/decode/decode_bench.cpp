// Decoding cost next to ffmpeg: MP3, Vorbis (the live decoder and the
// seekable track) and FLAC of a ten-minute, music-like stereo signal at
// 44.1 kHz, decoded to float by this program's decoders in-process and by
// `ffmpeg -threads 1` to 32-bit float PCM that it throws away. Both are
// measured in CPU time (this thread's for ours, the child's for ffmpeg), so
// a busy machine does not tilt the comparison, and decode work is set
// against decode work: ffmpeg's start-up (about a tenth of a second) is
// measured alone in every round and taken off its time, and our side is
// warmed up once before the rounds (decode/ffmpeg_bench.h names the
// counters).
//
// The signal: chords of several partials with slow vibrato and tremolo, a
// swept tone and a noise floor, so the encoders have transients, stereo
// differences and noise to code; 30 s of it looped to ten minutes. The
// fixtures are made once with the formats' own encoders (lame, oggenc,
// flac), in parallel, and kept in the build tree.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>

#include "base/process/process.h"
#include "decode/ffmpeg_bench.h"
#include "decode/formats.h"
#include "decode/test_decoder.h"

namespace sonavel::decode {
namespace {

constexpr double kSeconds = 600;
constexpr int kRounds = 5;

// The fixture folder; the recipe's version is in its name.
std::filesystem::path Dir() {
  std::filesystem::path d = std::filesystem::path(DECODE_BENCH_FIXTURES) / "music-600s-v1";
  std::filesystem::create_directories(d);
  return d;
}

using bench::FFmpegCPU;
using bench::Median;
using bench::Run;

// The music-like source, 30 s looped to ten minutes.
bool MakeSource(const std::filesystem::path& wav) {
  if (std::filesystem::exists(wav)) return true;
  const std::string part = (Dir() / "part.wav").string();
  const std::string chord =
      "(0.12*sin(2*PI*220*t*(1+0.003*sin(2*PI*5*t)))+0.08*sin(2*PI*277.2*t)"
      "+0.07*sin(2*PI*329.6*t)+0.05*sin(2*PI*440*t+2*sin(2*PI*3*t)))"
      "*(0.6+0.4*sin(2*PI*0.7*t))*(1-0.8*mod(t*2\\,1))";
  const std::string sweep = "0.06*sin(2*PI*(300+2000*mod(t\\,7)/7)*t)";
  const std::string noise = "0.03*(random(0)-0.5)";
  const std::string left = chord + "+" + sweep + "+" + noise;
  const std::string right = chord + "*0.8+0.1*sin(2*PI*110*t)+" + noise;
  return Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
              "aevalsrc=" + left + "|" + right + ":s=44100:d=30", "-c:a", "pcm_s16le", part}) &&
         Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-stream_loop", "19", "-i", part, "-c:a",
              "pcm_s16le", wav.string()});
}

// The fixtures of all formats, made at first use (empty paths when a tool
// is missing). Commas inside the expressions are escaped for the filter graph.
const std::map<std::string, std::filesystem::path>& Fixtures() {
  static const std::map<std::string, std::filesystem::path> made = [] {
    std::map<std::string, std::filesystem::path> out;
    const std::filesystem::path wav = Dir() / "src.wav";
    if (!MakeSource(wav)) return out;
    auto make = [&](const std::string& name, std::vector<std::string> argv) {
      std::filesystem::path f = Dir() / name;
      return std::async(std::launch::async, [f, argv = std::move(argv)] {
        if (std::filesystem::exists(f)) return f;
        std::filesystem::path tmp = f;
        tmp += ".part";
        std::vector<std::string> a = argv;
        a.push_back(tmp.string());
        if (!Run(a)) return std::filesystem::path();
        std::filesystem::rename(tmp, f);
        return f;
      });
    };
    auto mp3 = make("bench.mp3", {"lame", "--quiet", "-b", "192", wav.string()});
    auto ogg = make("bench.ogg", {"oggenc", "-Q", "-q", "5", wav.string(), "-o"});
    auto flac = make("bench.flac", {"flac", "-s", "-f", "-5", wav.string(), "-o"});
    out["mp3"] = mp3.get();
    out["ogg"] = ogg.get();
    out["flac"] = flac.get();
    return out;
  }();
  return made;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void DecodeVsFFmpeg(benchmark::State& state, const std::string& format,
                    DecoderResult (*open)(std::shared_ptr<base::io::Reader>)) {
  const std::filesystem::path file = Fixtures().count(format) ? Fixtures().at(format) : "";
  if (file.empty()) return state.SkipWithError("an encoder or ffmpeg is not installed");
  const std::string bytes = ReadAll(file);
  std::vector<float> buf(8192);
  std::vector<double> ours, theirs, startup;
  // The warm-up: the decoder's libraries and tables are set up once per process.
  if (DecoderResult w = open(std::make_shared<testdecoder::Memory>(bytes))) (void)(*w)->Read(buf);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double t0 = ThreadCPU();
      DecoderResult d = open(std::make_shared<testdecoder::Memory>(bytes));
      if (!d) return state.SkipWithError(d.error().Text().c_str());
      for (;;) {
        base::io::ReadResult r = (*d)->Read(buf);
        if (r.err && !base::Is(r.err, ErrFormatChanged)) break;
      }
      benchmark::DoNotOptimize(buf.data());
      ours.push_back(ThreadCPU() - t0);
      theirs.push_back(FFmpegCPU(file));
      startup.push_back(FFmpegCPU(file, "0.01"));
      if (theirs.back() < 0 || startup.back() < 0) return state.SkipWithError("ffmpeg failed");
    }
    state.SetIterationTime(Median(ours));
  }
  bench::Report(state, ours, theirs, startup, kSeconds);
}

void BM_MP3(benchmark::State& s) { DecodeVsFFmpeg(s, "mp3", OpenMP3); }
void BM_Vorbis(benchmark::State& s) { DecodeVsFFmpeg(s, "ogg", OpenVorbis); }
void BM_VorbisTrack(benchmark::State& s) {
  DecodeVsFFmpeg(s, "ogg", [](std::shared_ptr<base::io::Reader> r) {
    return OpenVorbisSeekable(std::dynamic_pointer_cast<testdecoder::Memory>(std::move(r)));
  });
}
void BM_FLAC(benchmark::State& s) { DecodeVsFFmpeg(s, "flac", OpenFLAC); }

BENCHMARK(BM_MP3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vorbis)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VorbisTrack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FLAC)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::decode
