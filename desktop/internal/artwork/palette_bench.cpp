// Seeds from a large cover, and the cache path the UI takes per frame.
#include <benchmark/benchmark.h>

#include "artwork/palette.h"
#include "artwork/test_images.h"

namespace sonavel::artwork {
namespace {

const std::string& BigJpeg() {
  static const std::string jpeg =
      testimages::Jpeg(3000, 3000, testimages::Noise(5, 3000, 3000), 90);
  return jpeg;
}

// Decoding dominates: 9 million pixels decoded, 4096 sampled.
void BM_SeedFrom3000x3000Jpeg(benchmark::State& state) {
  Image img{.Level = Level::Cover, .Data = Bytes(BigJpeg())};
  for (auto _ : state) benchmark::DoNotOptimize(PaletteAmbientSeed(kEdgeBelow, img));
}
BENCHMARK(BM_SeedFrom3000x3000Jpeg)->Unit(benchmark::kMillisecond);

void BM_PaletteCacheHit(benchmark::State& state) {
  PaletteCache cache;
  Image img{.Level = Level::Cover, .Data = Bytes(BigJpeg()), .Hash = "cafe"};
  cache.AmbientSeed(kEdgeBelow, img);
  for (auto _ : state) benchmark::DoNotOptimize(cache.AmbientSeed(kEdgeBelow, img));
}
BENCHMARK(BM_PaletteCacheHit);

void BM_Tokens(benchmark::State& state) {
  Seed s = SeedFromHue(200, Level::Cover);
  for (auto _ : state) benchmark::DoNotOptimize(s.Tokens(true));
}
BENCHMARK(BM_Tokens);

}  // namespace
}  // namespace sonavel::artwork
