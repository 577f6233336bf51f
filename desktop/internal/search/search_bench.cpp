// Search latency over a generated catalog of 50,000 stations, half of them
// with a place. BM_QueryKind reports the median and 99th percentile per
// query of each kind; the goal is under 10 ms for every kind.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "catalog/reader.h"
#include "catalog/seed.h"
#include "search/search.h"

namespace sonavel::search {
namespace {

// Generated() builds one snapshot file on first use and hands the same open catalog to every
// benchmark. Each benchmark run wraps it in a new index, so the rows and sizes an index keeps
// start empty while the data stays the same. BM_Search and BM_Nearby leave the timing to the
// benchmark library; BM_QueryKind also times each search itself, because percentiles need the
// single samples. Its range argument picks an entry of Kinds(), so the order there and the
// registered range must agree.
constexpr int kStations = 50000;

// The draws below use the literal counts 24 and 8 for these tables; after removing an entry, an
// unchanged modulus would read past the array.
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
      // Station 200 lies at latitude 20 - 89.5 = -69.5 and longitude 200 - 179.5 = 20.5. The
      // pattern repeats every 360 stations, so 25,000 places share 180 points and many distances
      // tie.
      sql += "INSERT INTO station_location VALUES('st_" + std::to_string(100000 + i) + "', 0, " +
             std::to_string((i % 180) - 89.5) + ", " + std::to_string((i % 360) - 179.5) + ");";
    }
    sql += "COMMIT;";
    if (!db || !db->Exec(sql)) std::abort();
    // A static, since a lambda that captures cannot be passed to atexit. It is built before the
    // handler is registered and cat after, so at exit cat goes first, then the file, then this
    // string.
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
// No generated name holds a city, so the name pass comes back empty and the all-columns pass runs
// too.
BENCHMARK_CAPTURE(BM_Search, city_only, "oslo")->Unit(benchmark::kMillisecond);

void BM_Nearby(benchmark::State& state) {
  auto index = New(Generated()->Handle(), DefaultConfig());
  double lat = 0;
  for (auto _ : state) {
    // Latitude climbs to 81 and restarts at 0; with one cached answer, coming back to a point 82
    // searches later still misses.
    lat = lat > 80 ? 0 : lat + 1;  // a new point each time: no cache hits
    auto hits =
        index->Search(base::Context::Background(), {.Text = "#nearby", .Near = Point{lat, 10}});
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Nearby)->Unit(benchmark::kMillisecond);

// Latency per query of each kind, as a user meets it: every iteration asks
// a different question of that kind (the nearby cache never answers), and
// the counters give the median and the 99th percentile in milliseconds.
struct Kind {
  const char* name;
  std::vector<Query> queries;
};

std::vector<Kind> Kinds() {
  std::vector<Kind> out;
  Kind exact{"exact_name", {}}, common{"common_word", {}}, prefix{"prefix", {}},
      two{"two_words", {}}, city{"city", {}}, near{"nearby", {}}, nearTerm{"nearby_word", {}};
  std::mt19937 rng(11);
  for (int i = 0; i < 64; ++i) {
    // The generator's names: two words and a number.
    exact.queries.push_back({.Text = std::string(kWords[rng() % 24]) + " " + kWords[rng() % 24] +
                                     " " + std::to_string(rng() % 977)});
    common.queries.push_back({.Text = kWords[i % 24]});
    std::string w = kWords[rng() % 24];
    // Two characters is the shortest term that still gets a "*": "Chill" is asked as "Ch"*.
    prefix.queries.push_back({.Text = w.substr(0, 2)});
    two.queries.push_back({.Text = std::string(kWords[rng() % 24]) + " " + kWords[rng() % 24]});
    city.queries.push_back({.Text = kCities[i % 8]});
    // Latitude stays within -80..79 and longitude within -170..169, so the point is always valid.
    // Both nearby kinds share it and differ only by the term.
    Point p{static_cast<double>(rng() % 160) - 80, static_cast<double>(rng() % 340) - 170};
    near.queries.push_back({.Text = "#nearby", .Near = p});
    nearTerm.queries.push_back({.Text = std::string("#nearby ") + kGenres[i % 8], .Near = p});
  }
  // Pointers, because a braced list of Kind values would hold const copies that cannot be moved
  // from.
  for (Kind* k : {&exact, &common, &prefix, &two, &city, &near, &nearTerm}) {
    out.push_back(std::move(*k));
  }
  return out;
}

void BM_QueryKind(benchmark::State& state) {
  static const std::vector<Kind> kinds = Kinds();
  const Kind& kind = kinds[static_cast<size_t>(state.range(0))];
  state.SetLabel(kind.name);
  auto index = New(Generated()->Handle(), DefaultConfig());
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const Query& q = kind.queries[i++ % kind.queries.size()];
    auto start = std::chrono::steady_clock::now();
    auto hits = index->Search(base::Context::Background(), q);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!hits) state.SkipWithError(hits.error().Text().c_str());
    benchmark::DoNotOptimize(hits);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) {
    // With 400 samples p99 reads index 396, so the three slowest, such as a first search that
    // fills the index, do not set it.
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}
// The fixed count gives every kind the same number of samples: its 64 queries run six times, the
// first 16 once more.
BENCHMARK(BM_QueryKind)->DenseRange(0, 6)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::search
