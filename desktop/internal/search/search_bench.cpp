// Search latency over a generated catalog of 50,000 stations.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "catalog/reader.h"
#include "catalog/seed.h"
#include "search/search.h"

namespace sonavel::search {
namespace {

constexpr int kStations = 50000;

const char* const kWords[] = {"Radio",   "FM",   "Jazz",  "Rock", "Classic", "Hits",
                              "News",    "Talk", "Sound", "Wave", "City",    "Metro",
                              "Sun",     "Star", "Blue",  "Gold", "Dance",   "Chill",
                              "Country", "Soul", "Beat",  "Live", "Nova",    "Pulse"};
const char* const kGenres[] = {"pop",       "rock",  "jazz",    "news",
                               "classical", "dance", "country", "talk"};
const char* const kCities[] = {"Berlin", "Paris", "Madrid", "Seoul",
                               "Moscow", "Lima",  "Oslo",   "Rome"};

// A snapshot of generated stations with places, made once per process.
std::shared_ptr<catalog::Catalog> Generated() {
  static std::shared_ptr<catalog::Catalog> cat = [] {
    std::mt19937 rng(7);
    std::vector<catalog::Station> v;
    v.reserve(kStations);
    for (int i = 0; i < kStations; ++i) {
      catalog::Station s;
      s.ID = "st_" + std::to_string(100000 + i);
      s.Name = std::string(kWords[rng() % 24]) + " " + kWords[rng() % 24] + " " +
               std::to_string(i % 977);
      s.Genre = kGenres[rng() % 8];
      s.City = kCities[rng() % 8];
      s.StreamURL = "https://s.example/" + s.ID;
      s.Popularity = (rng() % 1000) / 1000.0;
      v.push_back(std::move(s));
    }
    auto path = std::filesystem::temp_directory_path() /
                ("sonavel-search-bench-" + std::to_string(::getpid()) + ".db");
    if (!catalog::buildSnapshot(path.string(), v, {"2026-03-01.1"})) std::abort();
    auto db = base::sqlite::Database::Open(path.string());
    std::string sql = "BEGIN;";
    for (int i = 0; i < kStations; i += 2) {
      sql += "INSERT INTO station_location VALUES('st_" + std::to_string(100000 + i) + "', 0, " +
             std::to_string((i % 180) - 89.5) + ", " + std::to_string((i % 360) - 179.5) + ");";
    }
    sql += "COMMIT;";
    if (!db || !db->Exec(sql)) std::abort();
    static const std::string kept = path.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(kept, ec);
    });
    return catalog::Catalog::Open(path.string()).value();
  }();
  return cat;
}

void BM_Search(benchmark::State& state, const char* text) {
  auto index = New(Generated()->Handle(), DefaultConfig());
  for (auto _ : state) {
    auto hits = index->Search(base::Context::Background(), {.Text = text, .Limit = 30});
    if (!hits) state.SkipWithError(hits.error().Text().c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK_CAPTURE(BM_Search, one_word, "jazz")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_words, "classic hits")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, prefix, "ch")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, city_only, "oslo")->Unit(benchmark::kMillisecond);

void BM_Nearby(benchmark::State& state) {
  auto index = New(Generated()->Handle(), DefaultConfig());
  double lat = 0;
  for (auto _ : state) {
    lat = lat > 80 ? 0 : lat + 1;  // a new point each time: no cache hits
    auto hits =
        index->Search(base::Context::Background(), {.Text = "#nearby", .Near = Point{lat, 10}});
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Nearby)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::search
