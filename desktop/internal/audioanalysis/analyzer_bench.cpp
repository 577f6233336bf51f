// The analyser's cost per measurement (one 30 Hz tick: 1600 frames, one
// 2048-point FFT).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audioanalysis/analyzer.h"

namespace sonavel::audioanalysis {
namespace {

void BM_Measure(benchmark::State& state) {
  auto an = std::make_unique<Analyzer>(48000);
  std::vector<float> s(2 * static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * static_cast<float>(std::sin(i * 0.07));
  Measurements m;
  for (auto _ : state) {
    an->Measure(s, m);
    benchmark::DoNotOptimize(m.Spectrum.data());
  }
}
BENCHMARK(BM_Measure)->Arg(1600)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonavel::audioanalysis
