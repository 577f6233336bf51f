// The cost of the main panel: one frame built, laid out and painted at
// 360 × 620 over the 1,000-station seed list (the goal: under 4 ms at 1×
// and 8 ms at 2×) for My with 1,000 favourites scrolled a page a frame, the
// results of a two-letter query, the home cloud scrolled, and a drag held
// at the bottom edge; My scrolled and the drag again with 10,000 and
// 100,000 favourites, whose frames should cost what is in view (ratio1k:
// the frame against the same scenario's at 1,000, goal at most 1.2); and a keystroke of a
// ten-letter query (the filter alone and the whole frame) over 1,000 and 50,000 stations (under 0.5
// ms and 8 ms). Every frame's model goes through the shell's enrichment as
// in the program, so My shows the favourites' display names (a tenth of
// them renamed) and the frame pays for handing them over. And My scrolled
// with 1,000 station favourites and 1,000 or 20,000 local-file ones in the
// common order, handed over by the shell's local music, whose frames should
// cost what is in view too (ratio1k against 1,000 local files).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/testkit/harness.h"
#include "library/errors.h"
#include "shell/content/enrich.h"
#include "shell/content/favorites.h"
#include "shell/content/local_music.h"
#include "shell/content/store_caps.h"
#include "ui/panel.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;
using testsupport::FakeCommands;
using testsupport::SeedStations;

// The seed list, repeated with fresh identifiers up to n stations.
std::vector<catalog::Station> Stations(size_t n) {
  const std::vector<catalog::Station>& seed = SeedStations();
  std::vector<catalog::Station> out;
  out.reserve(n);
  for (size_t i = 0; out.size() < n; ++i) {
    catalog::Station s = seed[i % seed.size()];
    if (i >= seed.size()) {
      s.ID += "_" + std::to_string(i / seed.size());
      s.Name += " " + std::to_string(i / seed.size());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The library store as the enrichment reads it: display names only, a
// tenth of the favourites renamed by the user.
class namesStore final : public shell::Store, public shell::favoriteStore {
 public:
  base::Result<void> SetSetting(std::string_view, std::string_view) override { return {}; }
  std::map<std::string, std::string> Settings() override { return {}; }
  std::vector<library::EQPreset> EQPresets() override { return {}; }
  std::unordered_map<std::string, std::string> GivenNames() override { return given; }
  base::Result<library::Favorite> RemoveFavorite(std::string_view) override {
    return library::ErrNotFavorite;
  }
  base::Result<void> RenameFavorite(std::string_view, std::string_view) override {
    return library::ErrNotFavorite;
  }
  base::Result<void> RestoreFavorite(const library::Favorite&) override { return {}; }
  std::unordered_map<std::string, std::string> given;
};

// The local-file favourites and the common order as the local music reads
// them from the library: the station favourites first, then the files.
class localStore final : public shell::Store,
                         public shell::localFavStore,
                         public shell::favoriteOrderStore {
 public:
  base::Result<void> SetSetting(std::string_view, std::string_view) override { return {}; }
  std::map<std::string, std::string> Settings() override { return {}; }
  std::vector<library::EQPreset> EQPresets() override { return {}; }
  base::Result<std::string> AddLocalFavorite(const library::LocalFavorite&) override {
    return std::string();
  }
  std::vector<library::LocalFavorite> LocalFavorites() override { return locals; }
  base::Result<void> RemoveLocalFavorite(std::string_view) override { return {}; }
  std::vector<std::string> FavoriteOrder() override { return order; }
  base::Result<void> MoveFavoriteBefore(std::string_view, std::string_view) override { return {}; }
  std::vector<library::LocalFavorite> locals;
  std::vector<std::string> order;
};

enum Scenario : int { kMyScrolled = 0, kResults = 1, kCloudScrolled = 2, kDragEdge = 3 };

struct Rig {
  FakeCommands cmd;
  testkit::Harness h;
  app::Model model;
  std::shared_ptr<namesStore> names = std::make_shared<namesStore>();
  std::shared_ptr<shell::favorites> fav =
      std::make_shared<shell::favorites>(shell::favoritesEnv{.store = names});
  std::shared_ptr<shell::localMusic> local;  // null: no local files
  shell::modelEnrich enrich;
  // The App's model of the frame, enriched as the shell hands it over.
  Panel panel{[this] {
                app::Model m = model;
                enrich.enrich(m);
                return m;
              },
              &cmd};
  explicit Rig(float scale, std::shared_ptr<shell::localMusic> lm = nullptr)
      : h({.size = {360, 620}, .scale = scale}),
        local(std::move(lm)),
        enrich(fav, nullptr, local, nullptr) {
    panel.Podcasts = [] { return false; };
    panel.SourceCategories = [] { return false; };
    panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  }
  void Frame() {
    h.Advance(milliseconds(16));
    h.Build([this](tk::Ctx& c) { panel.View(c); });
    benchmark::DoNotOptimize(h.Render());
  }
};

// The rig of a scenario with `n` favourites (at least 1,000 stations).
void SetUp(Rig& r, int scenario, size_t n, std::vector<catalog::Station>& all) {
  all = Stations(std::max<size_t>(1000, n));
  r.model.Stations = app::SharedList<catalog::Station>(all);
  std::vector<std::string> favs;
  if (scenario == kMyScrolled || scenario == kDragEdge) {
    for (size_t i = 0; i < n; ++i) {
      favs.push_back(all[i].ID);
      if (std::hash<std::string_view>{}(all[i].ID) % 10 == 0) {
        r.names->given[all[i].ID] = "My " + all[i].Name;
      }
    }
  }
  r.model.Favorites = app::SharedList<std::string>(favs);
  r.model.Current = all[3];
  r.model.Playback.State = playback::State::kPlaying;
  if (scenario == kResults) r.panel.query = "ra";
  if (scenario == kCloudScrolled) {
    r.model.Current.reset();
    r.model.Playback = {};
    r.model.Favorites = {};
    r.panel.tabInit = true;
    r.panel.Welcome = {};
    for (const catalog::GenreGroup& g : catalog::GenreGroups())
      r.panel.genreCollapsed[g.ID] = false;
  }
  for (int i = 0; i < 3; ++i) r.Frame();  // caches filled, anchors measured
  if (scenario == kDragEdge) {
    framework::Rect row = r.h.Find("row:" + all[4].ID).Bounds();
    framework::Point at{row.x + row.w / 2, row.y + row.h / 2};
    r.h.PointerDown(at);
    r.h.MoveTo({at.x, 610});
  }
}

// One frame of a scenario after its input of that frame.
void Step(Rig& r, int scenario, float& step) {
  switch (scenario) {
    case kMyScrolled:
      step += 620;
      r.panel.scroll.offset.y = std::fmod(step, std::max(1.0f, r.panel.scroll.max.y));
      break;
    case kCloudScrolled:
      step += 97;
      r.panel.scroll.offset.y = std::fmod(step, std::max(1.0f, r.panel.scroll.max.y));
      break;
    case kDragEdge:
      // The pointer held in the bottom zone: a move of one pixel keeps
      // the drag's frames coming as a still pointer's requests would.
      r.h.Inject(
          {.kind = tk::InputEvent::Kind::PointerMove, .pos = {180, float(608 + int(step++) % 2)}});
      if (r.panel.scroll.offset.y >= r.panel.scroll.max.y - 1) r.panel.scroll.offset.y = 0;
      break;
    default:
      break;
  }
  r.Frame();
}

// Seconds per frame of a scenario over `frames` frames.
double PerFrame(Rig& r, int scenario, int frames) {
  float step = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) Step(r, scenario, step);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / frames;
}

void BM_PanelFrame(benchmark::State& state) {
  int scenario = int(state.range(0));
  size_t n = state.range(2) > 0 ? size_t(state.range(2)) : 1000;
  Rig r(float(state.range(1)));
  std::vector<catalog::Station> all;
  SetUp(r, scenario, n, all);
  float step = 0;
  for (auto _ : state) Step(r, scenario, step);
  state.counters["nodes"] = double(r.h.Store().LastNodeCount());
  if (n > 1000) {
    // Against the same scenario at 1,000 favourites, like with like: the
    // same frames from a fresh start at each size (a drag's frames cost what
    // its place in the list shows, so a run of another length or from
    // another place would compare two places), in three alternating pairs.
    auto timed = [&](size_t favorites) {
      Rig rig(float(state.range(1)));
      std::vector<catalog::Station> stations;
      SetUp(rig, scenario, favorites, stations);
      return PerFrame(rig, scenario, 200);
    };
    std::vector<double> ratios;
    for (int pair = 0; pair < 3; ++pair) {
      const double big = timed(n);
      ratios.push_back(big / timed(1000));
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio1k"] = ratios[1];
  }
}
// My scrolled with 1,000 station favourites and `n` local files after them.
struct localRig {
  explicit localRig(size_t n) {
    for (const catalog::Station& s : Stations(1000)) store->order.push_back(s.ID);
    for (size_t i = 0; i < n; ++i) {
      const std::string name = "Song " + std::to_string(i);
      library::LocalFavorite f{.Dir = "/music/", .Name = name + ".mp3", .Title = name};
      if (i % 2 == 0) f.Artist = "Artist " + std::to_string(i % 97);
      f.ID = library::LocalFavoriteID(f.Dir, f.Name);
      store->order.push_back(f.ID);
      store->locals.push_back(std::move(f));
    }
    SetUp(rig, kMyScrolled, 1000, stations);  // its first frame reads them
  }
  std::shared_ptr<localStore> store = std::make_shared<localStore>();
  Rig rig{1, std::make_shared<shell::localMusic>(shell::localMusicEnv{.store = store}, nullptr)};
  std::vector<catalog::Station> stations;
};

void BM_LocalFavoritesFrame(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  localRig r(n);
  float step = 0;
  for (auto _ : state) Step(r.rig, kMyScrolled, step);
  if (n > 1000) {
    // Against 1,000 local files, fresh rigs in three alternating pairs.
    std::vector<double> ratios;
    for (int pair = 0; pair < 3; ++pair) {
      localRig big(n), small(1000);
      const double t = PerFrame(big.rig, kMyScrolled, 200);
      ratios.push_back(t / PerFrame(small.rig, kMyScrolled, 200));
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio1k"] = ratios[1];
  }
}
BENCHMARK(BM_LocalFavoritesFrame)
    ->Arg(1000)
    ->Arg(20000)
    ->ArgNames({"localFavorites"})
    ->Unit(benchmark::kMillisecond);

// The same harness rendering an empty 360 × 620 window: what a frame costs
// before the panel draws anything (a fresh bitmap painted in place each time).
void BM_EmptyFrame(benchmark::State& state) {
  testkit::Harness h({.size = {360, 620}, .scale = float(state.range(0))});
  for (auto _ : state) {
    h.Advance(milliseconds(16));
    h.Build([](tk::Ctx& c) { c.Root(); });
    benchmark::DoNotOptimize(h.Render());
  }
}
BENCHMARK(BM_EmptyFrame)->Arg(1)->Arg(2)->ArgNames({"scale"})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PanelFrame)
    ->ArgsProduct({{kMyScrolled, kResults, kCloudScrolled, kDragEdge}, {1, 2}, {1000}})
    ->ArgsProduct({{kMyScrolled, kDragEdge}, {1, 2}, {10000, 100000}})
    ->ArgNames({"scenario", "scale", "favorites"})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Two ten-letter queries in turn: each keystroke misses the memo.
constexpr const char* kQueries[] = {"classicfmx", "classicfmz"};

void BM_KeystrokeFilter(benchmark::State& state) {
  std::vector<catalog::Station> all = Stations(size_t(state.range(0)));
  app::SharedList<catalog::Station> list(std::move(all));
  stationIndex idx(listKey{list});
  idx.filter(itemsOf(list), "warm", "en");  // the hay is built once per list
  int i = 0;
  for (auto _ : state) {
    const auto& found = idx.filter(itemsOf(list), kQueries[i++ % 2], "en");
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["hayBuilds"] = idx.hayBuilds();
}
BENCHMARK(BM_KeystrokeFilter)
    ->Arg(1000)
    ->Arg(50000)
    ->ArgNames({"stations"})
    ->Unit(benchmark::kMicrosecond);

void BM_KeystrokeFrame(benchmark::State& state) {
  Rig r(1);
  r.model.Stations = app::SharedList<catalog::Station>(Stations(size_t(state.range(0))));
  r.panel.query = "warm";
  for (int i = 0; i < 3; ++i) r.Frame();
  int i = 0;
  for (auto _ : state) {
    r.panel.query = kQueries[i++ % 2];
    r.Frame();
  }
}
BENCHMARK(BM_KeystrokeFrame)
    ->Arg(1000)
    ->Arg(50000)
    ->ArgNames({"stations"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::ui
