// Throughput of the MPEG-TS demultiplexer on a stream of ADTS audio in
// 32 KiB feeding steps, as the HLS session feeds it.
#include <benchmark/benchmark.h>

#include <string>

#include "streamio/ts/demux.h"
#include "streamio/ts/ts_test_util.h"

namespace sonavel::streamio::ts {
namespace {

void BM_DemuxADTS(benchmark::State& state) {
  testutil::Writer w;
  std::string ts = w.PSI(0, testutil::PAT({{1, 0x1000}})) +
                   w.PSI(0x1000, testutil::PMT({{0x0F, 0x101}, {0x15, 0x102}}));
  std::string frames;
  for (int i = 0; i < 40; ++i) frames += testutil::Adts(371, char('a' + i % 26));
  while (ts.size() < (8 << 20)) ts += w.PES(0x101, frames);
  const auto* p = reinterpret_cast<const uint8_t*>(ts.data());
  for (auto _ : state) {
    Demuxer d;
    size_t out = 0;
    for (size_t at = 0; at < ts.size(); at += 32 << 10) {
      Fed f = d.Feed({p + at, std::min<size_t>(32 << 10, ts.size() - at)});
      out += f.frames.size();
    }
    if (out < ts.size() / 2) state.SkipWithError("the demultiplexer lost the audio");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ts.size()));
}
BENCHMARK(BM_DemuxADTS)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::streamio::ts
