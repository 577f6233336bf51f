// Scrolling a long list frame by frame: 10,000 rows of which 200 are built
// (the rest as two spacers), one wheel event per frame. Each frame routes the
// event, builds, lays out and keeps the hit snapshot; the painted variants
// render the frame too, in a panel-sized window (360 × 640, the rows outside
// it culled) and in one tall enough to show all 200 rows. All must stay far
// below 16 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "framework/text/fonts.h"
#include "framework/ui/frame.h"

namespace sonavel::framework::ui {
namespace {

constexpr int kRows = 10000;
constexpr int kBuilt = 200;
constexpr float kRowH = 24;

void PinOnce() {
  static bool done = [] {
    base::Ignore(text::UsePinnedFonts());
    return true;
  }();
  (void)done;
}

struct LongList {
  ScrollState scroll;
  int clicks = 0;
  void View(Ctx& c) {
    const Theme& th = c.Theme();
    c.Root().Background(th.background).Children([&] {
      c.Scroll("list", scroll).Grow(1).Children([&] {
        int first = std::clamp(int(scroll.offset.y / kRowH) - 6, 0, kRows - kBuilt);
        c.Box().Height(float(first) * kRowH).Shrink(0);
        for (int i = first; i < first + kBuilt; ++i) {
          std::string id = std::to_string(i);
          El row =
              c.Row("row:" + id).Height(kRowH).Shrink(0).Padding(0, 8).Gap(8).Align(Align::Center);
          if (row.Clicked()) ++clicks;
          row.Background(row.Hovered() ? th.surfaceHover : th.surface).Children([&] {
            c.Text("Station " + id).Grow(1).MinWidth(0);
            c.Text("128k").TextColor(th.mutedText).Shrink(0);
          });
        }
        c.Box().Height(float(kRows - first - kBuilt) * kRowH).Shrink(0);
      });
    });
  }
};

template <bool kPaint>
void ScrollFrames(benchmark::State& state) {
  PinOnce();
  Store store;
  Env env;
  env.size = {360, float(state.range(0))};
  env.now = Time{} + std::chrono::hours(1);
  LongList list;
  View view = [&](Ctx& c) { list.View(c); };
  BuildFrame(store, env, view);
  BuildFrame(store, env, view);
  float dy = 37;
  for (auto _ : state) {
    env.now += std::chrono::milliseconds(16);
    store.PushEvent(
        {.kind = InputEvent::Kind::Wheel, .time = env.now, .pos = {100, 300}, .dy = dy});
    Frame f = BuildFrame(store, env, view);
    if constexpr (kPaint) benchmark::DoNotOptimize(RenderFrame(f));
    if (list.scroll.offset.y >= list.scroll.max.y - 1) dy = -37;
    if (list.scroll.offset.y <= 1) dy = 37;
  }
  state.counters["offset"] = list.scroll.offset.y;
}

void BM_ScrollLongListFrame(benchmark::State& state) { ScrollFrames<false>(state); }
void BM_ScrollLongListFramePainted(benchmark::State& state) { ScrollFrames<true>(state); }
BENCHMARK(BM_ScrollLongListFrame)->Arg(640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollLongListFramePainted)
    ->Arg(640)
    ->Arg(int(kBuilt* kRowH))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::framework::ui
