// Shareable pictures of the listening statistics: the square numbers card
// (1200 × 1200: totals, three counters and a daily bar chart) and the PNG
// output step with its optional preview down-scaling.
//
//   auto png = ui::RenderUsageShare(ctx, report, {.Period = "week", .Metric = "time",
//                                                 .Locale = "ru", .Template = "info"});
//
// Pure computation: each call parses its own copy of the embedded fonts
// (FreeType faces never serve two threads) and keeps nothing, so any number
// of calls may run at once. The same input gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/image/bitmap.h"
#include "ui/settings.h"

namespace sonavel::ui {

struct UsageShareOptions {
  std::string Period;  // "today", "week", "month", "alltime"
  std::string Metric;  // "traffic"; anything else is listening time
  std::string Locale;
  std::string Template;  // "" or "info": the numbers card; "genres": the collage
  int PreviewWidth = 0;  // above 0: a down-scaled preview this wide
};

// Straight RGBA pixels, row by row.
struct rgbaImage {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};

// The entry point. Errors: the context's, "unknown share template %q", and
// those of the two cards.
base::Result<std::string> RenderUsageShare(const base::Context& ctx, const UsageReport& report,
                                           const UsageShareOptions& opts);
// The numbers card at full size. Errors: "usage share regular font: …",
// "usage share bold font: …", "usage share logo: …", "usage share font
// face: …", "usage share PNG: …".
base::Result<std::string> RenderUsageSharePNG(const UsageReport& report,
                                              const UsageShareOptions& opts);
// Scales down to `width` (never up) with Catmull-Rom and encodes; the
// context's error when it ended meanwhile.
base::Result<std::string> genreCardPNG(const base::Context& ctx, const rgbaImage& img, int width);
base::Result<std::string> scalePNG(const base::Context& ctx, const std::string& png, int width);

// Helpers of the numbers card, exposed for their tests.
struct rgba8 {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const rgba8&) const = default;
};
rgba8 usageShareMix(rgba8 top, rgba8 bottom, double t);
// Fills [x0, x1) × [y0, y1) with corners of radius r, replacing pixels.
void usageShareRounded(rgbaImage& img, int x0, int y0, int x1, int y1, int r, rgba8 c);
// The size textFit ends at for a text whose width at size s is given by
// `width(s)`: lowered by 2 while above 20 and too wide.
int usageShareFitSize(int start, int maxWidth, const std::function<int(int)>& width);

}  // namespace sonavel::ui
