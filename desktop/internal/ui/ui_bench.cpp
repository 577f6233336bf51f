// The cost of one panel-like frame built from the foundation: a station list
// of 1,000 or 50,000 rows windowed by a vlist, two shelves, a running
// marquee and a running palette tween; built, laid out and painted at scale
// 1 and 2. The goal is a median under 4 ms at 1× and 8 ms at 2×, the same
// for both lengths (windowing keeps the row count bounded). Also the cost of
// choosing and tweening the palette, settled and running, and the shape
// cache's hits per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/text/fonts.h"
#include "framework/ui/frame.h"
#include "ui/flat_text.h"
#include "ui/panel.h"
#include "ui/row.h"
#include "ui/shelf.h"
#include "ui/vlist.h"

namespace sonavel::ui {
namespace {

void PinOnce() {
  static bool done = [] {
    base::Ignore(framework::text::UsePinnedFonts());
    return true;
  }();
  (void)done;
}

struct PanelLike {
  Panel panel{nullptr, nullptr};
  app::Model model;
  std::vector<catalog::Station> stations;
  tk::ScrollState list;
  marqueeRun run;

  explicit PanelLike(int n) {
    stations.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
      catalog::Station s;
      s.ID = "st_" + std::to_string(i);
      s.Name = "Station number " + std::to_string(i);
      s.Genre = i % 3 ? "jazz" : "rock";
      s.Quality = "MP3 128k";
      s.CountryCode = "DE";
      stations.push_back(std::move(s));
    }
    model.Playback.State = playback::State::kPlaying;
    model.Current = stations[3];
    list.offset.y = float(n / 2) * 48;  // somewhere in the middle
  }

  void View(tk::Ctx& c, int frameNo) {
    // The current station alternates every few frames, so the tween runs.
    model.Current = stations[size_t((frameNo / 20) % 2 ? 3 : 4)];
    Palette pal = panel.framePalette(c, model, false);
    frame f{.c = c,
            .w = c.Width(),
            .m = model,
            .s = stringsFor("en"),
            .pal = pal,
            .now = c.Now(),
            .k = textScale(c)};
    c.Root().Background(pal.PanelSolid).Children([&] {
      c.Box("hero").Height(110).Shrink(0).Padding(12).Children([&] {
        marqueeText(c, &run, "Artist Name — A Rather Long Track Title That Scrolls", true, 0,
                    {.size = 15, .lh = 20, .weight = 600, .color = pal.Text});
      });
      for (std::string key : {"one", "two"}) {
        panel.shelfWith(f, {.Key = key,
                            .Title = "Shelf " + key,
                            .Label = "Shelf",
                            .Count = 12,
                            .Gap = 12,
                            .Step = 108,
                            .Item = [&](int i) {
                              c.Box("tile:" + key + std::to_string(i))
                                  .Size(96, 60)
                                  .Radius(10)
                                  .Background(pal.Field);
                            }});
      }
      int n = int(stations.size());
      float h = f.rowH() * f.k;
      c.Scroll("list", list).Grow(1).Children([&] {
        auto [first, end] = panel.rowsV.window(n, h, 0, list.offset.y, 620);
        panel.rowsV.anchor(c, list, "list");
        c.Box().Height(float(first) * h).Shrink(0);
        for (int i = first; i < end; ++i) {
          const catalog::Station& s = stations[size_t(i)];
          bool current = model.Current && model.Current->ID == s.ID;
          panel.listRow(f, {.Key = "row:" + s.ID,
                            .Label = s.Name,
                            .State = current ? rowStateCurrent : rowStateNone,
                            .Name = s.Name,
                            .Sub = stationRowSubtitle("en", s),
                            .Logo = [&](const rowStyle& st) {
                              c.Box().Size(28, 28).Radius(6).Background(st.tile);
                            }});
        }
        c.Box().Height(float(n - end) * h).Shrink(0);
      });
    });
    panel.endFrameHover();
  }
};

void BM_PanelFrame(benchmark::State& state) {
  PinOnce();
  PanelLike p(int(state.range(0)));
  tk::Store store;
  tk::Env env;
  env.size = {360, 900};
  env.scale = float(state.range(1));
  env.now = tk::Time{} + std::chrono::hours(1000);
  int frameNo = 0;
  uint64_t hits0 = shapeCacheHits();
  // Warm: caches filled, the window measured.
  for (int i = 0; i < 3; ++i) {
    tk::Frame f = tk::BuildFrame(store, env, [&](tk::Ctx& c) { p.View(c, frameNo); });
    tk::RenderFrame(f);
  }
  hits0 = shapeCacheHits();
  for (auto _ : state) {
    env.now += std::chrono::milliseconds(16);
    ++frameNo;
    tk::Frame f = tk::BuildFrame(store, env, [&](tk::Ctx& c) { p.View(c, frameNo); });
    auto px = tk::RenderFrame(f);
    benchmark::DoNotOptimize(px);
  }
  state.counters["shapeHitsPerFrame"] =
      benchmark::Counter(double(shapeCacheHits() - hits0) / double(state.iterations()));
  state.counters["nodes"] = double(store.LastNodeCount());
}
BENCHMARK(BM_PanelFrame)
    ->ArgsProduct({{1000, 50000}, {1, 2}})
    ->ArgNames({"rows", "scale"})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_PickAndTween(benchmark::State& state) {
  bool running = state.range(0) != 0;
  Panel panel(nullptr, nullptr);
  catalog::Station a, b;
  a.ID = "a";
  a.Genre = "jazz";
  b.ID = "b";
  b.Genre = "rock";
  tk::Time now = tk::Time{} + std::chrono::hours(1);
  panel.tween(true, now, false, panel.pick(&a, true, 1, nullptr));
  int i = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(16);
    // Running: a new target every 300 ms keeps the tween mixing colours.
    const catalog::Station* s = running && (i++ / 19) % 2 ? &b : &a;
    Palette p = panel.tween(true, now, false, panel.pick(s, true, 1, nullptr));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PickAndTween)->Arg(0)->Arg(1)->ArgNames({"running"});

}  // namespace
}  // namespace sonavel::ui
