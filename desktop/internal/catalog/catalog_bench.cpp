// Start-up catalog load and the popular-stations query.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "catalog/folder.h"
#include "catalog/reader.h"
#include "catalog/repository.h"

namespace sonavel::catalog {
namespace {

// A catalog folder with the seed installed, made once.
const std::filesystem::path& SeededFolder() {
  static const std::filesystem::path dir = [] {
    // The process id keeps benchmark runs going on at the same time out of each other's folders.
    auto d = std::filesystem::temp_directory_path() /
             ("sonavel-catalog-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    if (!NewStore(d).EnsureSeed()) std::abort();
    // The exit handler can't capture anything, so it needs a static path. It can't use dir, which
    // finishes construction after the handler is registered and is therefore destroyed before it
    // runs; kept is built earlier and outlives it.
    static const std::string kept = d.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(kept, ec);
    });
    return d;
  }();
  return dir;
}

// What start-up does when the seed is already installed: the seed check,
// the open, the facets, the aliases and takedowns.
void BM_LoadOnDemand(benchmark::State& state) {
  // Fetched before the timed loop, so that installing the seed isn't measured.
  const auto& dir = SeededFolder();
  for (auto _ : state) {
    auto loaded = LoadOnDemand(dir);
    if (!loaded) state.SkipWithError(loaded.error().Text().c_str());
    benchmark::DoNotOptimize(loaded->Repository->Facets().Total);
    // Closing is part of each timed iteration, so every pass opens the catalog anew.
    base::Ignore(loaded->Repository->Close());
  }
}
BENCHMARK(BM_LoadOnDemand)->Unit(benchmark::kMillisecond);

void BM_PopularOnDemand(benchmark::State& state) {
  // The catalog is opened once outside the loop; only the query is timed.
  auto cat = NewStore(SeededFolder()).OpenActive();
  if (!cat) return state.SkipWithError(cat.error().Text().c_str());
  for (auto _ : state) {
    auto top = (*cat)->PopularOnDemand("DE", "de", 20);
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(BM_PopularOnDemand)->Unit(benchmark::kMicrosecond);

void BM_PopularCached(benchmark::State& state) {
  auto cat = NewStore(SeededFolder()).OpenActive();
  if (!cat) return state.SkipWithError(cat.error().Text().c_str());
  for (auto _ : state) {
    // Same arguments as in BM_PopularOnDemand, so the two results can be compared directly.
    auto top = (*cat)->Popular("DE", "de", 20);
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(BM_PopularCached)->Unit(benchmark::kMicrosecond);

void BM_BrowseGenrePage(benchmark::State& state) {
  auto loaded = LoadOnDemand(SeededFolder());
  if (!loaded) return state.SkipWithError(loaded.error().Text().c_str());
  for (auto _ : state) {
    // Each iteration asks for the same page of at most 50 entries from one loaded repository, so
    // load time stays out of the figure.
    auto page =
        loaded->Repository->Browse(base::Context::Background(), {.Genres = {"pop"}, .Limit = 50});
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_BrowseGenrePage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::catalog
