// The visualizer's per-frame work: the guard's Step over 64 soft shapes
// (goal: under 2 ms), and Primitives with Paint of 64 shapes at 1280 × 800
// (goal: under 4 ms at scale 1), for radii spread over 2–15 % of the
// shorter side and for all at the largest radius.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include "ui/visualizer/guard.h"
#include "ui/visualizer/paint_canvas.h"

namespace sonavel::ui::visualizer {
namespace {

// 64 soft shapes whose radii run from lo to hi (ten-thousandths of the
// shorter side), moved a little by `frame`.
std::shared_ptr<const DrawList> Shapes(uint64_t frame, int lo, int hi) {
  DrawList d{.Seq = frame + 1, .Background = HSL{230, 40, 10}};
  for (int i = 0; i < 64; ++i) {
    int r = lo + (hi - lo) * i / 63;
    d.Shapes.push_back({.Kind = i % 5 == 0 ? "circle" : "blob",
                        .X = int((i * 1543 + frame * 37) % 10000),
                        .Y = int((i * 2731 + frame * 53) % 10000),
                        .R = r,
                        .Hue = (i * 47) % 360,
                        .Sat = 70,
                        .Light = 55,
                        .Alpha = 40 + i % 50,
                        .Soft = i % 5 == 0 ? 0 : 60});
  }
  return std::make_shared<const DrawList>(std::move(d));
}

void BM_Step64Soft(benchmark::State& state) {
  Guard g;
  Time now{};
  uint64_t frame = 0;
  std::vector<std::shared_ptr<const DrawList>> lists;
  for (uint64_t i = 0; i < 64; ++i) lists.push_back(Shapes(i, 200, 1500));
  for (auto _ : state) {
    now += std::chrono::milliseconds(33);
    Scene s = g.Step(now, {{1, lists[frame++ % lists.size()]}}, 1280, 800);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Step64Soft)->Unit(benchmark::kMicrosecond);

// Arguments: the smallest and largest radius in per cent of the shorter side.
void BM_PrimitivesPaint64(benchmark::State& state) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 800);
  cairo_t* cr = cairo_create(surface);
  framework::paint::Canvas canvas(cr, 1);
  PaintCanvas vc(canvas);
  Scene s = Frame{{{1, Shapes(3, int(state.range(0)) * 100, int(state.range(1)) * 100)}}}.Scene();
  size_t prims = 0;
  for (auto _ : state) {
    std::vector<Primitive> p = Primitives(0, 0, 1280, 800, s.Background, s.Items);
    prims = p.size();
    Paint(vc, {0, 0, 1280, 800}, s.Background, s.Items);
    cairo_surface_flush(surface);
  }
  state.counters["primitives"] = double(prims);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_PrimitivesPaint64)->Args({2, 15})->Args({15, 15})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::ui::visualizer
