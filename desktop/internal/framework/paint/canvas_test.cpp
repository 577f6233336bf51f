#include "framework/paint/canvas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "framework/image/decode.h"
#include "framework/paint/blur.h"
#include "framework/paint/png.h"
#include "framework/text/fonts.h"
#include "testing/matchers.h"

namespace sonavel::framework::paint {
namespace {

using ::sonavel::testing::IsOk;

// Draws on a transparent w × h surface (logical size; `scale` device pixels each).
image::Bitmap Draw(int w, int h, const std::function<void(Canvas&)>& f, float scale = 1) {
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w * scale), int(h * scale));
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  {
    Canvas c(cr, scale);
    f(c);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  image::Bitmap b = image::BitmapFromSurface(s);
  cairo_surface_destroy(s);
  return b;
}

bool Close(Color a, Color b, int tol = 3) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
         std::abs(a.a - b.a) <= tol;
}

const Color kRed = Color::Rgb(255, 0, 0), kBlue = Color::Rgb(0, 0, 255);

TEST(CanvasTest, LinearGradientsFollowCssAngles) {
  struct Case {
    float angle;
    Point first, last;  // where the first and last stop colours land
  } cases[] = {
      {90, {0, 5}, {99, 5}},     // to the right
      {180, {50, 0}, {50, 99}},  // downwards
      {0, {50, 99}, {50, 0}},    // upwards
      {270, {99, 5}, {0, 5}},    // to the left
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.angle);
    auto b = Draw(100, 100, [&](Canvas& c) {
      c.FillRect({0, 0, 100, 100}, Fill::Linear(k.angle, {{0, kRed}, {1, kBlue}}));
    });
    EXPECT_TRUE(Close(b.Pixel(int(k.first.x), int(k.first.y)), kRed, 8))
        << b.Pixel(int(k.first.x), int(k.first.y));
    EXPECT_TRUE(Close(b.Pixel(int(k.last.x), int(k.last.y)), kBlue, 8));
  }
  // A 45° gradient puts the stops exactly in the corners, as CSS does.
  auto d = Draw(100, 50, [](Canvas& c) {
    c.FillRect({0, 0, 100, 50}, Fill::Linear(45, {{0, kRed}, {1, kBlue}}));
  });
  EXPECT_TRUE(Close(d.Pixel(0, 49), kRed, 6));
  EXPECT_TRUE(Close(d.Pixel(99, 0), kBlue, 6));
  // Several stops.
  auto m = Draw(100, 4, [](Canvas& c) {
    c.FillRect({0, 0, 100, 4},
               Fill::Linear(90, {{0, kRed}, {0.5f, Color::Rgb(0, 255, 0)}, {1, kBlue}}));
  });
  EXPECT_TRUE(Close(m.Pixel(50, 2), Color::Rgb(0, 255, 0), 10));
}

TEST(CanvasTest, RadialGradientFromTheCentre) {
  auto b = Draw(100, 100, [](Canvas& c) {
    c.FillRect({0, 0, 100, 100}, Fill::Radial({{0, kRed}, {1, kBlue}}));
  });
  EXPECT_TRUE(Close(b.Pixel(50, 50), kRed, 8));
  EXPECT_TRUE(Close(b.Pixel(0, 0), kBlue, 8));
}

TEST(CanvasTest, RoundedClipAndPerSideBorders) {
  auto b = Draw(40, 40, [](Canvas& c) {
    c.Clipped({0, 0, 40, 40}, Corners::All(12), [&] { c.FillRect({0, 0, 40, 40}, kRed); });
  });
  EXPECT_EQ(b.Pixel(0, 0).a, 0);  // the corner is cut
  EXPECT_TRUE(Close(b.Pixel(20, 20), kRed));
  EXPECT_TRUE(Close(b.Pixel(20, 0), kRed));

  Color cols[4] = {kRed, Color{}, kBlue, Color::Rgb(0, 255, 0)};
  auto bd = Draw(40, 40, [&](Canvas& c) { c.Borders({0, 0, 40, 40}, {}, {2, 0, 4, 6}, cols); });
  EXPECT_TRUE(Close(bd.Pixel(20, 0), kRed));
  EXPECT_TRUE(Close(bd.Pixel(20, 1), kRed));
  EXPECT_EQ(bd.Pixel(20, 2).a, 0);
  EXPECT_TRUE(Close(bd.Pixel(20, 37), kBlue));
  EXPECT_TRUE(Close(bd.Pixel(3, 20), Color::Rgb(0, 255, 0)));
  EXPECT_EQ(bd.Pixel(39, 20).a, 0);  // no right border
}

// Sizes from outside (a skin's 1e39 is infinity as a float) that reach the
// canvas draw nothing instead of sending cairo round an endless arc, which
// froze the window at every start. Each shape paints in a child that an
// alarm ends should it never return.
TEST(CanvasTest, ShapesWithoutFiniteSizesDrawNothingAndReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Canvas&)> draw;
  };
  const Case cases[] = {
      {"an endless box with endless corners",
       [&](Canvas& c) {
         c.FillRoundRect({0, 0, inf, inf}, Corners::All(inf), kRed);
       }},
      {"a box at no place",
       [&](Canvas& c) {
         c.FillRoundRect({nan, 0, 10, 10}, Corners::All(4), kRed);
       }},
      {"a border round an endless box",
       [&](Canvas& c) {
         c.StrokeRoundRect({0, 0, inf, 10}, Corners::All(inf), 2, kRed);
       }},
      {"an endless circle",
       [&](Canvas& c) {
         c.FillCircle({10, 10}, inf, kRed);
       }},
      {"a ring at no place",
       [&](Canvas& c) {
         c.StrokeCircle({nan, 10}, 5, 1, kRed);
       }},
      {"an endless arc",
       [&](Canvas& c) {
         c.Arc({10, 10}, 5, 0, inf, 1, kRed);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EXIT(
        {
          alarm(60);
          auto b = Draw(20, 20, k.draw);
          std::_Exit(b.Pixel(10, 10).a == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // A finite box with an endless radius keeps square corners.
  auto b = Draw(20, 20, [&](Canvas& c) {
    c.FillRoundRect({0, 0, 20, 20}, Corners::All(inf), kRed);
  });
  EXPECT_TRUE(Close(b.Pixel(0, 0), kRed));
}

TEST(CanvasTest, DropShadowsBlurAndNeverShowThroughTheBox) {
  Rect box{30, 30, 40, 40};
  Shadow hard{.x = 6, .y = 6, .color = Color::Rgba(0, 0, 0, 255)};
  auto b = Draw(100, 100, [&](Canvas& c) { c.DropShadow(box, {}, hard); });
  EXPECT_EQ(b.Pixel(73, 73).a, 255);  // offset shadow beyond the box
  EXPECT_EQ(b.Pixel(50, 50).a, 0);    // not under the (transparent) box
  EXPECT_EQ(b.Pixel(77, 50).a, 0);    // beyond the offset

  Shadow soft{.blur = 20, .color = Color::Rgba(0, 0, 0, 255)};
  auto s = Draw(100, 100, [&](Canvas& c) { c.DropShadow(box, Corners::All(8), soft); });
  int nearEdge = s.Pixel(71, 50).a, farther = s.Pixel(80, 50).a, beyond = s.Pixel(99, 50).a;
  EXPECT_GT(nearEdge, 100);
  EXPECT_LT(nearEdge, 255);
  EXPECT_GT(nearEdge, farther);
  EXPECT_GT(farther, 0);
  EXPECT_EQ(beyond, 0);  // past three deviations (blur 20: deviation 10, reach 30)

  // Spread grows the shape; negative spread shrinks it.
  auto grown = Draw(100, 100, [&](Canvas& c) {
    c.DropShadow(box, {}, {.spread = 5, .color = Color::Rgb(0, 0, 0)});
  });
  EXPECT_EQ(grown.Pixel(74, 50).a, 255);
  auto shrunk = Draw(100, 100, [&](Canvas& c) {
    c.DropShadow(box, {}, {.y = 10, .spread = -5, .color = Color::Rgb(0, 0, 0)});
  });
  EXPECT_EQ(shrunk.Pixel(33, 75).a, 0);
  EXPECT_EQ(shrunk.Pixel(50, 72).a, 255);
}

TEST(CanvasTest, ShadowsLookTheSameAtDoubleScale) {
  Rect box{20, 20, 40, 30};
  Shadow sh{.x = 2, .y = 4, .blur = 12, .spread = 2, .color = Color::Rgba(0, 0, 0, 200)};
  auto one = Draw(80, 80, [&](Canvas& c) { c.DropShadow(box, Corners::All(6), sh); });
  auto two = Draw(
      80, 80, [&](Canvas& c) { c.DropShadow(box, Corners::All(6), sh); }, 2);
  for (auto [x, y] : {std::pair{62, 40}, {66, 50}, {40, 56}, {40, 60}}) {
    EXPECT_NEAR(one.Pixel(x, y).a, two.Pixel(2 * x, 2 * y).a, 12) << x << "," << y;
  }
}

TEST(CanvasTest, InsetShadowDarkensTheInsideEdge) {
  auto b = Draw(60, 60, [](Canvas& c) {
    c.InsetShadow({0, 0, 60, 60}, Corners::All(10),
                  {.blur = 8, .spread = 2, .color = Color::Rgb(0, 0, 0)});
  });
  EXPECT_GT(b.Pixel(1, 30).a, 120);
  EXPECT_EQ(b.Pixel(30, 30).a, 0);
  auto offset = Draw(60, 60, [](Canvas& c) {
    c.InsetShadow({0, 0, 60, 60}, {}, {.y = 6, .color = Color::Rgb(0, 0, 0)});
  });
  EXPECT_EQ(offset.Pixel(30, 3).a, 255);  // the top band, uncovered by the shifted hole
  EXPECT_EQ(offset.Pixel(30, 57).a, 0);
}

TEST(CanvasTest, BlurredSubtreeAndBlurredImage) {
  auto b = Draw(80, 80, [](Canvas& c) {
    c.Blurred(4, {0, 0, 80, 80}, [&] { c.FillRect({20, 20, 40, 40}, kRed); });
  });
  EXPECT_GT(b.Pixel(40, 40).a, 250);
  int edge = b.Pixel(20, 40).a;
  EXPECT_GT(edge, 80);
  EXPECT_LT(edge, 180);
  EXPECT_GT(b.Pixel(16, 40).a, 0);
  EXPECT_EQ(b.Pixel(2, 40).a, 0);

  // A blurred picture keeps opaque edges (edge pixels repeat) and a flat
  // colour stays flat; the cache gives the same pixels again.
  std::vector<uint8_t> rgba(16 * 16 * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 10;
    rgba[i + 1] = 200;
    rgba[i + 2] = 30;
    rgba[i + 3] = 255;
  }
  auto pic = image::Bitmap::FromRgba(16, 16, rgba);
  for (int round = 0; round < 2; ++round) {
    auto d = Draw(50, 50, [&](Canvas& c) {
      c.DrawBlurredImage(pic, {5, 5, 40, 40}, Fit::Cover, 6);
    });
    EXPECT_TRUE(Close(d.Pixel(5, 5), Color::Rgb(10, 200, 30), 3)) << d.Pixel(5, 5);
    EXPECT_TRUE(Close(d.Pixel(25, 25), Color::Rgb(10, 200, 30), 3));
    EXPECT_EQ(d.Pixel(2, 2).a, 0);
  }
}

TEST(BlurTest, BoxBlurKeepsTheTotal) {
  std::vector<uint8_t> a(41 * 41, 0);
  a[20 * 41 + 20] = 255;
  for (int i = 0; i < 8; ++i) a[size_t(5 * 41 + 5 + i)] = 255;
  long before = 0, after = 0;
  for (uint8_t v : a) before += v;
  BlurA8(a, 41, 41, 41, 2);
  for (uint8_t v : a) after += v;
  // Rounding in each of the six passes may move the total a little.
  EXPECT_NEAR(double(after), double(before), before * 0.08);
  EXPECT_GT(a[20 * 41 + 21], 0);
  EXPECT_LT(a[20 * 41 + 20], 255);
}

TEST(CanvasTest, ImagesFitTheirRectangle) {
  // Two pixels: red on the left, blue on the right.
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 255};
  auto two = image::Bitmap::FromRgba(2, 1, rgba);
  struct Case {
    Fit fit;
    Point p;
    Color want;
  } cases[] = {
      {Fit::Fill, {5, 95}, kRed},        {Fit::Fill, {95, 5}, kBlue},
      {Fit::Contain, {50, 10}, Color{}}, {Fit::Contain, {5, 50}, kRed},
      {Fit::Cover, {30, 2}, kRed},       {Fit::Cover, {70, 98}, kBlue},
      {Fit::None, {49, 50}, kRed},       {Fit::None, {50, 50}, kBlue},
      {Fit::None, {10, 50}, Color{}},
  };
  // 101 high so that the centred one-pixel-high picture sits on whole pixels.
  for (const Case& k : cases) {
    auto b = Draw(100, 101, [&](Canvas& c) {
      c.DrawImage(two, {0, 0, 100, 101}, k.fit, Sampling::Nearest);
    });
    EXPECT_TRUE(Close(b.Pixel(int(k.p.x), int(k.p.y)), k.want, 2))
        << int(k.fit) << " at " << k.p << ": " << b.Pixel(int(k.p.x), int(k.p.y));
  }
  // Nearest sampling keeps hard edges; rounded corners cut the image.
  auto hard = Draw(100, 10, [&](Canvas& c) {
    c.DrawImage(two, {0, 0, 100, 10}, Fit::Fill, Sampling::Nearest, 1, Corners::All(5));
  });
  EXPECT_TRUE(Close(hard.Pixel(49, 5), kRed));
  EXPECT_TRUE(Close(hard.Pixel(50, 5), kBlue));
  EXPECT_EQ(hard.Pixel(0, 0).a, 0);
}

TEST(CanvasTest, StrokesArcsAndRotation) {
  auto b = Draw(100, 100, [](Canvas& c) {
    c.Arc({50, 50}, 40, 0, 90, 4, kRed);  // from 3 o'clock clockwise to 6 o'clock
    c.Rotated(90, {50, 50}, [&] { c.Line({50, 50}, {90, 50}, 2, kBlue); });
    c.GridLines({0, 0, 100, 100}, 40, 0, 1, Color::Rgb(0, 255, 0));
  });
  EXPECT_TRUE(Close(b.Pixel(90, 52), kRed, 40));
  EXPECT_TRUE(Close(b.Pixel(52, 90), kRed, 40));
  EXPECT_EQ(b.Pixel(10, 50).a, 0);  // the arc does not reach 9 o'clock
  EXPECT_TRUE(Close(b.Pixel(50, 80), kBlue, 40)) << b.Pixel(50, 80);  // rotated to point down
  EXPECT_GT(b.Pixel(0, 20).a, 100);                                   // grid line at x = 0
}

TEST(CanvasTest, OpacityOfAGroup) {
  auto b = Draw(10, 10, [](Canvas& c) {
    c.WithOpacity(0.5f, [&] {
      c.FillRect({0, 0, 10, 10}, kRed);
      c.FillRect({0, 0, 10, 10}, kRed);  // overlapping parts do not add up
    });
  });
  EXPECT_NEAR(b.Pixel(5, 5).a, 128, 2);
}

TEST(CanvasTest, GlyphRunsWithPerGlyphColour) {
  ASSERT_TRUE(text::UsePinnedFonts().has_value());
  text::ShapedLine line = text::ShapeLine("IIII", {.size = 40, .weight = 700});
  ASSERT_EQ(line.glyphs.size(), 4u);
  std::vector<Color> colors = {kRed, Color::Rgba(0, 0, 255, 128), Color{}, kRed};
  auto b = Draw(160, 60, [&](Canvas& c) { c.DrawGlyphs(line, {10, 45}, colors); });
  // The middle of each glyph's stem.
  auto stem = [&](size_t i) {
    const text::Glyph& g = line.glyphs[i];
    return b.Pixel(int(10 + g.x + g.advance / 2), 30);
  };
  EXPECT_TRUE(Close(stem(0), kRed, 2)) << stem(0);
  EXPECT_TRUE(Close(stem(1), Color::Rgba(0, 0, 255, 128), 3)) << stem(1);
  EXPECT_EQ(stem(2).a, 0);  // transparent: skipped
  EXPECT_TRUE(Close(stem(3), kRed, 2));
  // A range of a run in one colour.
  auto r = Draw(160, 60, [&](Canvas& c) { c.DrawGlyphs(line, {10, 45}, kBlue, 1, 2); });
  EXPECT_EQ(r.Pixel(int(10 + line.glyphs[0].x + line.glyphs[0].advance / 2), 30).a, 0);
  EXPECT_TRUE(
      Close(r.Pixel(int(10 + line.glyphs[2].x + line.glyphs[2].advance / 2), 30), kBlue, 2));
}

TEST(CanvasTest, ShadowsAtTheEndsOfTheirRanges) {
  Rect box{150, 150, 100, 60};
  // The widest blur skins may ask: it reaches three deviations (96 px) out.
  auto wide = Draw(400, 400, [&](Canvas& c) {
    c.DropShadow(box, Corners::All(16), {.blur = 64, .spread = 32, .color = Color::Rgb(0, 0, 0)});
  });
  EXPECT_GT(wide.Pixel(box.Right() + 40, 180).a, 60);
  EXPECT_GT(wide.Pixel(box.Right() + 100, 180).a, 0);
  EXPECT_EQ(wide.Pixel(box.Right() + 140, 180).a, 0);
  // A spread that swallows the shape draws nothing and does not fail.
  auto none = Draw(400, 400, [&](Canvas& c) {
    c.DropShadow({150, 150, 40, 40}, {},
                 {.y = 50, .blur = 10, .spread = -32, .color = Color::Rgb(0, 0, 0)});
    c.InsetShadow({150, 150, 40, 40}, {}, {.blur = 64, .spread = 32, .color = Color::Rgb(0, 0, 0)});
  });
  EXPECT_EQ(none.Pixel(170, 215).a, 0);
  EXPECT_GT(none.Pixel(170, 170).a, 200);  // the inset shadow fills a box its spread closed
  // Borders up to 16 px, a ring outside the edge.
  Color cs[4] = {kRed, kRed, kRed, kRed};
  auto thick = Draw(100, 100, [&](Canvas& c) {
    c.Borders({20, 20, 60, 60}, Corners::All(20), Insets::All(16), cs);
  });
  EXPECT_TRUE(Close(thick.Pixel(50, 35), kRed));
  EXPECT_EQ(thick.Pixel(50, 37).a, 0);
}

TEST(CanvasTest, PolylinesAndPolygons) {
  Point zig[] = {{10, 10}, {50, 50}, {90, 10}};
  auto b = Draw(100, 60, [&](Canvas& c) {
    c.FillPolygon(zig, Fill::Solid(Color::Rgba(0, 0, 255, 255)));
    c.Polyline(zig, 4, kRed);
  });
  EXPECT_TRUE(Close(b.Pixel(50, 20), kBlue, 2));  // inside the triangle
  EXPECT_TRUE(Close(b.Pixel(30, 30), kRed, 2));   // on the first segment
  EXPECT_EQ(b.Pixel(50, 58).a, 0);
}

TEST(PngTest, EncodesWhatItDecodes) {
  auto b = Draw(8, 4, [](Canvas& c) {
    c.FillRect({0, 0, 4, 4}, kRed);
    c.FillRect({4, 0, 4, 4}, Color::Rgba(0, 0, 255, 100));
  });
  auto png = EncodePng(b);
  ASSERT_THAT(png, IsOk());
  auto back = image::Decode({reinterpret_cast<const uint8_t*>(png->data()), png->size()});
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Pixel(1, 1), kRed);
  EXPECT_TRUE(Close(back->Pixel(6, 1), Color::Rgba(0, 0, 255, 100), 1));
  EXPECT_FALSE(EncodePng(image::Bitmap{}).has_value());
}

}  // namespace
}  // namespace sonavel::framework::paint
