// Composition cost at a large catalogue: 5,000 candidate stations, 2,000
// shows, 4,000 episodes and 90 days of listening (six stations, one genre
// listen every third day and one episode per day).
#include <benchmark/benchmark.h>

#include "contracts/discover/compose.h"
#include "contracts/discover/fixture_internal.h"

namespace sonavel::contracts::discover {
namespace {

constexpr const char* kDay = "2024-05-01";

void BM_BuildProfile90Days(benchmark::State& state) {
  const Signals s = fixture::MakeSignals(kDay, 90, 5000, 2000);
  for (auto _ : state) benchmark::DoNotOptimize(BuildProfile(kDay, "device", s));
}
BENCHMARK(BM_BuildProfile90Days);

void BM_ComposeFeed(benchmark::State& state, bool personal) {
  ComposeInput in;
  in.Candidates = fixture::Make(5000, 2000, 4000);
  in.Profile.Day = kDay;
  if (personal)
    in.Profile = *BuildProfile(kDay, "device", fixture::MakeSignals(kDay, 90, 5000, 2000));
  in.DaySeed = Seed("bench", kDay, 1);
  in.PageSize = 8;
  in.Locale = "en";
  in.Country = "DE";
  in.Lang = "de";
  std::vector<ShownDay> history;
  for (int age = 1; age <= 7; ++age) {
    ShownDay d{.Day = dayString(*dayNumber(kDay) - age)};
    for (int i = 0; i < 100; ++i) d.Items.push_back("station:st_" + std::to_string(i * 7 + age));
    history.push_back(std::move(d));
  }
  for (auto _ : state) benchmark::DoNotOptimize(ComposeFeed(history, in));
}
BENCHMARK_CAPTURE(BM_ComposeFeed, personal, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ComposeFeed, coldStart, false)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::contracts::discover
