// The real-time reader's cost per 1024-frame block with the equaliser and
// the time stretch working; x_realtime is how many times faster than the
// audio plays that is (the block itself lasts 21.3 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>

#include "audioout/source.h"

namespace sonavel::audioout {
namespace {

// An endless 44.1 kHz stereo tone, so the resampler works too.
class Endless final : public decode::PCMDecoder {
 public:
  base::Error Close() override { return {}; }
  decode::Format Format() const override { return {44100, 2}; }
  base::io::ReadResult Read(std::span<float> buf) override {
    for (size_t i = 0; i + 1 < buf.size(); i += 2, ++n_) {
      buf[i] = buf[i + 1] = 0.4f * static_cast<float>(std::sin(static_cast<double>(n_) * 0.0627));
    }
    return {buf.size() - buf.size() % 2, {}};
  }

 private:
  uint64_t n_ = 0;
};

void BM_ReadBlock(benchmark::State& state) {
  dsp::EQ tmpl(48000, 2);
  dsp::Params p;
  p.Enabled = true;
  p.AutoHeadroom = true;
  p.Settings = {0, 6, 3, -2, 0, 2, 4, -3, 5};
  tmpl.Set(p);
  diag::rtstats::Counters counters;
  auto s = NewSource({.Gen = 1,
                      .Decoder = std::make_unique<Endless>(),
                      .EQ = tmpl.Clone(),
                      .Stats = &counters,
                      .Episode = state.range(0) != 0});
  s->SetRate(1.25);
  s->AnalysisTap()->SetEnabled(true);
  std::vector<float> buf(2 * 1024), drain(2 * 16384);
  for (auto _ : state) {
    state.PauseTiming();
    // Keep the queue fed and the tap drained, outside the measurement.
    while (s->Buffered() < 8192) std::this_thread::yield();
    s->AnalysisTap()->Drain(drain);
    state.ResumeTiming();
    benchmark::DoNotOptimize(s->Read(buf));
  }
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1024.0 / 48000.0, benchmark::Counter::kIsRate);
  base::Ignore(s->Close());
}
// 0: a station (equaliser only); 1: an episode (equaliser and stretch at 1.25).
BENCHMARK(BM_ReadBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonavel::audioout
