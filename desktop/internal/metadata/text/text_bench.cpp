// Stream-title parsing at the size of the largest in-band title (an ICY
// block of 4,080 bytes), in each of its forms, and the similarity of two
// titles at their 200-code-point cap.
#include <benchmark/benchmark.h>

#include <string>

#include "metadata/text/text.h"

namespace sonavel::metadata::text {
namespace {

constexpr size_t kCap = 255 * 16;

std::string Fill(std::string head, std::string_view piece, std::string tail = "") {
  while (head.size() + piece.size() + tail.size() <= kCap) head += piece;
  return head + tail;
}

void Run(benchmark::State& state, const std::string& raw) {
  for (auto _ : state) benchmark::DoNotOptimize(Parse(raw, "Station FM"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void BM_Separators(benchmark::State& state) { Run(state, Fill("", "A - B ~ C | D / ")); }
BENCHMARK(BM_Separators);
void BM_KeyValues(benchmark::State& state) { Run(state, Fill("", "artist=\"a\",title=\"t\",")); }
BENCHMARK(BM_KeyValues);
void BM_JSON(benchmark::State& state) {
  Run(state, Fill("{\"artist\":\"a\",\"x\":[", "[[[[1,{\"a\":[]}]]]],", "0]}"));
}
BENCHMARK(BM_JSON);
void BM_XML(benchmark::State& state) { Run(state, Fill("<t>", "<a b='c'>x</a>", "</t>")); }
BENCHMARK(BM_XML);
void BM_Brackets(benchmark::State& state) { Run(state, Fill("", "(a [b {c <d")); }
BENCHMARK(BM_Brackets);

void BM_Similarity(benchmark::State& state) {
  std::string a(200, 'a'), b;
  for (int i = 0; i < 200; ++i) b.push_back(static_cast<char>('a' + i % 26));
  for (auto _ : state) benchmark::DoNotOptimize(Similarity(a, b));
}
BENCHMARK(BM_Similarity);

}  // namespace
}  // namespace sonavel::metadata::text
