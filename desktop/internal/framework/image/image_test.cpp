#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/image/decode.h"
#include "framework/image/svg.h"
#include "framework/testkit/encode.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::framework::image {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// ---- fixtures made by the libraries' own encoders ----

std::vector<uint8_t> Rgba(int w, int h, auto pixel) {
  std::vector<uint8_t> v;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Color c = pixel(x, y);
      v.insert(v.end(), {c.r, c.g, c.b, c.a});
    }
  return v;
}

std::vector<uint8_t> Png(int w, int h, const std::vector<uint8_t>& rgba) {
  return testkit::EncodePng(w, h, rgba);
}
std::vector<uint8_t> Jpeg(int w, int h, const std::vector<uint8_t>& rgba) {
  return testkit::EncodeJpeg(w, h, rgba, 95);
}
std::vector<uint8_t> Webp(int w, int h, const std::vector<uint8_t>& rgba) {
  return testkit::EncodeWebp(w, h, rgba);
}

Color Quadrants(int x, int y, int w, int h) {
  if (y < h / 2) return x < w / 2 ? Color::Rgb(255, 0, 0) : Color::Rgb(0, 255, 0);
  return x < w / 2 ? Color::Rgb(0, 0, 255) : Color::Rgba(255, 255, 255, 128);
}

bool Close(Color a, Color b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
         std::abs(a.a - b.a) <= tol;
}

TEST(DecodeTest, EveryFormatDecodesToTheSamePicture) {
  int w = 32, h = 16;
  auto rgba = Rgba(w, h, [&](int x, int y) { return Quadrants(x, y, w, h); });
  auto opaque = Rgba(w, h, [&](int x, int y) {
    Color c = Quadrants(x, y, w, h);
    return c.WithAlpha(255);
  });
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Format format;
    bool alpha;
    int tolerance;
  } cases[] = {
      {"png", Png(w, h, rgba), Format::Png, true, 1},
      {"webp", Webp(w, h, rgba), Format::Webp, true, 1},
      {"jpeg", Jpeg(w, h, opaque), Format::Jpeg, false, 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Sniff(k.bytes), k.format);
    auto hd = ReadHeader(k.bytes);
    ASSERT_THAT(hd, IsOk());
    EXPECT_EQ(hd->width, w);
    EXPECT_EQ(hd->height, h);
    auto b = Decode(k.bytes);
    ASSERT_THAT(b, IsOk());
    ASSERT_EQ(b->Width(), w);
    ASSERT_EQ(b->Height(), h);
    for (auto [x, y] : {std::pair{4, 4}, {28, 4}, {4, 12}, {28, 12}}) {
      Color want = Quadrants(x, y, w, h);
      if (!k.alpha) want = want.WithAlpha(255);
      EXPECT_TRUE(Close(b->Pixel(x, y), want, k.tolerance))
          << x << "," << y << ": " << b->Pixel(x, y) << " want " << want;
    }
  }
}

// A lossless WebP and a PNG of the same straight pixels premultiply into
// the very same words, translucent pixels included.
TEST(DecodeTest, LosslessWebpAndPngGiveTheSameWords) {
  int w = 7, h = 5;
  auto rgba = Rgba(w, h, [](int x, int y) {
    return Color::Rgba(uint8_t(37 * x + y), uint8_t(200 - 9 * y), uint8_t(11 * x * y),
                       uint8_t(x == 0 ? 255 : (x * 53 + y * 31) % 256));
  });
  auto png = Decode(Png(w, h, rgba));
  auto webp = Decode(Webp(w, h, rgba));
  ASSERT_THAT(png, IsOk());
  ASSERT_THAT(webp, IsOk());
  EXPECT_TRUE(std::ranges::equal(png->Words(), webp->Words()));
}

TEST(DecodeTest, RefusesBadInputBeforeDecoding) {
  auto rgba = Rgba(40, 30, [](int, int) { return Color::Rgb(1, 2, 3); });
  auto png = Png(40, 30, rgba);
  EXPECT_THAT(Decode(png, {.maxWidth = 39}), ErrorIs(ErrTooLarge));
  EXPECT_THAT(Decode(png, {.maxPixels = 1199}), ErrorIs(ErrTooLarge));
  EXPECT_THAT(Decode(Jpeg(40, 30, rgba), {.maxHeight = 20}), ErrorIs(ErrTooLarge));
  EXPECT_THAT(Decode(Webp(40, 30, rgba), {.maxWidth = 20}), ErrorIs(ErrTooLarge));

  std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
  EXPECT_THAT(Decode(text), ErrorIs(ErrUnknownFormat));
  EXPECT_THAT(Decode({}), ErrorIs(ErrUnknownFormat));
  for (auto bytes : {png, Jpeg(40, 30, rgba), Webp(40, 30, rgba)}) {
    bytes.resize(bytes.size() / 2);  // cut in the middle of the pixel data
    EXPECT_THAT(Decode(bytes), ErrorIs(ErrCorrupt));
  }
}

TEST(DecodeTest, DecodeToFitKeepsTheAspectRatio) {
  auto rgba = Rgba(
      400, 200, [](int x, int) { return x < 200 ? Color::Rgb(200, 0, 0) : Color::Rgb(0, 0, 200); });
  for (auto bytes : {Png(400, 200, rgba), Jpeg(400, 200, rgba)}) {
    auto b = DecodeToFit(bytes, 100, 100);
    ASSERT_THAT(b, IsOk());
    EXPECT_EQ(b->Width(), 100);
    EXPECT_EQ(b->Height(), 50);
    EXPECT_TRUE(Close(b->Pixel(10, 25), Color::Rgb(200, 0, 0), 12));
    EXPECT_TRUE(Close(b->Pixel(90, 25), Color::Rgb(0, 0, 200), 12));
  }
  auto small = DecodeToFit(Png(400, 200, rgba), 1000, 1000);
  ASSERT_THAT(small, IsOk());
  EXPECT_EQ(small->Width(), 400);  // never scaled up
}

// Catmull-Rom keeps a linear ramp linear away from the borders, up and
// down and over many rows: every output row reads its own source rows.
TEST(ResizeTest, VerticalRampStaysARamp) {
  struct size {
    int from, to;
  };
  // Source heights whose ramp steps are whole (255 / (from − 1)).
  for (size c : {size{256, 37}, size{52, 200}, size{256, 255}, size{86, 258}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto ramp = Bitmap::FromRgba(3, c.from, Rgba(3, c.from, [&](int, int y) {
                                   const auto v = uint8_t(y * 255 / (c.from - 1));
                                   return Color::Rgb(v, v, v);
                                 }));
    Bitmap r = Resize(ramp, 3, c.to);
    ASSERT_EQ(r.Height(), c.to);
    const double scale = double(c.from) / c.to;
    for (int i = 0; i < c.to; ++i) {
      const double src = (i + 0.5) * scale - 0.5;
      if (src < 4 * std::max(1.0, scale) || src > c.from - 1 - 4 * std::max(1.0, scale)) continue;
      EXPECT_NEAR(r.Pixel(1, i).g, src * 255 / (c.from - 1), 1) << i;
    }
  }
}

TEST(ResizeTest, CatmullRomKeepsFlatAreasAndAlphaEdges) {
  // A flat colour stays flat (the kernel's weights sum to one, no ringing).
  auto flat =
      Bitmap::FromRgba(10, 10, Rgba(10, 10, [](int, int) { return Color::Rgb(90, 140, 30); }));
  for (auto [w, h] : {std::pair{3, 3}, {25, 17}}) {
    Bitmap r = Resize(flat, w, h);
    ASSERT_EQ(r.Width(), w);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) EXPECT_TRUE(Close(r.Pixel(x, y), Color::Rgb(90, 140, 30), 1));
  }
  // A white shape on transparency does not get a dark fringe.
  auto shape = Bitmap::FromRgba(
      16, 16, Rgba(16, 16, [](int x, int) { return x < 8 ? Color::Rgb(255, 255, 255) : Color{}; }));
  Bitmap r = Resize(shape, 6, 6);
  for (int x = 0; x < 6; ++x) {
    Color c = r.Pixel(x, 3);
    if (c.a > 20) {
      EXPECT_GE(c.r, 240) << x;
    }
  }
  // Downscaling a fine checkerboard averages it.
  auto checker =
      Bitmap::FromRgba(64, 64, Rgba(64, 64, [](int x, int y) {
                         return (x + y) % 2 ? Color::Rgb(255, 255, 255) : Color::Rgb(0, 0, 0);
                       }));
  Color mid = Resize(checker, 8, 8).Pixel(4, 4);
  EXPECT_NEAR(mid.r, 128, 3);
}

// An area is resampled as a copy of it would be, word for word, whatever
// its place in the picture; an area not wholly inside gives nothing.
TEST(ResizeTest, AnAreaResamplesAsItsCopy) {
  // Every pixel differs from its neighbours, so a shifted or mis-strided
  // read shows.
  const int w = 41, h = 29;
  auto src = Bitmap::FromRgba(w, h, Rgba(w, h, [](int x, int y) {
                                return Color::Rgba(uint8_t(x * 6), uint8_t(y * 8),
                                                   uint8_t((x * 7 + y * 13) % 256),
                                                   uint8_t(255 - (x + y) % 5 * 40));
                              }));
  auto copyOf = [&](Area a) {
    std::vector<uint32_t> px;
    for (int y = a.y; y < a.y + a.height; ++y) {
      for (int x = a.x; x < a.x + a.width; ++x) px.push_back(src.Words()[size_t(y * w + x)]);
    }
    return Bitmap::FromPremultiplied(a.width, a.height, std::move(px));
  };
  struct Case {
    Area area;
    int width, height;
  } cases[] = {
      {{6, 0, 29, 29}, 11, 11},   // the middle square of a wide picture, shrunk
      {{0, 0, w, h}, 13, 9},      // all of it
      {{40, 28, 1, 1}, 3, 3},     // the last pixel, grown
      {{3, 5, 20, 7}, 20, 7},     // the same size
      {{10, 2, 17, 25}, 30, 12},  // grown one way, shrunk the other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.area.x) + "," + std::to_string(c.area.y) + " " +
                 std::to_string(c.area.width) + "x" + std::to_string(c.area.height));
    Bitmap got = ResizeArea(src, c.area, c.width, c.height);
    Bitmap want = Resize(copyOf(c.area), c.width, c.height);
    ASSERT_EQ(got.Width(), c.width);
    ASSERT_EQ(got.Height(), c.height);
    EXPECT_TRUE(std::ranges::equal(got.Words(), want.Words()));
  }
  for (Area out : {Area{35, 0, 7, 7}, Area{0, 25, 5, 5}, Area{-1, 0, 4, 4}, Area{0, 0, 0, 3}}) {
    EXPECT_TRUE(ResizeArea(src, out, 4, 4).Empty());
  }
  EXPECT_TRUE(ResizeArea(src, {0, 0, 4, 4}, 0, 4).Empty());
}

TEST(BitmapTest, PixelsRoundTrip) {
  std::vector<uint8_t> grey = {0, 128, 255, 64};
  Bitmap g = Bitmap::FromGray(2, 2, grey);
  EXPECT_EQ(g.Pixel(1, 0), Color::Rgb(128, 128, 128));
  EXPECT_EQ(g.Pixel(0, 1), Color::Rgb(255, 255, 255));
  EXPECT_EQ(g.Pixel(5, 5), Color{});
  auto rgba = Rgba(3, 1, [](int x, int) { return Color::Rgba(uint8_t(x * 100), 50, 200, 200); });
  // Premultiplied storage keeps straight colours within one step.
  auto back = Bitmap::FromRgba(3, 1, rgba).ToRgba();
  ASSERT_EQ(back.size(), rgba.size());
  for (size_t i = 0; i < rgba.size(); ++i) EXPECT_NEAR(back[i], rgba[i], 1) << i;
  EXPECT_TRUE(Bitmap::FromRgba(3, 2, rgba).Empty());  // too few bytes
  EXPECT_NE(g.Id(), Bitmap::FromGray(2, 2, grey).Id());
}

constexpr const char* kCircle =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor">)"
    R"(<circle cx="12" cy="12" r="10" fill="currentColor"/></svg>)";

TEST(SvgTest, DrawsTintedAtAnyScale) {
  auto v = VectorImage::Parse(kCircle);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->IntrinsicSize(), (Size{24, 24}));
  auto px = v->Rasterize(2, Color::Rgb(200, 30, 40));
  ASSERT_THAT(px, IsOk());
  EXPECT_EQ(px->Width(), 48);
  EXPECT_TRUE(Close(px->Pixel(24, 24), Color::Rgb(200, 30, 40), 1));
  EXPECT_EQ(px->Pixel(1, 1).a, 0);
  auto wide = v->RasterizeTo(60, 30);  // fitted, centred
  ASSERT_THAT(wide, IsOk());
  EXPECT_EQ(wide->Pixel(5, 15).a, 0);
  EXPECT_GT(wide->Pixel(30, 15).a, 250);
}

// A process that never meets an SVG document librsvg must read never holds
// librsvg (and the libraries it brings): the subset's documents draw
// without it; the first other document opens it and draws.
TEST(SvgTest, TheLibraryIsOpenedByTheFirstDocumentOutsideTheSubset) {
  // In a process of its own: the other tests of this program open it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::sonavel::testing::Mapped("librsvg")) {
          std::fputs("librsvg mapped before any document\n", stderr);
          std::exit(1);
        }
        auto lite = VectorImage::Parse(kCircle);
        if (!lite.has_value() || !lite->Rasterize(1).has_value() ||
            ::sonavel::testing::Mapped("librsvg")) {
          std::fputs("the subset's document opened librsvg\n", stderr);
          std::exit(2);
        }
        // A style attribute is librsvg's.
        auto v =
            VectorImage::Parse(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
                               R"(<circle cx="12" cy="12" r="10" style="fill:#000"/></svg>)");
        if (!v.has_value()) {
          std::fprintf(stderr, "parse: %s\n", v.error().Text().c_str());
          std::exit(3);
        }
        auto px = v->Rasterize(1, Color::Rgb(200, 30, 40));
        if (!px.has_value() || !Close(px->Pixel(12, 12), Color::Rgb(200, 30, 40), 1) ||
            px->Pixel(0, 0).a != 0) {
          std::fputs("the first document drew wrong\n", stderr);
          std::exit(4);
        }
        if (!::sonavel::testing::Mapped("librsvg")) {
          std::fputs("librsvg not mapped after a document\n", stderr);
          std::exit(5);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SvgTest, LuminanceMasksAreHonoured) {
  // The mask is white on the left half and black on the right: only the
  // left half of the red square shows.
  auto v =
      VectorImage::Parse(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10">)svg"
                         R"svg(<mask id="m"><rect width="10" height="10" fill="white"/>)svg"
                         R"svg(<rect x="10" width="10" height="10" fill="black"/></mask>)svg"
                         R"svg(<rect width="20" height="10" fill="red" mask="url(#m)"/></svg>)svg");
  ASSERT_THAT(v, IsOk());
  auto px = v->Rasterize(1);
  ASSERT_THAT(px, IsOk());
  EXPECT_TRUE(Close(px->Pixel(4, 5), Color::Rgb(255, 0, 0), 2));
  EXPECT_EQ(px->Pixel(15, 5).a, 0);
}

TEST(SvgTest, RefusesNonSvg) {
  EXPECT_THAT(VectorImage::Parse("<html>nope"), ErrorIs(ErrBadSvg));
  EXPECT_THAT(VectorImage::Parse(""), ErrorIs(ErrBadSvg));
}

}  // namespace
}  // namespace sonavel::framework::image
