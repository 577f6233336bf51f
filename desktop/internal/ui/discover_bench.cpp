// The cost of the Discover and search screens: the start page with ten feed
// shelves of 20 stations built, laid out and painted at 360 × 620 (goal:
// under 4 ms at 1×, 8 ms at 2×), and the ranked station search over 50,000
// stations: each keystroke of a ten-letter query (goal: under 8 ms) and a
// repeated frame answered from the memo (goal: under 10 µs); and the search
// results frame with 10,000 hits against one with 100 (goal: within 1.2×
// of it and under 4 ms at 1×; the "ratio_to_100" counter).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "framework/testkit/harness.h"
#include "ui/discover_shelves.h"
#include "ui/searchrank.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;

std::vector<catalog::Station> ManyStations(int n) {
  const std::vector<catalog::Station>& seed = testsupport::SeedStations();
  std::vector<catalog::Station> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) {
    catalog::Station s = seed.empty() ? catalog::Station{} : seed[i % seed.size()];
    s.ID = fmt::format("st_{}", i);
    if (i >= int(seed.size())) s.Name = fmt::format("{} {}", s.Name, i);
    out.push_back(std::move(s));
  }
  return out;
}

struct Rig {
  testsupport::FakeCommands cmd;
  testkit::Harness h;
  app::Model model;
  Panel panel{[this] { return model; }, &cmd};
  DiscoverFeed feed;
  explicit Rig(float scale) : h({.size = {360, 620}, .scale = scale}) {
    panel.screens = std::make_unique<discoverScreens>();
    panel.Podcasts = [] { return false; };
    panel.SourceCategories = [] { return false; };
    panel.Welcome = [] {
      return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
    };
    panel.Feed = [this] { return feed; };
    model = testsupport::ModelOf(ManyStations(1000));
    for (int s = 0; s < 10; s++) {
      DiscoverShelf sh{.ID = fmt::format("T1:genre:{}", s), .Template = "T1", .Chip = "radio"};
      sh.Title.Key = "T1";
      sh.Title.Args = {{"genre", "jazz"}};
      for (int i = 0; i < 20; i++) {
        sh.Items.push_back({.Kind = "station", .Key = fmt::format("st_{}", s * 20 + i)});
      }
      feed.Shelves.push_back(std::move(sh));
    }
    panel.tab = tabStart;
  }
  void Frame() {
    h.Advance(milliseconds(16));
    h.Build([this](tk::Ctx& c) { panel.View(c); });
    benchmark::DoNotOptimize(h.Render());
  }
};

void BM_DiscoverPage(benchmark::State& state) {
  Rig r(float(state.range(0)));
  r.Frame();
  r.Frame();
  for (auto _ : state) r.Frame();
}

struct RankRig {
  app::SharedList<catalog::Station> list{ManyStations(50000)};
  stationIndex ix{listKey{list}};
};

void BM_RankKeystroke(benchmark::State& state) {
  RankRig r;
  const std::string query = "radiojazzy";
  size_t n = 1;
  // Warm: the hay is built once per list and language.
  rankFiltered(r.ix, itemsOf(r.list), "ra", "en", scopeAll, {});
  for (auto _ : state) {
    n = n % query.size() + 1;
    if (n < 2) n = 2;
    benchmark::DoNotOptimize(
        rankFiltered(r.ix, itemsOf(r.list), query.substr(0, n), "en", scopeAll, {}));
  }
}

void BM_RankRepeated(benchmark::State& state) {
  RankRig r;
  rankFiltered(r.ix, itemsOf(r.list), "jazz", "en", scopeAll, {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(rankFiltered(r.ix, itemsOf(r.list), "jazz", "en", scopeAll, {}));
  }
}

// The results of the query "radio" over `hits` stations that all match it,
// each frame after the first answered from the ranking's memo: what is
// measured is the list itself, which builds only the rows in view.
struct ResultsRig {
  testsupport::FakeCommands cmd;
  testkit::Harness h;
  app::Model model;
  Panel panel{[this] { return model; }, &cmd};
  ResultsRig(int hits, float scale) : h({.size = {360, 620}, .scale = scale}) {
    panel.screens = std::make_unique<discoverScreens>();
    panel.Podcasts = [] { return false; };
    panel.SourceCategories = [] { return false; };
    panel.Welcome = [] {
      return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
    };
    std::vector<catalog::Station> st = ManyStations(hits);
    for (size_t i = 0; i < st.size(); i++) st[i].Name = fmt::format("Radio {}", i + 1);
    model = testsupport::ModelOf(std::move(st));
    panel.tab = tabStart;
    panel.query = "radio";
  }
  void Frame() {
    h.Advance(milliseconds(16));
    h.Build([this](tk::Ctx& c) { panel.View(c); });
    benchmark::DoNotOptimize(h.Render());
  }
};

double resultsBase = 0;  // seconds per frame with 100 hits, from the run before

void BM_ResultsFrame(benchmark::State& state) {
  const int hits = int(state.range(0));
  ResultsRig r(hits, 1);
  r.Frame();
  r.Frame();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) r.Frame();
  double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               double(state.iterations());
  if (hits == 100) resultsBase = per;
  if (hits != 100 && resultsBase > 0) state.counters["ratio_to_100"] = per / resultsBase;
  state.counters["goal_ms"] = 4;
}

}  // namespace
}  // namespace sonavel::ui

BENCHMARK(sonavel::ui::BM_DiscoverPage)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("scale")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(sonavel::ui::BM_RankKeystroke)->Unit(benchmark::kMillisecond);
BENCHMARK(sonavel::ui::BM_RankRepeated)->Unit(benchmark::kMicrosecond);
BENCHMARK(sonavel::ui::BM_ResultsFrame)
    ->Arg(100)
    ->Arg(10000)
    ->ArgName("hits")
    ->Unit(benchmark::kMillisecond);
