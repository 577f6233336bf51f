// Frame costs: building and laying out a large tree, and painting a phone-
// sized frame with shadows, blur and text. Both must stay far below 16 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "framework/text/fonts.h"
#include "framework/ui/frame.h"
#include "framework/ui/painter.h"

namespace sonavel::framework::ui {
namespace {

// The static's initialiser runs on the first call only, so every benchmark can call this and the
// fonts are still pinned once per process. The result is ignored, so a failure to pin them does
// not stop the run.
void PinOnce() {
  static bool done = [] {
    base::Ignore(text::UsePinnedFonts());
    return true;
  }();
  (void)done;
}

// 200 list rows of 10 elements each: 2,000 elements, 400 of them texts.
void ListView(Ctx& c) {
  const Theme& th = c.Theme();
  c.Root().Background(th.background).Children([&] {
    // The 200 rows of 48 px come to 9,600 px of content in a 640 px high window, which is why the
    // list scrolls.
    c.Column("list").Grow(1).ScrollY(0).Children([&] {
      for (int i = 0; i < 200; ++i) {
        std::string id = std::to_string(i);
        // An explicit key per row gives the unnamed elements inside it distinct derived keys. Rows
        // 0, 7, 14 and so on up to 196 take the hover colour, 29 of the 200.
        c.Row("row:" + id)
            .Height(48)
            .Padding(0, 14)
            .Gap(10)
            .Radius(8)
            .Align(Align::Center)
            .Background(i % 7 == 0 ? th.surfaceHover : th.surface)
            .Children([&] {
              c.Box().Size(28, 28).Radius(6).Shrink(0).Background(th.accent);
              c.Column().Grow(1).MinWidth(0).Children([&] {
                c.Text("Station number " + id).FontSize(14.5f).FontWeight(500).MinWidth(0);
                c.Text("128k · DE · Jazz").FontSize(12).TextColor(th.mutedText).MinWidth(0);
              });
              c.Row().Gap(4).Shrink(0).Children([&] {
                c.Box().Size(16, 16);
                c.Box().Size(16, 16);
              });
              c.Box().Size(3, 20).Background(th.accent).Shrink(0);
              c.Box().Size(6, 6).Radius(3).Background(th.success).Shrink(0);
            });
      }
    });
  });
}

void BM_BuildAndLayout2000Elements(benchmark::State& state) {
  PinOnce();
  // The store lives outside the loop, so iterations after the first build against what earlier
  // frames left in it, as a window's frames do.
  Store store;
  Env env;
  env.size = {360, 640};
  size_t nodes = 0;
  for (auto _ : state) {
    Frame f = BuildFrame(store, env, ListView);
    // Read inside the loop because the frame, and its tree, is destroyed at the end of each
    // iteration; that destruction is part of the measured time.
    nodes = f.GetTree().Size();
    // Using a laid-out rectangle keeps the optimiser from dropping the work that produced it.
    benchmark::DoNotOptimize(f.GetTree().At(f.GetTree().Root()).rect);
  }
  // The count includes the root and the list as well as the 2,000 elements of the rows.
  state.counters["elements"] = double(nodes);
}
BENCHMARK(BM_BuildAndLayout2000Elements)->Unit(benchmark::kMillisecond);

// Red follows x and green follows y. The largest value is 63 * 4 = 252, so neither channel wraps,
// and alpha 255 keeps the picture opaque.
image::Bitmap Cover() {
  std::vector<uint8_t> rgba;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      rgba.insert(rgba.end(), {uint8_t(x * 4), uint8_t(y * 4), 140, 255});
  return image::Bitmap::FromRgba(64, 64, rgba);
}

void RichView(Ctx& c, const image::Bitmap& cover) {
  const Theme& th = c.Theme();
  c.Root().Background(th.background).Children([&] {
    c.Box("hero").Height(220).Children([&] {
      // Four zero offsets stretch the cover over the whole hero box, so the blur works on a much
      // larger area than the 64 x 64 source.
      c.Image(cover).Absolute().Left(0).Top(0).Right(0).Bottom(0).Blur(18);
      c.Box().Absolute().Left(0).Right(0).Bottom(0).Height(120).Background(
          paint::Fill::Linear(180, {{0, Color::Rgba(0, 0, 0, 0)}, {1, Color::Rgba(0, 0, 0, 160)}}));
      c.Image(cover).Absolute().Left(20).Top(40).Size(140, 140).Radius(14).Shadow(
          {.y = 8, .blur = 28, .color = Color::Rgba(0, 0, 0, 110)});
      // Left 176 is the small cover's right edge, 20 + 140, plus a gap of 16. With 12 kept free on
      // the right, 172 px remain in a 360 px window, so the long title has to wrap.
      c.Text("Now playing: a long title that gets cut")
          .Absolute()
          .Left(176)
          .Right(12)
          .Top(60)
          .FontSize(17)
          .FontWeight(650)
          .TextColor(Color::Rgb(255, 255, 255))
          .Lines(3);
    });
    c.Column().Padding(12).Gap(10).Children([&] {
      // A blurred subtree is painted off-screen every frame (no cache).
      c.Row()
          .Height(36)
          .Padding(0, 12)
          .Align(Align::Center)
          .Radius(10)
          .Blur(3)
          .Background(th.surfaceHover)
          .Children([&] { c.Text("Blurred while the sheet is open").FontSize(14); });
      for (int i = 0; i < 7; ++i) {
        c.Row()
            .Height(44)
            .Padding(0, 12)
            .Gap(10)
            .Radius(10)
            .Align(Align::Center)
            .Background(th.surface)
            .Shadow({.y = 2, .blur = 10, .color = Color::Rgba(0, 0, 0, 40)})
            .Children([&] {
              c.Image(cover).Size(28, 28).Radius(6);
              // Cyrillic, Korean and Chinese in one line make text drawing cope with several
              // scripts, which a single font may not cover.
              c.Text("Радио " + std::to_string(i) + " · 라디오 · 电台")
                  .Grow(1)
                  .MinWidth(0)
                  .FontSize(14);
              c.Box().Size(8, 8).Radius(4).Background(th.accent);
            });
      }
    });
  });
}

void BM_Paint360x640WithShadowsBlurText(benchmark::State& state) {
  PinOnce();
  Store store;
  Env env;
  env.size = {360, 640};
  // The argument is the display scale: 1 gives a 360 x 640 surface and 2 gives 720 x 1280, four
  // times the pixels.
  env.scale = float(state.range(0));
  image::Bitmap cover = Cover();
  // Built once before the loop, so that only painting is timed.
  Frame f = BuildFrame(store, env, [&](Ctx& c) { RichView(c, cover); });
  int w = int(360 * env.scale), h = int(640 * env.scale);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  for (auto _ : state) {
    // A new context starts with an identity transform, so the scaling below does not add up over
    // the iterations. The surface itself is reused.
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, env.scale, env.scale);
    paint::Canvas canvas(cr, env.scale);
    PaintFrame(f, canvas);
    cairo_destroy(cr);
    // Flushing completes any drawing cairo still has pending, so its cost falls inside the
    // measured iteration.
    cairo_surface_flush(s);
  }
  cairo_surface_destroy(s);
}
BENCHMARK(BM_Paint360x640WithShadowsBlurText)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::framework::ui
