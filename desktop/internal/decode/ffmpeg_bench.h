// What the decoding benchmarks share to set a decoder beside ffmpeg: CPU
// seconds of this process or its children, one `ffmpeg -threads 1` run over
// a file (or only its start, for ffmpeg's start-up), the median of rounds and
// the counters they report. Decode work is set against decode work: ours is
// measured in-process after a warm-up (libraries loaded, GStreamer's registry
// read), ffmpeg's is its run over the whole file less its run over the first
// hundredth of a second, from the same round, so that neither side's fixed
// start-up passes for decoding speed. Medians over interleaved rounds:
//   ours_s                our CPU seconds for the whole file
//   ffmpeg_s              ffmpeg's CPU seconds for the whole file, less its start-up
//   ffmpeg_startup_s      ffmpeg over the first hundredth of a second
//   ratio                 ours ÷ ffmpeg_s per round (below 1: cheaper)
//   ratio_min, ratio_max  the spread of those per-round ratios
//   rounds                how many rounds (pairs) the medians are of
//   ratio_whole           ours ÷ ffmpeg's whole run, start-up included (the looser one)
//   x_realtime            seconds of audio we decode per CPU second
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process/process.h"

namespace sonavel::decode::bench {

inline bool Run(std::vector<std::string> argv) {
  auto r = base::process::Run({.argv = std::move(argv),
                               .out = base::process::Stdio::kNull,
                               .err = base::process::Stdio::kNull},
                              {.timeout = std::chrono::minutes(5)});
  return r && r->status.Success();
}

// CPU seconds (user and system) of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double CPU(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// CPU seconds of one ffmpeg run decoding `file` to float PCM it throws away
// (the first `limit` seconds of it when given); negative when it failed.
inline double FFmpegCPU(const std::filesystem::path& file, const char* limit = nullptr) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-threads", "1"};
  if (limit) argv.insert(argv.end(), {"-t", limit});
  argv.insert(argv.end(), {"-i", file.string(), "-c:a", "pcm_f32le", "-f", "null", "-"});
  double before = CPU(RUSAGE_CHILDREN);
  if (!Run(std::move(argv))) return -1;
  return CPU(RUSAGE_CHILDREN) - before;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The counters above from the rounds' CPU seconds (the three lists hold one
// entry per round, in the same order), for `seconds` of audio.
inline void Report(benchmark::State& state, const std::vector<double>& ours,
                   const std::vector<double>& ffmpeg, const std::vector<double>& startup,
                   double seconds) {
  std::vector<double> net, ratio, whole;
  for (size_t i = 0; i < ours.size() && i < ffmpeg.size() && i < startup.size(); ++i) {
    net.push_back(ffmpeg[i] - startup[i]);
    ratio.push_back(ours[i] / net.back());
    whole.push_back(ours[i] / ffmpeg[i]);
  }
  const double o = Median(ours);
  state.counters["ours_s"] = o;
  state.counters["ffmpeg_s"] = Median(net);
  state.counters["ffmpeg_startup_s"] = Median(startup);
  state.counters["ratio"] = Median(ratio);
  if (!ratio.empty()) {
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  }
  state.counters["rounds"] = static_cast<double>(ratio.size());
  state.counters["ratio_whole"] = Median(whole);
  state.counters["x_realtime"] = seconds / o;
}

}  // namespace sonavel::decode::bench
