// The tray menu's steady rebuild: every second while something changes the
// shell builds the whole menu from a fresh model and compares its signature
// with the installed one; with nothing changed that is all it does. The
// model holds 1,000 stations and 12 favourites, one of them playing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/model.h"
#include "shell/tray/tray_menu.h"

namespace sonavel::shell {
namespace {

class noActions final : public menuActions {
 public:
  void Quit() override {}
  void Select(const std::string&) override {}
  void SetSleepTimer(base::Duration) override {}
  void SetVolume(double) override {}
  void Show() override {}
  void SkipToLive() override {}
  void Toggle() override {}
  void ToggleMute() override {}
};

app::Model seedModel() {
  app::Model m;
  std::vector<catalog::Station> stations;
  std::vector<std::string> favs;
  for (int i = 0; i < 1000; ++i) {
    catalog::Station s;
    s.ID = "st_" + std::to_string(i);
    s.Name = "Station number " + std::to_string(i);
    s.Genre = "jazz";
    stations.push_back(s);
    if (i % 83 == 0) favs.push_back(s.ID);
  }
  m.Current = stations[83];
  m.Stations = app::SharedList<catalog::Station>(std::move(stations));
  m.Favorites = app::SharedList<std::string>(std::move(favs));
  m.Playback.StationID = "st_83";
  m.Playback.State = playback::State::kPlaying;
  m.Playback.Title = "Artist - Title";
  m.Playback.Gen = 4;
  return m;
}

void BM_TrayRebuildUnchanged(benchmark::State& state) {
  noActions actions;
  const app::Model model = seedModel();
  const menuLabels labels = menuLabelsFor("en");
  const std::string installed = menuSignature(buildMenu(actions, {}, {model, labels}));
  int64_t kept = 0;
  for (auto _ : state) {
    // A fresh model copy each time, as the shell reads one.
    app::Model m = model;
    std::vector<menuEntry> entries = buildMenu(actions, {}, {std::move(m), labels});
    kept += menuSignature(entries) == installed ? 1 : 0;
  }
  benchmark::DoNotOptimize(kept);
  state.counters["goal_us"] = 100;
}
BENCHMARK(BM_TrayRebuildUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonavel::shell
