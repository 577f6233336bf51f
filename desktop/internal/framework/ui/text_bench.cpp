// Frames with many distinct texts: a scroll view of N one-line rows, each
// its own text, built, laid out and painted (the rows outside the window
// culled) into a panel-sized surface, frame after frame. What a frame costs
// must grow with N in proportion, with no step where the text layouts stop
// fitting the cache; the per-text figure shows it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "framework/text/fonts.h"
#include "framework/text/text.h"
#include "framework/ui/frame.h"

namespace sonavel::framework::ui {
namespace {

void PinOnce() {
  static bool done = [] {
    base::Ignore(text::UsePinnedFonts());
    return true;
  }();
  (void)done;
}

struct ManyTexts {
  int n = 0;
  ScrollState scroll;
  void View(Ctx& c) {
    const Theme& th = c.Theme();
    c.Root().Background(th.background).Children([&] {
      c.Scroll("texts", scroll).Grow(1).Children([&] {
        for (int i = 0; i < n; ++i) {
          c.Text("Episode " + std::to_string(i) + " of the long-running show")
              .Height(20)
              .Shrink(0)
              .MinWidth(0);
        }
      });
    });
  }
};

void BM_FrameWithDistinctTexts(benchmark::State& state) {
  PinOnce();
  Store store;
  Env env;
  env.size = {360, 640};
  env.now = Time{} + std::chrono::hours(1);
  ManyTexts v{.n = int(state.range(0))};
  View view = [&](Ctx& c) { v.View(c); };
  for (int i = 0; i < 2; ++i) BuildFrame(store, env, view);  // layouts made once
  text::FrameCacheStats before = text::ParagraphCacheStats();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 360, 640);
  std::chrono::duration<double, std::micro> spent{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    env.now += std::chrono::milliseconds(16);
    Frame f = BuildFrame(store, env, view);
    cairo_t* cr = cairo_create(surface);
    {
      paint::Canvas canvas(cr, 1);
      PaintFrame(f, canvas);
    }
    cairo_destroy(cr);
    spent += std::chrono::steady_clock::now() - t0;
  }
  cairo_surface_destroy(surface);
  state.counters["texts"] = double(v.n);
  state.counters["us_per_text"] = spent.count() / double(state.iterations()) / double(v.n);
  text::FrameCacheStats after = text::ParagraphCacheStats();
  state.counters["cached"] = double(after.entries);
  // Layouts made again in a frame: none once the cache holds what a frame uses.
  state.counters["made_per_frame"] =
      double(after.misses - before.misses) / double(state.iterations());
  state.counters["asked_per_text"] =
      double(after.hits + after.misses - before.hits - before.misses) / double(state.iterations()) /
      double(v.n);
}
BENCHMARK(BM_FrameWithDistinctTexts)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(2040)
    ->Arg(2060)
    ->Arg(2500)
    ->Arg(3000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::framework::ui
