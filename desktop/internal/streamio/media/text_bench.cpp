// In-band titles at their cap: ICY metadata blocks of 4,080 bytes (the
// length byte's limit), with many fields, apostrophes everywhere, or one
// long title in a guessed code page.
#include <benchmark/benchmark.h>

#include <string>

#include "streamio/media/text.h"

namespace sonavel::streamio::media {
namespace {

constexpr size_t kBlock = 255 * 16;

std::string Fill(std::string head, std::string_view piece, std::string tail = "") {
  while (head.size() + piece.size() + tail.size() <= kBlock) head += piece;
  return head + tail;
}

void Run(benchmark::State& state, const std::string& block) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseICYBlock(block, ""));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

void BM_ManyFields(benchmark::State& state) { Run(state, Fill("", "K='v';")); }
BENCHMARK(BM_ManyFields);

void BM_Apostrophes(benchmark::State& state) { Run(state, Fill("StreamTitle='", "';'", "';")); }
BENCHMARK(BM_Apostrophes);

void BM_LongWindows1251Title(benchmark::State& state) {
  Run(state, Fill("StreamTitle='", "\xcf\xf0\xe8\xe2\xe5\xf2 - ", "';"));
}
BENCHMARK(BM_LongWindows1251Title);

void BM_DecodeText(benchmark::State& state) {
  std::string text = Fill("", "\xd0\x9f\xd1\x80\xd0\xb8 \xcf\xf0 ");
  for (auto _ : state) benchmark::DoNotOptimize(DecodeText(text, ""));
}
BENCHMARK(BM_DecodeText);

}  // namespace
}  // namespace sonavel::streamio::media
