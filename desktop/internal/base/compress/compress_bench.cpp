#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/compress/compress.h"

namespace sonavel::base::compress {
namespace {

// Catalog-like text: repetitive words with some numbers.
std::string Corpus(size_t n) {
  static const char* words[] = {"{\"name\":\"", "Radio ",       "Jazz ",  "\",\"url\":\"https://",
                                "stream.",      "example.org/", "\"},\n", "128",
                                "mp3 ",         "aac "};
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  s.resize(n);
  return s;
}

void BM_ZstdDecompress(benchmark::State& state) {
  const std::string data = Corpus(static_cast<size_t>(state.range(0)));
  const std::string packed = *ZstdCompress(data, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto out = ZstdDecompress(packed, {.maxOutput = data.size()});
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(packed.size());
}
// Level 19 only over 4 MiB: compressing the fixture at that level takes
// most of a minute for 16 MiB, and the speed per byte is the same.
BENCHMARK(BM_ZstdDecompress)->Args({1 << 20, 3})->Args({16 << 20, 3})->Args({4 << 20, 19});

// The streaming reader with a small buffer, as a ZIP or catalog reader uses it.
void BM_ZstdReaderSmallReads(benchmark::State& state) {
  const std::string data = Corpus(16 << 20);
  const std::string packed = *ZstdCompress(data, 3);
  char buf[16 * 1024];
  for (auto _ : state) {
    StringSource src(packed);
    ZstdReader r(src, {.maxOutput = data.size()});
    for (;;) {
      auto n = r.Read(buf);
      if (!n || *n == 0) break;
    }
    benchmark::DoNotOptimize(r.TotalOut());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ZstdReaderSmallReads);

void BM_GzipDecompress(benchmark::State& state) {
  const std::string data = Corpus(16 << 20);
  const std::string packed = *GzipCompress(data);
  for (auto _ : state) {
    auto out = GzipDecompress(packed, data.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_GzipDecompress);

}  // namespace
}  // namespace sonavel::base::compress
