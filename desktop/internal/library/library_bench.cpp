// Favorites with 10,000 entries: listing, appending and moving (each reads
// only the neighbours of a place through the order indexes), and importing
// a 10,000-favorite document.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>

#include <fmt/format.h>

#include "base/clock.h"
#include "library/orderkeys.h"
#include "library/testutil.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

namespace tu = testutil;
constexpr int kFavorites = 10000;

// Members are destroyed in reverse order, so the store closes before its directory and its clock
// go away. Keep it declared last.
struct Fixture {
  base::FakeClock clock{tu::StartTime()};
  sonavel::testing::TempDir dir;
  std::unique_ptr<Store> store;

  // The favorites st_1 … st_n, evenly keyed as after a respread, written in
  // one transaction (one append at a time would take minutes).
  explicit Fixture(int favorites) {
    store = Open(dir / "lib.db", tu::Options(clock)).store;
    if (!store) std::abort();
    // One key per favorite in list order, so keys[i] belongs to st_{i+1}.
    std::vector<std::string> keys = spreadKeys(static_cast<size_t>(favorites));
    std::string sql =
        "BEGIN; INSERT INTO favorite(id, station_id, position_key, created_at, modified_at, "
        "revision, snapshot_json) VALUES ";
    // All rows go into one INSERT. The first has no comma before it: i = 0 gives ('fav:st_1',
    // 'st_1', …) and i = 1 gives ,('fav:st_2', 'st_2', …).
    for (int i = 0; i < favorites; ++i) {
      sql += fmt::format(
          "{}('fav:st_{}', 'st_{}', '{}', '{}', '{}', 1, '{{\"name\":\"Station\"}}')",
          i == 0 ? "" : ",", i + 1, i + 1, keys[static_cast<size_t>(i)], kStamp, kStamp);
    }
    sql += "; COMMIT;";
    tu::StoreExec(*store, sql);
    // Stops the run if the rows did not all arrive, since timings over a shorter list would mean
    // nothing.
    if (store->Favorites().size() != static_cast<size_t>(favorites)) std::abort();
  }
  static constexpr std::string_view kStamp = "2025-03-01T10:34:56Z";
};

void BM_FavoriteOrder(benchmark::State& state) {
  Fixture f(kFavorites);
  // DoNotOptimize keeps the unused result, and with it the read, from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(f.store->FavoriteOrder());
}
BENCHMARK(BM_FavoriteOrder)->Unit(benchmark::kMillisecond);

void BM_FavoriteRecords(benchmark::State& state) {
  Fixture f(kFavorites);
  for (auto _ : state) benchmark::DoNotOptimize(f.store->FavoriteRecords());
}
BENCHMARK(BM_FavoriteRecords)->Unit(benchmark::kMillisecond);

void BM_AppendToTenThousand(benchmark::State& state) {
  Fixture f(kFavorites);
  // Counts on from the last existing station, so the first append is st_10001. Adding a station
  // that is already a favorite also succeeds, so a repeated ID would be timed as an append without
  // being one. The list grows by one with each iteration.
  int n = kFavorites;
  for (auto _ : state) {
    if (!f.store->AddFavorite("st_" + std::to_string(++n), {})) state.SkipWithError("add");
  }
}
BENCHMARK(BM_AppendToTenThousand)->Unit(benchmark::kMillisecond);

void BM_MoveAmongTenThousand(benchmark::State& state) {
  Fixture f(kFavorites);
  // The fixed seed gives the same sequence of moves in each run, which keeps timings comparable.
  std::mt19937 rng(7);
  for (auto _ : state) {
    // The remainder is 0 to 9999, and adding one turns it into an existing station, st_1 to
    // st_10000.
    auto id = "st_" + std::to_string(rng() % kFavorites + 1);
    auto before = "st_" + std::to_string(rng() % kFavorites + 1);
    if (!f.store->MoveFavoriteBefore(id, before)) state.SkipWithError("move");
  }
}
BENCHMARK(BM_MoveAmongTenThousand)->Unit(benchmark::kMillisecond);

// The move by position among the station favorites (the panel's drag).
void BM_MoveToIndexAmongTenThousand(benchmark::State& state) {
  Fixture f(kFavorites);
  std::mt19937 rng(7);
  for (auto _ : state) {
    auto id = "st_" + std::to_string(rng() % kFavorites + 1);
    // The place counts from zero, 0 to 9999, so it takes the bare remainder while the station
    // number needs the added one.
    if (!f.store->MoveFavorite(id, rng() % kFavorites)) state.SkipWithError("move");
  }
}
BENCHMARK(BM_MoveToIndexAmongTenThousand)->Unit(benchmark::kMillisecond);

void BM_ImportTenThousandFavorites(benchmark::State& state) {
  Fixture source(kFavorites);
  // Exported once before the loop, so the timing covers reading the document and not writing it.
  auto bytes = source.store->Export({.AppVersion = "1.0.0"});
  if (!bytes) std::abort();
  int round = 0;
  for (auto _ : state) {
    // Opening a new library is kept out of the timing. Each round has its own file name, t1.db,
    // t2.db and so on, because a reused file would already hold the favorites of the round before.
    state.PauseTiming();
    base::FakeClock clock{tu::StartTime()};
    auto target = Open(source.dir / fmt::format("t{}.db", ++round), tu::Options(clock));
    state.ResumeTiming();
    // Parsing and applying are timed together. The target is closed at the end of the iteration,
    // while the clock is running.
    auto plan = ParseImport(*bytes);
    if (!plan || !target.store->ApplyImport(*plan)) state.SkipWithError("import");
  }
}
BENCHMARK(BM_ImportTenThousandFavorites)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::library
