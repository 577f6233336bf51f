// The cost of the main panel: one frame built, laid out and painted at
// 360 × 620 over the 1,000-station seed list (the goal: under 4 ms at 1×
// and 8 ms at 2×) for My with 1,000 favourites scrolled a page a frame, the
// results of a two-letter query, the home cloud scrolled, and a drag held
// at the bottom edge; and a keystroke of a ten-letter query (the filter
// alone and the whole frame) over 1,000 and 50,000 stations (under 0.5 ms
// and 8 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/testkit/harness.h"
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

enum Scenario : int { kMyScrolled = 0, kResults = 1, kCloudScrolled = 2, kDragEdge = 3 };

struct Rig {
  FakeCommands cmd;
  testkit::Harness h;
  app::Model model;
  Panel panel{[this] { return model; }, &cmd};
  explicit Rig(float scale) : h({.size = {360, 620}, .scale = scale}) {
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

void BM_PanelFrame(benchmark::State& state) {
  int scenario = int(state.range(0));
  Rig r(float(state.range(1)));
  std::vector<catalog::Station> all = Stations(1000);
  r.model.Stations = app::SharedList<catalog::Station>(all);
  std::vector<std::string> favs;
  if (scenario == kMyScrolled || scenario == kDragEdge) {
    for (const catalog::Station& s : all) favs.push_back(s.ID);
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
  float step = 0;
  for (auto _ : state) {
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
        r.h.Inject({.kind = tk::InputEvent::Kind::PointerMove,
                    .pos = {180, float(608 + int(step++) % 2)}});
        if (r.panel.scroll.offset.y >= r.panel.scroll.max.y - 1) r.panel.scroll.offset.y = 0;
        break;
      default:
        break;
    }
    r.Frame();
  }
  state.counters["nodes"] = double(r.h.Store().LastNodeCount());
}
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
    ->ArgsProduct({{kMyScrolled, kResults, kCloudScrolled, kDragEdge}, {1, 2}})
    ->ArgNames({"scenario", "scale"})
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
