// Resampler throughput, as a multiple of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "decode/resample.h"

namespace sonavel::decode {
namespace {

void BM_Convert(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  std::vector<float> in(2 * static_cast<size_t>(rate));  // one second, stereo
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * static_cast<float>(std::sin(i * 0.01));
  std::vector<float> out(2 * 4096);
  Converter c({rate, 2}, OutputFormat);
  for (auto _ : state) {
    size_t used = 0;
    while (used < in.size()) used += c.Convert(std::span(in).subspan(used), out).first;
    benchmark::DoNotOptimize(out.data());
  }
  // Seconds of audio converted per second of work.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert)
    ->Arg(44100)
    ->Arg(22050)
    ->Arg(96000)
    ->Arg(44101)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::decode
