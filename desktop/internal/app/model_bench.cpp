// The per-frame Model with 10,000 stations and 1,000 favorites. A frame has
// about 16 ms; building the Model once per frame per window must stay far
// below that. The steady state shares every list, so it does not grow with
// the number of stations; a frame after an invalidation rebuilds the
// favorites, the history and the identifier index.
#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/idle_player.h"
#include "contracts/flakeid/flakeid.h"

namespace sonavel::app {
namespace {

class Library final : public app::Library {
 public:
  base::Result<void> AddSearch(std::string_view) override { return base::Ok(); }
  base::Result<library::Preview> ApplyImport(const library::ImportPlan&) override {
    return library::Preview{};
  }
  base::Result<void> DeleteSetting(std::string_view) override { return base::Ok(); }
  base::Result<std::string> Export(const library::ExportOptions&) override { return std::string(); }
  std::vector<std::string> Favorites() override { return favorites; }
  std::vector<std::string> History() override { return history; }
  base::Result<void> MoveFavorite(std::string_view, int64_t) override { return base::Ok(); }
  library::Preview PreviewImport(const library::ImportPlan&) override { return {}; }
  base::Result<void> SetSetting(std::string_view, std::string_view) override { return base::Ok(); }
  std::optional<std::string> Setting(std::string_view) override { return std::nullopt; }
  base::Result<bool> ToggleFavorite(std::string_view) override { return true; }
  std::vector<std::string> favorites, history;
};

struct Fixture {
  Fixture() {
    std::vector<catalog::Station> stations;
    for (int i = 0; i < 10000; ++i) {
      catalog::Station s;
      s.ID = contracts::flakeid::Format("st", (int64_t{1} << 40) + i);
      s.Name = "Station " + std::to_string(i);
      s.Genre = "jazz";
      s.GenreIDs = {"jazz", "smooth-jazz"};
      s.Languages = {"en"};
      s.StreamURL = "https://radio.example/" + std::to_string(i);
      stations.push_back(std::move(s));
      if (i % 10 == 0) lib->favorites.push_back(stations.back().ID);
    }
    for (int i = 0; i < 15; ++i) lib->history.push_back("query " + std::to_string(i));
    player->snap.State = playback::State::kPlaying;
    player->snap.StationID = stations[5000].ID;
    app = App::New(std::move(stations), player);
    app->SetLibrary(lib);
  }
  std::shared_ptr<IdlePlayer> player = std::make_shared<IdlePlayer>();
  std::shared_ptr<Library> lib = std::make_shared<Library>();
  std::unique_ptr<App> app;
};

void BM_ModelPerFrame(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    Model m = f.app->Model();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ModelPerFrame);

void BM_ModelAfterLibraryChange(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.app->LibraryChanged();
    Model m = f.app->Model();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ModelAfterLibraryChange)->Unit(benchmark::kMicrosecond);

void BM_ModelAfterStationAdded(benchmark::State& state) {
  Fixture f;
  catalog::Station custom;
  custom.ID = contracts::flakeid::Format("cs", int64_t{1} << 40);
  custom.Name = "Mine";
  for (auto _ : state) {
    f.app->AddStation(custom);
    Model m = f.app->Model();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ModelAfterStationAdded)->Unit(benchmark::kMicrosecond);

// A new custom station each time: the list grows by one entry, which an
// append with spare room costs, not a copy of the 10,000 others.
void BM_ModelAfterNewStation(benchmark::State& state) {
  Fixture f;
  int64_t n = 0;
  for (auto _ : state) {
    catalog::Station custom;
    custom.ID = contracts::flakeid::Format("cs", (int64_t{1} << 40) + ++n);
    custom.Name = "Mine";
    f.app->AddStation(std::move(custom));
    Model m = f.app->Model();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ModelAfterNewStation)->Unit(benchmark::kMicrosecond);

void BM_IsFavorite(benchmark::State& state) {
  Fixture f;
  Model m = f.app->Model();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.IsFavorite(m.Stations[i++ % m.Stations.size()].ID));
  }
}
BENCHMARK(BM_IsFavorite);

}  // namespace
}  // namespace sonavel::app
