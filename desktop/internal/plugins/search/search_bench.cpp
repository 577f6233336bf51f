// The panel's search (scope 0) over 50,000 generated stations against the
// bare full-text index on the same queries, in the same run. The plugin's
// identifier index is built before timing; each call is timed alone, and
// the counters give both 99th percentiles and the 99th percentile of what
// the plugin adds around its own call of the same index.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "catalog/reader.h"
#include "catalog/seed.h"
#include "plugins/search/search.h"
#include "search/search.h"

namespace sonavel::plugins::search {
namespace {

// With this many stations, identifiers run from st_200000 to st_249999: unique and of one length.
constexpr int kStations = 50000;

// The generator draws from this table with a literal 24 and from kGenres with a literal 8. Change
// the number along with the table: a shorter table would be read past its end, and added entries
// would not be drawn.
const char* const kWords[] = {"Radio",   "FM",   "Jazz",  "Rock", "Classic", "Hits",
                              "News",    "Talk", "Sound", "Wave", "City",    "Metro",
                              "Sun",     "Star", "Blue",  "Gold", "Dance",   "Chill",
                              "Country", "Soul", "Beat",  "Live", "Nova",    "Pulse"};
const char* const kGenres[] = {"pop",       "rock",  "jazz",    "news",
                               "classical", "dance", "country", "talk"};
// The loop takes these six in turn, so 600 iterations time each query 100 times.
const char* const kQueries[] = {"jazz", "classic hits", "radio 12", "rock fm", "soul", "ch"};

struct Fixture {
  std::shared_ptr<const std::vector<cat::Station>> stations;
  std::shared_ptr<catalog::Catalog> catalog;
};

// Built on the first call and kept until exit, so the expensive generation stays outside the timed
// loop. The fixed seed repeats the same draws on each run of a build, which keeps runs comparable.
const Fixture& Generated() {
  static const Fixture f = [] {
    std::mt19937 rng(11);
    std::vector<cat::Station> v;
    v.reserve(kStations);
    for (int i = 0; i < kStations; ++i) {
      cat::Station s;
      s.ID = "st_" + std::to_string(200000 + i);
      // The number repeats every 991 stations: stations 0, 991 and 1982 end in 0, so a query such
      // as "radio 12" has about 50 stations carrying its exact number.
      s.Name = std::string(kWords[rng() % 24]) + " " + kWords[rng() % 24] + " " +
               std::to_string(i % 991);
      s.Genre = kGenres[rng() % 8];
      s.GenreIDs = {s.Genre};
      s.StreamURL = "https://s.example/" + s.ID;
      s.Popularity = (rng() % 1000) / 1000.0;
      v.push_back(std::move(s));
    }
    // The process number in the name keeps benchmarks running at the same time from sharing one
    // database.
    auto path = std::filesystem::temp_directory_path() /
                ("sonavel-search-plugin-bench-" + std::to_string(::getpid()) + ".db");
    // The snapshot is written before v is moved into the fixture, so the database and the plugin's
    // list hold the same stations and the index's identifiers resolve.
    if (!catalog::buildSnapshot(path.string(), v, {"2026-03-01.1"})) std::abort();
    // atexit takes a plain function, so the lambda cannot capture the path and reads this static
    // instead. It is constructed before the handler is registered and therefore outlives it; the
    // fixture is completed later and so gives up its catalog before the file is removed.
    static const std::string kept = path.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(kept, ec);
    });
    auto cat = catalog::Catalog::Open(path.string());
    if (!cat) std::abort();
    return Fixture{std::make_shared<const std::vector<cat::Station>>(std::move(v)), *cat};
  }();
  return f;
}

// Adapts the full-text index to the plugin's port and times the inner call, so that the plugin's
// own share can be separated.
class IndexOver final : public Index {
 public:
  explicit IndexOver(std::shared_ptr<::sonavel::search::Index> ix) : ix_(std::move(ix)) {}
  base::Result<std::vector<IndexHit>> Search(const base::Context& ctx,
                                             const IndexQuery& q) override {
    auto t0 = std::chrono::steady_clock::now();
    auto found = ix_->Search(ctx, {.Text = q.Text, .Limit = q.Limit});
    // Taken before the error check and before the hits are converted, so the conversion below
    // counts as time the plugin adds.
    inner =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    SONAVEL_ASSIGN_OR_RETURN(auto hits, std::move(found));
    std::vector<IndexHit> out;
    out.reserve(hits.size());
    for (auto& h : hits) out.push_back({std::move(h.StationID), h.Score, h.DistanceKM, h.Custom});
    return out;
  }

 private:
  std::shared_ptr<::sonavel::search::Index> ix_;

 public:
  // Overwritten by each search, so it has to be read before the next one.
  double inner = 0;  // milliseconds of the last index call
};

// Hands out the same list pointer on every call. A fresh list would make the plugin rebuild its
// identifier index inside the timed calls.
class ListSource final : public Source {
 public:
  explicit ListSource(std::shared_ptr<const std::vector<cat::Station>> s) : s_(std::move(s)) {}
  std::vector<std::string> Favorites() override { return {}; }
  std::shared_ptr<const std::vector<cat::Station>> Stations() override { return s_; }
  std::shared_ptr<const TakenDownMap> TakenDown() override { return down_; }

 private:
  std::shared_ptr<const std::vector<cat::Station>> s_;
  std::shared_ptr<const TakenDownMap> down_ = std::make_shared<const TakenDownMap>();
};

// Sorts its own copy, leaving the caller's samples in order. With 600 samples the index is 600 *
// 99 / 100 = 594, leaving five larger samples above it; no samples give 0.
double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Both sides use the same index object, query and limit within one iteration. The framework's own
// time spans both searches, so the figures to compare are the counters, taken from separate clock
// readings.
void BM_SearchVersusBareIndex(benchmark::State& state) {
  const Fixture& f = Generated();
  auto bare = ::sonavel::search::New(f.catalog->Handle(), ::sonavel::search::DefaultConfig());
  auto index = std::make_shared<IndexOver>(bare);
  Plugin plugin(index, std::make_shared<ListSource>(f.stations), nullptr);
  const base::Context ctx = base::Context::Background();
  // Builds the identifier index and the folded genre names.
  if (!plugin.Search(ctx, {.Text = "warm up", .Lang = "en"})) std::abort();
  std::vector<double> bareMs, pluginMs, addedMs;
  size_t i = 0;
  for (auto _ : state) {
    const char* q = kQueries[i++ % std::size(kQueries)];
    auto t0 = std::chrono::steady_clock::now();
    auto b = bare->Search(ctx, {.Text = q, .Limit = 50});
    auto t1 = std::chrono::steady_clock::now();
    auto p = plugin.Search(ctx, {.Text = q, .Lang = "en", .Scope = ScopeAll, .Limit = 50});
    auto t2 = std::chrono::steady_clock::now();
    if (!b || !p) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(p);
    bareMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    pluginMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // What the plugin adds around its own index call on the same query.
    addedMs.push_back(pluginMs.back() - index->inner);
  }
  double pb = P99(bareMs), pp = P99(pluginMs);
  state.counters["bare_p99_ms"] = pb;
  state.counters["plugin_p99_ms"] = pp;
  // The percentile of the per-call differences, which need not equal pp - pb, since those two may
  // come from different queries.
  state.counters["added_p99_ms"] = P99(addedMs);
  state.counters["ratio"] = pb > 0 ? pp / pb : 0;
}
BENCHMARK(BM_SearchVersusBareIndex)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace
}  // namespace sonavel::plugins::search
