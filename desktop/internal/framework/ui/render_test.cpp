// Golden images: small frames rendered headless with the pinned fonts,
// compared with PNG files in testdata/ (SONAVEL_UPDATE_GOLDENS=1 rewrites them).
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/ui/painter.h"
#include "testing/matchers.h"

namespace sonavel::framework::ui {
namespace {

using testkit::Harness;
using testkit::MatchesGolden;

// Wraps path markup in a 24 by 24 viewBox with a rounded 1.8 stroke and no fill. Strokes use
// currentColor, so an icon takes the text colour where it is drawn; a shape that wants a fill must
// set its own.
image::VectorImage Svg(const char* body) {
  std::string doc =
      std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )") +
      R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)" +
      body + "</svg>";
  auto v = image::VectorImage::Parse(doc);
  // EXPECT rather than ASSERT, since gtest's fatal checks need a function returning void. A failed
  // parse is recorded, and the empty image below lets the caller go on without reading an empty
  // optional.
  EXPECT_TRUE(v.has_value());
  return v.value_or(image::VectorImage{});
}

// A picture made in the test: a diagonal colour ramp.
image::Bitmap Ramp(int w, int h) {
  // Four bytes a pixel, row by row. Red grows with x and green with y, and the integer division
  // keeps both under 255: for w = 32 the last column has 255 * 31 / 32 = 247.
  std::vector<uint8_t> rgba;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      rgba.insert(rgba.end(), {uint8_t(255 * x / w), uint8_t(255 * y / h), 160, 255});
  return image::Bitmap::FromRgba(w, h, rgba);
}

TEST(GoldenTest, Pill) {
  Harness h({.size = {150, 44}});
  // Stops the test with the harness's own error before anything is built, so a failed setup is not
  // reported as a picture mismatch.
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  h.Build([](Ctx& c) {
    c.Root().Background(Color::FromRgb(0x20242c)).Center().Children([&] {
      // The radius of 12 is half the height of 24, which makes both ends full half circles; the
      // dot below does the same with 3.5 for a size of 7.
      c.Row("pill")
          .Height(24)
          .Padding(0, 9)
          .Gap(4)
          .Radius(12)
          .Align(Align::Center)
          .Background(Color::Rgba(0, 0, 0, 143))
          .Border(1, Color::Rgba(255, 255, 255, 60))
          .Children([&] {
            // Shrink(0) holds the dot at 7 wide when the row runs short of room; squeezed, it
            // would no longer be round.
            c.Box().Size(7, 7).Radius(3.5f).Shrink(0).Background(Color::FromRgb(0xff3b30));
            c.Text("LIVE · 128k").FontSize(11).FontWeight(600).TextColor(Color::Rgb(255, 255, 255));
          });
    });
  });
  EXPECT_TRUE(MatchesGolden(h.Render(), "testdata/pill.png"));
}

TEST(GoldenTest, CardWithShadowsGradientAndBlur) {
  Harness h({.size = {180, 150}});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  // The build callback captures this by reference, so it has to be declared outside the callback
  // and live until Render.
  image::Bitmap art = Ramp(32, 32);
  h.Build([&](Ctx& c) {
    c.Root().Background(Color::FromRgb(0xeef0f4)).Padding(16).Children([&] {
      c.Column("card")
          .Grow(1)
          .Radius(14)
          .Clip()
          .Background(Color::Rgb(255, 255, 255))
          .Shadow({.y = 6, .blur = 20, .color = Color::Rgba(0, 0, 0, 70)})
          .Shadow({.blur = 2, .spread = 1, .color = Color::Rgba(0, 0, 0, 30)})
          .Children([&] {
            c.Box("hero").Height(64).Children([&] {
              // The same bitmap is drawn twice in the hero: here blurred and pinned to all four
              // edges, and below the gradient as a sharp cover with rounded corners and a shadow.
              c.Image(art).Key("backdrop").Absolute().Left(0).Top(0).Right(0).Bottom(0).Blur(6);
              c.Box().Absolute().Left(0).Top(0).Right(0).Bottom(0).Background(paint::Fill::Linear(
                  180, {{0, Color::Rgba(0, 0, 0, 0)}, {1, Color::Rgba(0, 0, 0, 120)}}));
              c.Image(art).Key("cover").Absolute().Left(12).Top(12).Size(40, 40).Radius(8).Shadow(
                  {.y = 2, .blur = 6, .color = Color::Rgba(0, 0, 0, 100)});
            });
            // The inset shadow falls inside the well's own edges, while the two on the card fall
            // outside it, so this one picture covers both kinds.
            c.Box("well")
                .Margin(10)
                .Height(36)
                .Radius(8)
                .Background(Color::FromRgb(0xf4f5f7))
                .Shadow({.y = 2, .blur = 6, .color = Color::Rgba(0, 0, 0, 60), .inset = true});
          });
    });
  });
  EXPECT_TRUE(MatchesGolden(h.Render(), "testdata/card.png"));
}

TEST(GoldenTest, ScriptsAndEllipsis) {
  Harness h({.size = {200, 214}});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  h.Build([](Ctx& c) {
    c.Root().Background(Color::Rgb(255, 255, 255)).Padding(8).Gap(4).FontSize(15).Children([&] {
      c.Text("Radio Paradise — Main Mix");
      c.Text("Наше Радио, Москва");
      c.Text("KBS 클래식 FM 라디오");
      c.Text("中国之声 新闻广播");
      c.Text("إذاعة القرآن الكريم").Key("arabic");
      c.Text("Chill 🎧 Lounge");
      // The fixed width of 150 is too narrow for this name, which brings out the ellipsis.
      c.Text("A name far too long for the box it is in")
          .MinWidth(0)
          .Width(150)
          .TextColor(Color::FromRgb(0x8a8a8e));
      // 184 is the whole content width, 200 less the padding of 8 on each side, so the word is
      // centred in the window too.
      c.Text("Centred").Width(184).TextAlign(text::Align::Center).FontWeight(700);
    });
  });
  EXPECT_TRUE(MatchesGolden(h.Render(), "testdata/scripts.png"));
}

TEST(GoldenTest, RightToLeftRowWithIcons) {
  Harness h({.size = {220, 48}});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  // The path's own fill and stroke attributes override the wrapper's, giving a solid shape, while
  // the star below keeps the wrapper's outline.
  auto play = Svg(
      R"(<path d="M7 4.5v15a1 1 0 0 0 1.5.86l12.4-7.5a1 1 0 0 0 0-1.72L8.5 3.64A1 1 0 0 0 7 4.5z" fill="currentColor" stroke="none"/>)");
  auto star =
      Svg(R"(<path d="M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1L3.2 9.5l6.1-.9z"/>)");
  h.Build([&](Ctx& c) {
    c.Root().Background(Color::FromRgb(0x1c1c1e)).TextColor(Color::FromRgb(0xf2f2f7)).Children([&] {
      // Rtl lays the children out from the right, so the play icon stands at the right edge and
      // the star at the left.
      c.Row("row").Rtl().Height(48).Padding(0, 12).Gap(10).Align(Align::Center).Children([&] {
        c.Icon(play, 20).TextColor(Color::FromRgb(0x5b8cff));
        // The text gets what the rest leaves: 220 - 24 of padding - 38 of icons - 20 of gaps =
        // 138. MinWidth(0) lets it go below its natural width instead of pushing the star out.
        c.Text("راديو الموسيقى العربية الكلاسيكية").Grow(1).MinWidth(0).FontSize(14);
        c.Icon(star, 18);
      });
    });
  });
  EXPECT_TRUE(MatchesGolden(h.Render(), "testdata/rtl_row.png"));
}

TEST(GoldenTest, RichParagraph) {
  Harness h({.size = {220, 84}});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  text::RichText r;
  r.text = "Episode 12: the band talks about the new album, the tour and why they left the label.";
  // Spans are offsets into the text with the end left out: 0 to 11 is "Episode 12:", 37 to 46 is
  // "new album" without its comma, and 52 to 56 is "tour". Any edit to the text has to move them.
  r.spans.push_back({.start = 0, .end = 11, .bold = true});
  r.spans.push_back({.start = 37, .end = 46, .italic = true});
  r.spans.push_back({.start = 52,
                     .end = 56,
                     .underline = true,
                     .hasColor = true,
                     .color = Color::FromRgb(0x2f6fec),
                     .link = "notes/tour"});
  h.Build([&](Ctx& c) {
    c.Root().Background(Color::Rgb(255, 255, 255)).Padding(8).Children([&] {
      // Three lines at 13 * 1.35 = 17.55 take about 53 of the 68 left inside the padding.
      c.Rich(r).Key("notes").Lines(3).FontSize(13).LineHeight(text::LineHeight::Times(1.35f));
    });
  });
  EXPECT_TRUE(MatchesGolden(h.Render(), "testdata/rich.png"));
}

TEST(GoldenTest, TransformsOpacityAndZOrderAtDoubleScale) {
  Harness h({.size = {120, 90}, .scale = 2});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  h.Build([](Ctx& c) {
    c.Root().Background(Color::Rgb(250, 250, 250)).Children([&] {
      // Built first but with the higher Z, so it must paint over "front" where they overlap, x 45
      // to 70 and y 30 to 70. Its alpha of 200 lets the orange show through there.
      c.Box("back").Absolute().Left(20).Top(20).Size(50, 50).Z(2).Radius(6).Background(
          Color::Rgba(47, 111, 236, 200));
      c.Box("front").Absolute().Left(45).Top(30).Size(50, 40).Z(1).Background(
          Color::FromRgb(0xef8f00));
      c.Box("turned")
          .Absolute()
          .Left(80)
          .Top(8)
          .Size(24, 24)
          .Rotate(30)
          .Scale(1.2f)
          .Border({3, 0, 3, 0}, Color::FromRgb(0x2e9d4f))
          .Opacity(0.6f);
      c.Canvas([](Painter& p, const Rect& r) {
         // The radius is 28 / 2 - 2 = 12; half of the 3 wide stroke brings it to 13.5, still
         // inside the box's 14.
         p.Arc(r.Center(), r.w / 2 - 2, -90, 180, 3, Color::FromRgb(0xd32f2f),
               paint::LineCap::Round);
       })
          .Absolute()
          .Left(6)
          .Top(56)
          .Size(28, 28);
    });
  });
  image::Bitmap px = h.Render();
  // Render returns device pixels: 120 at scale 2 is 240.
  EXPECT_EQ(px.Width(), 240);
  EXPECT_TRUE(MatchesGolden(px, "testdata/layers@2x.png"));
}

// Any blur radius of an image still shows it (an even field of its colour
// once the blur is far wider than the picture), and shadows asked beyond
// their range are drawn at its edge rather than dropped.
TEST(PaintLimitsTest, HugeBlursAndShadowsStillDraw) {
  std::vector<uint8_t> red(8 * 8 * 4);
  // The buffer starts zeroed, so setting red and alpha alone gives an opaque red with green and
  // blue at 0.
  for (size_t i = 0; i < red.size(); i += 4) red[i] = 220, red[i + 3] = 255;
  image::Bitmap pic = image::Bitmap::FromRgba(8, 8, red);
  // Even the smallest radius is far wider than the 8 pixel picture; infinity checks that no size
  // or offset worked out from the radius breaks the drawing.
  for (float r : {40.f, 1e6f, std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(r);
    Harness h({.size = {300, 160}, .scale = 2});
    h.Build([&](Ctx& c) {
      c.Root().Background(Color::Rgb(255, 255, 255)).AsRow().Align(Align::Start).Children([&] {
        c.Image(pic).Size(100, 100).Blur(r);
        c.Box()
            .Margin(30)
            .Size(50, 50)
            .Background(Color::Rgb(255, 255, 255))
            .Shadow({.blur = r, .spread = r, .color = Color::Rgba(0, 0, 0, 255)});
      });
    });
    image::Bitmap img = h.Render();
    // The image covers 200 by 200 device pixels, so this is its middle. Low green is the telling
    // check: the white page alone would also pass the one on red.
    Color mid = img.Pixel(100, 100);
    EXPECT_GT(mid.r, 200);
    EXPECT_LT(mid.g, 30);
    // In device pixels: the box starts at 100 + 30 = 130, so x is 260 + 100 + 20 = 380, and y is
    // 60 + 50 = 110, half way down its side. The page is white there, so red under 250 can only
    // come from the shadow.
    Color beside = img.Pixel(2 * 130 + 100 + 20, 2 * 30 + 50);  // 10 px right of the box
    EXPECT_LT(beside.r, 250) << "no shadow beside the box";
  }
}

}  // namespace
}  // namespace sonavel::framework::ui
