// A windowed list of 50,000 station-like rows (a cover box, two texts, a
// few marks) in a panel-sized window, moved one page per frame: every
// frame builds, lays out and paints rows it has not shown before, at 1×
// and 2× scale. Goals: under 4 ms a frame at 1×, under 8 ms at 2×.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "framework/text/fonts.h"
#include "framework/ui/frame.h"

namespace sonavel::framework::ui {
namespace {

constexpr size_t kRows = 50000;

void PinOnce() {
  static bool done = [] {
    base::Ignore(text::UsePinnedFonts());
    return true;
  }();
  (void)done;
}

struct Stations {
  ListState state;
  void View(Ctx& c) {
    const Theme& th = c.Theme();
    c.Root().Background(th.background).Children([&] {
      c.List(
           "stations", state, kRows, [](size_t i) { return "st:" + std::to_string(i); },
           [&](size_t i, El row) {
             std::string id = std::to_string(i);
             row.AsRow()
                 .Height(i % 5 == 0 ? 64 : 48)
                 .Padding(0, 14)
                 .Gap(10)
                 .Align(Align::Center)
                 .Background(row.Hovered() ? th.surfaceHover : th.surface)
                 .Children([&] {
                   c.Box().Size(28, 28).Radius(6).Shrink(0).Background(th.accent);
                   c.Column().Grow(1).MinWidth(0).Children([&] {
                     c.Text("Station number " + id).FontSize(14.5f).FontWeight(500).MinWidth(0);
                     c.Text(id + " listeners · 128k · Jazz")
                         .FontSize(12)
                         .TextColor(th.mutedText)
                         .MinWidth(0);
                   });
                   c.Box().Size(6, 6).Radius(3).Background(th.success).Shrink(0);
                 });
           },
           {.estimate = 50, .label = "Stations"})
          .Grow(1);
    });
  }
};

void BM_WindowedListPagePerFrame(benchmark::State& state) {
  PinOnce();
  Store store;
  Env env;
  env.size = {360, 640};
  env.scale = float(state.range(0));
  env.now = Time{} + std::chrono::hours(1);
  Stations s;
  View view = [&](Ctx& c) { s.View(c); };
  for (int i = 0; i < 2; ++i) BuildFrame(store, env, view);
  // Painted as a window paints: into the same surface every frame.
  int w = int(env.size.w * env.scale), h = int(env.size.h * env.scale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  size_t built = 0;
  for (auto _ : state) {
    env.now += std::chrono::milliseconds(16);
    s.state.scroll.offset.y += 640;
    if (s.state.scroll.offset.y >= s.state.scroll.max.y) s.state.scroll.offset.y = 0;
    Frame f = BuildFrame(store, env, view);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, env.scale, env.scale);
    {
      paint::Canvas canvas(cr, env.scale);
      PaintFrame(f, canvas);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    built = s.state.End() - s.state.First();
  }
  cairo_surface_destroy(surface);
  state.counters["rows_built"] = double(built);
  state.counters["offset"] = s.state.scroll.offset.y;
}
BENCHMARK(BM_WindowedListPagePerFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::framework::ui
