// The numbers card: dispatch and errors, the output step's scaling, the
// drawing helpers, the chart's cases read back from pixels, the languages,
// and golden cards compared exactly.
#include "ui/usage_share.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

#include "framework/image/decode.h"
#include "framework/testkit/golden.h"

namespace sonavel::ui {
namespace {

namespace image = framework::image;
using ::testing::HasSubstr;

// Fails the test without stopping it and hands back an empty bitmap, so later checks can still
// run.
image::Bitmap decode(const std::string& png) {
  auto bm = image::Decode(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  EXPECT_TRUE(bm.has_value());
  return bm ? *bm : image::Bitmap();
}

// A week with one silent day. Bytes are 4000 for each second, so both metrics give bars of the
// same proportions; the totals are summed from the days, 21700 seconds in all.
UsageReport weekReport() {
  UsageReport r;
  const char* days[] = {"2026-12-24", "2026-12-25", "2026-12-26", "2026-12-27",
                        "2026-12-28", "2026-12-29", "2026-12-30"};
  int64_t secs[] = {3600, 0, 5400, 1200, 7200, 300, 4000};
  for (int i = 0; i < 7; ++i) {
    r.Days.push_back({days[i], secs[i] * 4000, secs[i], 3});
    r.Values.PlayTimeSeconds += secs[i];
    r.Values.BytesReceived += secs[i] * 4000;
  }
  r.Values.TrackChanges = 21;
  r.Values.StationCount = 4;
  r.Values.GenreCount = 3;
  return r;
}

// Goes through the public entry point, so the dispatch and the preview step are covered too. A
// failure shows its error text and yields an empty string.
std::string render(const UsageReport& r, UsageShareOptions o) {
  auto png = RenderUsageShare(base::Context::Background(), r, o);
  EXPECT_TRUE(png.has_value()) << (png ? "" : png.error().Text());
  return png ? *png : std::string();
}

// Copies of the card's panel and time accent colours; they must follow a change there, as pixels
// are compared exactly.
constexpr Color kPanelColor{0x1C, 0x24, 0x3A, 255};
constexpr Color kTimeColor{0x49, 0xD8, 0xE8, 255};

TEST(UsageShareTest, DispatchAndErrors) {
  UsageReport r = weekReport();
  // Differs from a known template in case alone.
  auto bad = RenderUsageShare(base::Context::Background(), r, {.Template = "INFO"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown share template \"INFO\"");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto done = RenderUsageShare(ctx, r, {.Template = "info"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), ctx.Err().Text());
  // Width 0 skips scaling, so the four pixels are encoded first and the error comes from the
  // context test afterwards.
  EXPECT_FALSE(genreCardPNG(ctx, {2, 2, std::vector<uint8_t>(16, 255)}, 0).has_value());
}

TEST(UsageShareTest, PreviewWidths) {
  UsageReport r = weekReport();
  struct row {
    int width, wantW;
  };
  // One real reduction, one width above the card's size, and two values that mean no preview; the
  // last three must come out at 1200.
  for (row c : {row{300, 300}, row{2000, 1200}, row{0, 1200}, row{-4, 1200}}) {
    image::Bitmap bm = decode(
        render(r, {.Period = "week", .Metric = "time", .Locale = "en", .PreviewWidth = c.width}));
    EXPECT_EQ(bm.Width(), c.wantW) << c.width;
    EXPECT_EQ(bm.Height(), c.wantW) << c.width;
  }
}

TEST(UsageShareTest, Helpers) {
  EXPECT_EQ(usageShareFitSize(62, 100, [](int) { return 1000; }), 20);
  // Steps of 2 from an odd size pass over 20 and stop at 19.
  EXPECT_EQ(usageShareFitSize(43, 100, [](int) { return 1000; }), 19);
  // The search stops at 50, where the width is exactly the limit of 100; equal counts as fitting.
  EXPECT_EQ(usageShareFitSize(62, 100, [](int s) { return s * 2; }), 50);
  EXPECT_EQ(usageShareMix({0, 0, 0}, {255, 255, 255}, 0), (rgba8{0, 0, 0}));
  EXPECT_EQ(usageShareMix({0, 0, 0}, {255, 255, 255}, 1), (rgba8{255, 255, 255}));
  EXPECT_EQ(usageShareMix({0, 0, 0}, {255, 255, 255}, 0.5), (rgba8{128, 128, 128}));

  rgbaImage img{10, 10, std::vector<uint8_t>(400, 0)};
  // Reads the red channel, enough here because the test colours are grey.
  auto at = [&](int x, int y) { return img.px[(size_t(y) * 10 + size_t(x)) * 4]; };
  usageShareRounded(img, 5, 5, 5, 9, 3, {9, 9, 9});  // empty
  EXPECT_EQ(at(5, 5), 0);
  // Fills the square with 7, so pixels the next rounded fill leaves alone can be told from those
  // it paints with 9.
  usageShareRounded(img, 0, 0, 10, 10, 0, {7, 7, 7});  // square
  EXPECT_EQ(at(0, 0), 7);
  usageShareRounded(img, 0, 0, 10, 10, 99, {9, 9, 9});  // radius held at 5
  EXPECT_EQ(at(0, 0), 7) << "a rounded corner";
  // The nearest inner point is (4, 5), and 1 + 25 = 26 exceeds 25. One row lower it is 1 + 16 =
  // 17, which is painted.
  EXPECT_EQ(at(5, 0), 7) << "the top row lies outside the arc";
  EXPECT_EQ(at(5, 1), 9);
  EXPECT_EQ(at(1, 5), 9);
  EXPECT_EQ(at(5, 5), 9);
}

TEST(UsageShareTest, ChartCasesFromPixels) {
  // One day: a 44-px bar of radius 8, centred at 600, 186 high.
  UsageReport one;
  // One slot of 984 pixels puts the centre at 600. The bar covers x 578 to 621 and y 780 to 965,
  // and the checks below sit on both sides of those edges.
  one.Days = {{"2026-12-30", 100, 600, 1}};
  one.Values.PlayTimeSeconds = 600;
  image::Bitmap bm = decode(render(one, {.Period = "today", .Metric = "time", .Locale = "en"}));
  EXPECT_EQ(bm.Pixel(600, 900), kTimeColor);
  EXPECT_EQ(bm.Pixel(578, 900), kTimeColor);
  EXPECT_EQ(bm.Pixel(621, 900), kTimeColor);
  EXPECT_NE(bm.Pixel(577, 900), kTimeColor);
  EXPECT_NE(bm.Pixel(622, 900), kTimeColor);
  EXPECT_EQ(bm.Pixel(600, 780), kTimeColor);
  EXPECT_NE(bm.Pixel(600, 779), kTimeColor);
  // Measured from (586, 788) this pixel gives 64 + 64 = 128, more than the radius squared, 64.
  EXPECT_NE(bm.Pixel(578, 780), kTimeColor) << "rounded corner";

  // No days: the chart panel stays empty; all zero: the empty-chart line.
  UsageReport none;
  none.Values.TrackChanges = 1;
  image::Bitmap empty = decode(render(none, {.Metric = "time"}));
  // Counts pixels that differ from the panel colour in the area where the empty-chart line is
  // written, which starts at (108, 850).
  auto inked = [](const image::Bitmap& b) {
    int n = 0;
    for (int y = 850; y < 880; ++y)
      for (int x = 108; x < 500; ++x) n += b.Pixel(x, y) != kPanelColor;
    return n;
  };
  EXPECT_EQ(inked(empty), 0);
  UsageReport zero = none;
  // A day with zero values takes a different path from no days at all: the line is drawn instead
  // of nothing.
  zero.Days = {{"2026-12-30", 0, 0, 0}};
  EXPECT_GT(inked(decode(render(zero, {.Metric = "time"}))), 50);
  // trunc(h) of 0: a tiny value beside a large one draws no bar.
  UsageReport tiny;
  // 1 of 1000 gives a height of 0.186, which truncates to 0.
  tiny.Days = {{"2026-12-29", 0, 1, 0}, {"2026-12-30", 0, 1000, 0}};
  image::Bitmap t = decode(render(tiny, {.Metric = "time"}));
  // Two days make slots of 492, so the first centre is at 354.
  const int cx0 = int((0.5) * 492 + 108);
  EXPECT_EQ(t.Pixel(cx0, 965), kPanelColor) << "neither bar nor stub";
  EXPECT_EQ(t.Pixel(cx0 - 3, 964), kPanelColor);
}

TEST(UsageShareTest, LanguagesAndSameBytes) {
  UsageReport r = weekReport();
  UsageShareOptions o{.Period = "week", .Metric = "time", .Locale = "en"};
  const std::string en = render(r, o);
  EXPECT_EQ(render(r, o), en) << "deterministic";
  // Korean and Chinese tags must give the very bytes of the English card.
  o.Locale = "ko-KR";
  EXPECT_EQ(render(r, o), en);
  o.Locale = "zh-Hans";
  EXPECT_EQ(render(r, o), en);
  // The region part of the tag must not change the picture.
  o.Locale = "ru-RU";
  const std::string ru = render(r, o);
  EXPECT_NE(ru, en);
  o.Locale = "ru";
  EXPECT_EQ(render(r, o), ru);
  // An unknown period reads "All time".
  UsageShareOptions all{.Period = "alltime", .Metric = "time", .Locale = "en"};
  UsageShareOptions odd{.Period = "fortnight", .Metric = "time", .Locale = "en"};
  // The period affects nothing but the chip label on this card, so equal bytes prove the fallback.
  EXPECT_EQ(render(r, odd), render(r, all));
}

TEST(UsageShareTest, GoldenCards) {
  UsageReport r = weekReport();
  for (const char* lang : {"en", "ru"}) {
    for (const char* metric : {"time", "traffic"}) {
      SCOPED_TRACE(std::string(lang) + " " + metric);
      image::Bitmap bm = decode(render(r, {.Period = "week", .Metric = metric, .Locale = lang}));
      // Both tolerances are 0, so a change of one pixel value fails the test and calls for new
      // golden files.
      EXPECT_TRUE(framework::testkit::MatchesGolden(
          bm, std::string("testdata/share-info-") + lang + "-" + metric + ".png",
          {.channel = 0, .maxFraction = 0}));
    }
  }
}

}  // namespace
}  // namespace sonavel::ui
