// Values of the popular plugin runs on every data snapshot, on the UI thread.
#include <benchmark/benchmark.h>

#include "plugins/discover/discover.h"
#include "plugins/discover/fakes_test.h"
#include "plugins/discover/logic/select_cases.h"

namespace sonavel::plugins::discover {
namespace {

void BM_PopularValues(benchmark::State& state) {
  fakes::ListQuery query;
  fakes::KnownStations stations;
  auto aliases = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (int i = 1; i <= 1000; ++i) stations.known.insert(logic::CatalogID(i));
  for (int i = 0; i < 100; ++i) (*aliases)[logic::CatalogID(2000 + i)] = logic::CatalogID(i + 1);
  stations.aliases = aliases;
  // Twenty rows, half of them former IDs.
  for (int i = 0; i < 20; ++i) {
    query.rows.push_back(
        {i % 2 ? logic::CatalogID(2000 + i) : logic::CatalogID(500 + i), 1 + i / 5});
  }
  fakes::MapSettings settings;
  settings.values = {{"popular.country", "DE"}, {"popular.language", "de"}};
  Plugin p({.Query = &query, .Settings = &settings, .Stations = &stations});
  if (!p.Start(base::Context::Background())) std::abort();
  p.Wait();
  if (p.Snapshot().Stations.size() != 10) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(p.Values());
}
BENCHMARK(BM_PopularValues);

}  // namespace
}  // namespace sonavel::plugins::discover
