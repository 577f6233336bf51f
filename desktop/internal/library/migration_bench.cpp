// Migration step 13 (custom stations, presets and saved tracks get Flake
// identifiers) on a version-12 library with 6,000 custom stations and 50,000
// listening rows that name them: the rewrite of references is one pass per
// table, not one per station.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "library/store.h"
#include "library/testutil.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

namespace tu = testutil;

std::vector<MigrationStep> StepsUpTo(int version) {
  std::vector<MigrationStep> out;
  for (const MigrationStep& s : Steps()) {
    if (s.version <= version) out.push_back(s);
  }
  return out;
}

// A version-12 file with `customs` custom stations under old identifiers, a
// favorite of each tenth, and `rows` listening rows spread over them.
void MakeV12(const std::filesystem::path& path, int customs, int rows, base::Clock& clock) {
  Opened o = OpenWith(path, StepsUpTo(12), tu::Options(clock));
  if (o.err) std::abort();
  o.store.reset();
  std::string sql = "BEGIN;";
  for (int i = 0; i < customs; ++i) {
    sql += fmt::format(
        "INSERT INTO custom_station(id, name, input_url, created_at, modified_at) VALUES "
        "('custom:{0}', 'S{0}', 'https://s.example/{0}', '2024-01-01T00:00:00Z', "
        "'2024-01-01T00:00:00Z');",
        i);
    if (i % 10 == 0) {
      sql += fmt::format(
          "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at) VALUES "
          "('fav:custom:{0}', 'custom:{0}', 'k{0:06}', '2024-01-01T00:00:00Z', "
          "'2024-01-01T00:00:00Z');",
          i);
    }
  }
  for (int r = 0; r < rows; ++r) {
    sql += fmt::format("INSERT INTO usage_station(day, station_id) VALUES ('d{}', 'custom:{}');",
                       r / customs, r % customs);
  }
  tu::RawExec(path, sql + "COMMIT;");
}

void BM_StationIDMigration(benchmark::State& state) {
  const int customs = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  sonavel::testing::TempDir dir;
  base::FakeClock clock{tu::StartTime()};
  MakeV12(dir / "v12.db", customs, rows, clock);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto path = dir / fmt::format("run{}.db", ++round);
    std::filesystem::copy_file(dir / "v12.db", path);
    state.ResumeTiming();
    Opened o = OpenWith(path, Steps(), tu::Options(clock));
    if (o.err) state.SkipWithError(o.err.Text().c_str());
    state.PauseTiming();
    o.store.reset();
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + ".bak-v12");
    state.ResumeTiming();
  }
}
// The whole migration from version 12 (backup included), at the sizes that
// took 2.9 s and 41 s with a rewrite per station.
BENCHMARK(BM_StationIDMigration)
    ->Args({1500, 20000})
    ->Args({6000, 50000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::library
