// The built-in drawings through the subset reader: drawn as librsvg draws
// them, and without librsvg at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cairo.h>
#include <fmt/format.h>

#include "framework/testkit/golden.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "ui/icons.h"

namespace sonavel::ui {
namespace {

using framework::Color;
using framework::Size;
using framework::image::Bitmap;
using framework::image::SvgReader;
namespace testkit = framework::testkit;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

struct drawing {
  std::string name;  // for messages
  std::string_view body;
};

// Every body the tables hold: the icon table, the generated bodies the
// extra table replaced, the glyphs, the genre art and the skins' own.
std::vector<drawing> AllDrawings() {
  std::vector<drawing> out;
  for (const std::string& n : iconNames()) {
    out.push_back({"icon " + n, iconBody(n, false)});
    if (auto g = generatedIconBody(n); !g.empty() && g != iconBody(n, false)) {
      out.push_back({"generated " + n, g});
    }
  }
  for (const std::string& n : glyphNames()) out.push_back({"glyph " + n, iconBody(n, true)});
  for (const std::string& n : genreArtNames()) {
    out.push_back({"genre " + n, iconBody("genre:" + n, true)});
  }
  for (const std::string& n : skinOnlyNames()) out.push_back({"skin " + n, skinOnlyBody(n)});
  return out;
}

// Draws into a surface of its own at a box that is not on whole pixels.
Bitmap DrawOffset(const VectorImage& v, std::optional<Color> tint) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 30);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 1.5, 1.5);
  v.Draw(cr, {2.3f, 1.7f, 19.4f, 14.6f}, tint);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  Bitmap b = framework::image::BitmapFromSurface(s);
  cairo_surface_destroy(s);
  return b;
}

// Measured here: no channel of any pixel differs (both readers end in
// the same cairo paths, equal after cairo's fixed-point rounding). The
// bound leaves a step of rounding for another cairo or librsvg.
constexpr int kMaxChannelDiff = 2;
constexpr double kMaxMeanDiff = 0.05;

TEST(IconSvgTest, SubsetDrawsEveryBuiltInDrawingAsLibrsvgDoes) {
  const std::optional<Color> tints[] = {std::nullopt, Color::Rgb(200, 30, 40),
                                        Color{255, 255, 255, 0xE6}};
  int worst = 0;
  double worstMean = 0;
  std::string worstAt;
  for (const drawing& d : AllDrawings()) {
    ASSERT_FALSE(d.body.empty()) << d.name;
    for (float stroke : {1.2f, 1.8f, 2.2f}) {
      const std::string doc = iconDocument(d.body, stroke);
      auto lite = VectorImage::Parse(doc, SvgReader::kSubset);
      ASSERT_THAT(lite, IsOk()) << d.name << " is outside the subset";
      auto rsvg = VectorImage::Parse(doc, SvgReader::kLibrsvg);
      ASSERT_THAT(rsvg, IsOk()) << d.name;
      EXPECT_EQ(lite->IntrinsicSize(), rsvg->IntrinsicSize()) << d.name;
      for (const auto& tint : tints) {
        std::vector<std::pair<std::string, std::pair<Bitmap, Bitmap>>> cases;
        for (int px : {16, 24, 48}) {
          for (int scale : {1, 2}) {
            auto a = lite->RasterizeTo(px * scale, px * scale, tint);
            auto b = rsvg->RasterizeTo(px * scale, px * scale, tint);
            ASSERT_THAT(a, IsOk());
            ASSERT_THAT(b, IsOk());
            cases.push_back({fmt::format("{}px x{}", px, scale), {*a, *b}});
          }
        }
        cases.push_back({"offset", {DrawOffset(*lite, tint), DrawOffset(*rsvg, tint)}});
        for (const auto& [where, pair] : cases) {
          testkit::Difference diff = testkit::Compare(pair.first, pair.second, 0);
          std::string at = fmt::format("{} stroke {} {} tint {}", d.name, stroke, where,
                                       tint ? int(tint->r) : -1);
          EXPECT_EQ(diff.width, pair.first.Width()) << at << ": sizes differ";
          EXPECT_LE(diff.maxDelta, kMaxChannelDiff) << at;
          EXPECT_LE(diff.meanDelta, kMaxMeanDiff) << at;
          if (diff.maxDelta > worst || (diff.maxDelta == worst && diff.meanDelta > worstMean)) {
            worst = diff.maxDelta;
            worstMean = diff.meanDelta;
            worstAt = at;
          }
        }
      }
    }
  }
  std::printf("largest difference: %d (mean %.4f) at %s\n", worst, worstMean, worstAt.c_str());
}

constexpr const char* kGradient =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
    R"(<linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient>)"
    R"svg(<rect width="24" height="24" fill="url(#g)"/></svg>)svg";

// With librsvg's file name pointing nowhere every built-in drawing still
// parses, sizes and draws, and librsvg is never mapped; a document outside
// the subset then fails with the loader's reason.
TEST(IconSvgTest, BuiltInDrawingsNeverLoadLibrsvg) {
  // In a process of its own: the other tests of this program open librsvg.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        framework::image::SetSvgLibraryName("librsvg-missing-2.so.2");
        for (const drawing& d : AllDrawings()) {
          auto v = VectorImage::Parse(iconDocument(d.body, 1.8f));
          if (!v.has_value()) {
            std::fprintf(stderr, "%s: %s\n", d.name.c_str(), v.error().Text().c_str());
            std::exit(1);
          }
          auto px = v->Rasterize(2, Color::Rgb(200, 30, 40));
          if (v->IntrinsicSize() != Size{24, 24} || !px.has_value() ||
              std::none_of(px->Words().begin(), px->Words().end(),
                           [](uint32_t w) { return (w >> 24) == 0xff; })) {
            std::fprintf(stderr, "%s drew nothing\n", d.name.c_str());
            std::exit(2);
          }
        }
        // The program's own caches go the same way.
        if (icon("play", 1.8f).Empty() || glyph("genre:jazz", 1.4f).Empty() ||
            !SkinIcon("heart").has_value()) {
          std::exit(3);
        }
        if (::sonavel::testing::Mapped("librsvg")) {
          std::fputs("librsvg mapped\n", stderr);
          std::exit(4);
        }
        auto g = VectorImage::Parse(kGradient);
        if (g.has_value() || g.error().Text().find("librsvg-missing-2.so.2") == std::string::npos) {
          std::fprintf(stderr, "gradient: %s\n",
                       g.has_value() ? "parsed" : g.error().Text().c_str());
          std::exit(5);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IconSvgTest, DocumentsOutsideTheSubsetStillGoToLibrsvg) {
  auto g = VectorImage::Parse(kGradient);
  ASSERT_THAT(g, IsOk());
  EXPECT_THAT(VectorImage::Parse(kGradient, SvgReader::kSubset),
              ErrorHasText(::testing::HasSubstr("outside the subset")));
  auto px = g->Rasterize(1);
  ASSERT_THAT(px, IsOk());
  EXPECT_EQ(px->Pixel(12, 12), Color::Rgb(255, 0, 0)) << "the gradient's one stop";
  EXPECT_THAT(VectorImage::Parse("<svg", SvgReader::kLibrsvg),
              ErrorIs(framework::image::ErrBadSvg));
}

}  // namespace
}  // namespace sonavel::ui
