/*
 * Paints listening statistics onto one 1200-pixel square canvas and returns it as PNG bytes.
 * RenderUsageShare checks the context, picks the card by template and, for a preview, passes the
 * finished PNG through scalePNG, which decodes it, shrinks it and encodes it again. The card is
 * painted back to front: gradient, logo, panels, then text and bars, so the order of the calls
 * decides what covers what. Text goes through a renderer that borrows FreeType faces owned by
 * ftFonts, so the fonts must outlive the drawing. Drawing calls return no errors; a failed font
 * size is remembered in the renderer and reported just before encoding.
 */
#include "ui/usage_share.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <span>

#include "base/format.h"
#include "embedded/app_icon.h"
#include "embedded/share_fonts.h"
#include "framework/image/decode.h"
#include "framework/paint/png.h"
#include "ui/share_genre.h"

namespace sonavel::ui {

namespace {

namespace image = framework::image;

// No alpha is given, so rgba8's default of 255 applies and these colours cover what lies under
// them.
constexpr rgba8 kBgTop{0x09, 0x0F, 0x1F}, kBgBottom{0x19, 0x14, 0x30}, kPanel{0x1C, 0x24, 0x3A},
    kChip{0x22, 0x2B, 0x42}, kMain{0xF4, 0xF7, 0xFF}, kSecondary{0xA5, 0xB1, 0xC9},
    kTimeAccent{0x49, 0xD8, 0xE8}, kTrafficAccent{0xB5, 0x8C, 0xFF};

// The positions in the render function are written out for this side length, and the gradient's
// divisor 1199 is this value minus one; they have to change together.
constexpr int kSize = 1200;

// One FreeType library and face per font, for one render.
class ftFonts {
 public:
  ftFonts() = default;
  // The destructor frees raw handles, so a copy would free the same face twice.
  ftFonts(const ftFonts&) = delete;
  ftFonts& operator=(const ftFonts&) = delete;
  ~ftFonts() {
    // Faces go before their library: FT_Done_FreeType destroys the faces still open, and a later
    // FT_Done_Face would touch freed memory.
    for (FT_Face f : faces_)
      if (f != nullptr) FT_Done_Face(f);
    if (lib_ != nullptr) FT_Done_FreeType(lib_);
  }
  // The font's face, or the parse error.
  base::Result<FT_Face> open(std::string_view bytes) {
    // The library starts with the first font opened and is shared by the later ones.
    if (lib_ == nullptr)
      if (FT_Error e = FT_Init_FreeType(&lib_); e != 0)
        return base::Errorf("freetype init failed ({})", e);
    FT_Face f = nullptr;
    // FreeType reads from these bytes for the life of the face and makes no copy, so they must
    // stay in place until the destructor runs. Index 0 takes the first face in the data.
    if (FT_Error e = FT_New_Memory_Face(lib_, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                        FT_Long(bytes.size()), 0, &f);
        e != 0)
      return base::Errorf("not a font ({})", e);
    // Recorded for the destructor; the caller gets a borrowed pointer and must not free it.
    faces_.push_back(f);
    return f;
  }

 private:
  FT_Library lib_ = nullptr;
  std::vector<FT_Face> faces_;
};

// Source-over of a straight colour with coverage `a` (0..255).
void blendPixel(rgbaImage& img, int x, int y, rgba8 c, int cover) {
  // Clips here, so glyphs and the logo may hang over the canvas edge.
  if (x < 0 || y < 0 || x >= img.w || y >= img.h || cover <= 0) return;
  uint8_t* p = &img.px[(size_t(y) * size_t(img.w) + size_t(x)) * 4];
  const int a = cover * c.a / 255;
  const int da = p[3];
  // Coverage 128 of an opaque colour over an opaque pixel gives a = 128 and oa = 128 + 255 * 127 /
  // 255 = 255, so the canvas stays opaque.
  const int oa = a + da * (255 - a) / 255;
  // Reached when a faint colour rounds to nothing over a transparent pixel; the division below
  // needs oa above 0.
  if (oa == 0) return;
  for (int i = 0; i < 3; ++i) {
    const int sc = i == 0 ? c.r : i == 1 ? c.g : c.b;
    // Pixels hold straight, not premultiplied, colour, hence the division by the resulting alpha.
    // White at coverage 128 over opaque black gives 255 * 128 / 255 = 128.
    p[i] = uint8_t((sc * a + p[i] * da * (255 - a) / 255) / oa);
  }
  p[3] = uint8_t(oa);
}

void fillRect(rgbaImage& img, int x0, int y0, int x1, int y1, rgba8 c) {
  // A rectangle that is empty or wholly outside the canvas ends with x0 >= x1 or y0 >= y1, and the
  // loops do not run.
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, img.w), y1 = std::min(y1, img.h);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = &img.px[(size_t(y) * size_t(img.w) + size_t(x)) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
}

// The canvas and the two faces for one card. The faces are borrowed and must be set before the
// first measure or text call.
struct renderer {
  rgbaImage canvas;
  FT_Face regular = nullptr, bold = nullptr;
  // The first failure to set a font size. From then on face() returns null, measure() gives 0 and
  // text() draws nothing, so the caller has to look here before using the canvas.
  std::optional<base::Error> faceErr;

  // Sizing changes the shared face itself, so measure() and text() come through here before
  // reading glyphs or metrics; a size left by an earlier call would give wrong widths.
  FT_Face face(bool b, int size) {
    if (faceErr) return nullptr;
    FT_Face f = b ? bold : regular;
    if (FT_Error e = FT_Set_Pixel_Sizes(f, 0, FT_UInt(std::max(size, 1))); e != 0) {
      faceErr = base::Errorf("size {} failed ({})", size, e);
      return nullptr;
    }
    return f;
  }

  // Advances of the text in 26.6 pixels with kerning; null face: 0.
  static long advance26(FT_Face f, std::string_view text) {
    long pen = 0;
    FT_UInt prev = 0;
    for (char32_t cp : codepoints(text)) {
      // Index 0 means the font lacks the character. Its placeholder glyph still counts towards the
      // width, but pairs with it get no kerning.
      FT_UInt gi = FT_Get_Char_Index(f, cp);
      if (prev != 0 && gi != 0 && FT_HAS_KERNING(f)) {
        FT_Vector k{};
        if (FT_Get_Kerning(f, prev, gi, FT_KERNING_DEFAULT, &k) == 0) pen += k.x;
      }
      // Loads without rasterising, as just the advance is needed. text() must step the pen by the
      // same rules, or centred and right-aligned text would drift.
      if (FT_Load_Glyph(f, gi, FT_LOAD_DEFAULT) == 0) pen += f->glyph->advance.x;
      prev = gi;
    }
    return pen;
  }

  static std::vector<char32_t> codepoints(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The top bits of the first byte give the length of the UTF-8 sequence; 0 marks a byte that
      // cannot start one.
      int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      // A stray byte or a sequence cut off by the end becomes U+FFFD and the scan moves on by one
      // byte, so the loop ends on malformed text too.
      if (n == 0 || i + size_t(n) > s.size()) {
        out.push_back(0xFFFD);
        ++i;
        continue;
      }
      // The mask keeps the payload bits of the first byte. For D0 9C, n is 2, D0 & 1F is 10 hex,
      // and (10 << 6) | 1C gives 41C, the Cyrillic capital Em.
      char32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (int k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3F);
      out.push_back(cp);
      i += size_t(n);
    }
    return out;
  }

  int measure(std::string_view text, bool b, int size) {
    FT_Face f = face(b, size);
    if (f == nullptr) return 0;
    // Converts 26.6 units, 64 to the pixel, and rounds up: 65 units count as 2 pixels.
    return int((advance26(f, text) + 63) / 64);
  }

  void text(std::string_view s, int x, int y, rgba8 c, bool b, int size) {
    FT_Face f = face(b, size);
    if (f == nullptr) return;
    // The y passed in is the top of the line; the face's ascender, rounded up, leads down to the
    // baseline.
    const int baseline = y + int((f->size->metrics.ascender + 63) / 64);
    long pen = long(x) * 64;
    FT_UInt prev = 0;
    for (char32_t cp : codepoints(s)) {
      FT_UInt gi = FT_Get_Char_Index(f, cp);
      if (prev != 0 && gi != 0 && FT_HAS_KERNING(f)) {
        FT_Vector k{};
        if (FT_Get_Kerning(f, prev, gi, FT_KERNING_DEFAULT, &k) == 0) pen += k.x;
      }
      prev = gi;
      if (FT_Load_Glyph(f, gi, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot g = f->glyph;
      const FT_Bitmap& bm = g->bitmap;
      // The glyph lands on a whole pixel while the pen keeps its fraction, so rounding errors do
      // not add up along the line. bitmap_top counts upwards from the baseline, hence the
      // subtraction below.
      const int left = int(pen >> 6) + g->bitmap_left;
      const int top = baseline - g->bitmap_top;
      // The bitmap holds one coverage byte per pixel, and its rows lie pitch bytes apart, which
      // can be more than the width.
      for (unsigned row = 0; row < bm.rows; ++row)
        for (unsigned col = 0; col < bm.width; ++col)
          blendPixel(canvas, left + int(col), top + int(row), c,
                     bm.buffer[size_t(row) * size_t(std::abs(bm.pitch)) + col]);
      pen += g->advance.x;
    }
  }

  // Shrinks the text in steps until it fits maxW, then draws it. After a face error measure()
  // gives 0, so the search ends at once.
  void textFit(std::string_view s, int x, int y, int maxW, rgba8 c, bool b, int size) {
    size = usageShareFitSize(size, maxW, [&](int sz) { return measure(s, b, sz); });
    text(s, x, y, c, b, size);
  }
};

std::string tr(std::string_view lang, std::string_view en, std::string_view ru) {
  return Translate(lang, en, ru);
}

void chart(renderer& r, const std::vector<usageChartPoint>& pts, bool timeMetric, rgba8 bar,
           std::string_view lang) {
  if (pts.empty()) return;
  int64_t mx = 0;
  auto value = [&](const usageChartPoint& p) {
    return timeMetric ? p.PlayTimeSeconds : p.BytesReceived;
  };
  for (const usageChartPoint& p : pts) mx = std::max(mx, value(p));
  // Also keeps the division by mx below away from zero.
  if (mx == 0) {
    r.text(tr(lang, "No values for this metric", "Нет значений для этой метрики"), 108, 850,
           kSecondary, false, 25);
    return;
  }
  fillRect(r.canvas, 108, 966, 1092, 968, kSecondary);
  const int n = int(pts.size());
  // The plot runs from 108 to 1092, 984 pixels. Seven points give slots of about 140 and bars held
  // at 44; thirty give slots of 32.8, bars of about 18 and a radius of 6.
  const double slot = 984.0 / n;
  const double w = std::min(0.56 * slot, 44.0);
  const double half = w / 2;
  const int radius = std::min(int(std::trunc(w)) / 3, 8);
  const int stride = usageDateLabelEvery(n);
  for (int i = 0; i < n; ++i) {
    const double cx = (i + 0.5) * slot + 108;
    // The largest value gets 186 pixels, which puts its top at 966 - 186 = 780.
    const double h = double(value(pts[size_t(i)])) / double(mx) * 186;
    // A positive value whose height truncates to 0 makes an empty rectangle and draws nothing; the
    // grey stub stands for zero.
    if (h > 0) {
      usageShareRounded(r.canvas, int(std::trunc(cx - half)), 966 - int(std::trunc(h)),
                        int(std::trunc(cx + half)), 966, radius, bar);
    } else {
      const int c = int(std::trunc(cx));
      usageShareRounded(r.canvas, c - 3, 964, c + 3, 966, 2, kSecondary);
    }
    // The last point is labelled even off the stride: 30 points with stride 5 give 0, 5, 10, 15,
    // 20, 25 and 29.
    if (i % stride == 0 || i == n - 1) {
      const std::string label = usageDayLabel(pts[size_t(i)].Day);
      const int lw = r.measure(label, false, 18);
      r.text(label, int(std::trunc(cx)) - lw / 2, 990, kSecondary, false, 18);
    }
  }
}

}  // namespace

// Expects t within 0..1, where 0 gives top and 1 gives bottom. Adding 0.5 before truncating
// rounds: halfway from 0 to 255 is 127.5 and becomes 128.
rgba8 usageShareMix(rgba8 top, rgba8 bottom, double t) {
  auto ch = [t](uint8_t a, uint8_t b) {
    return uint8_t(std::trunc(double(b) * t + double(a) * (1 - t) + 0.5));
  };
  return {ch(top.r, bottom.r), ch(top.g, bottom.g), ch(top.b, bottom.b), ch(top.a, bottom.a)};
}

void usageShareRounded(rgbaImage& img, int x0, int y0, int x1, int y1, int radius, rgba8 c) {
  if (x0 >= x1 || y0 >= y1) return;
  if (radius <= 0) return fillRect(img, x0, y0, x1, y1, c);
  // Held at half the shorter side, so opposite corners cannot overlap.
  const int r = std::min({radius, (x1 - x0) / 2, (y1 - y0) / 2});
  for (int y = std::max(y0, 0); y < std::min(y1, img.h); ++y) {
    // Finds the nearest point of the rectangle inset by r; a pixel is painted when it lies within
    // r of that point. In a 10 by 10 square with r 5, pixel (0, 0) is measured from (5, 5), and 50
    // > 25 leaves it alone. Edges are not smoothed.
    const int ny = y < y0 + r ? y0 + r : y < y1 - r ? y : y1 - r - 1;
    for (int x = std::max(x0, 0); x < std::min(x1, img.w); ++x) {
      const int nx = x < x0 + r ? x0 + r : x < x1 - r ? x : x1 - r - 1;
      if ((x - nx) * (x - nx) + (y - ny) * (y - ny) <= r * r) {
        uint8_t* p = &img.px[(size_t(y) * size_t(img.w) + size_t(x)) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
      }
    }
  }
}

// The floor is tested before the step, so 62 can end at 20 but 43 at 19, and the text may still be
// too wide there. A start of 20 or less comes back unchanged.
int usageShareFitSize(int size, int maxWidth, const std::function<int(int)>& width) {
  while (size > 20 && width(size) > maxWidth) size -= 2;
  return size;
}

base::Result<std::string> RenderUsageSharePNG(const UsageReport& report,
                                              const UsageShareOptions& opts) {
  std::string tag = opts.Locale;
  // Korean and Chinese tags take the English card. This has to precede stringsFor, because the
  // tr() calls below use the language of the record it returns.
  if (tag.size() >= 2 && (tag.starts_with("ko") || tag.starts_with("zh"))) tag = "en";
  const strs& s = stringsFor(tag);
  const std::string lang = s.lang;
  const xstrs& x = s.x();

  renderer r;
  // The canvas starts transparent; the gradient rows then make it opaque before anything is
  // blended onto it.
  r.canvas = {kSize, kSize, std::vector<uint8_t>(size_t(kSize) * kSize * 4)};
  for (int y = 0; y < kSize; ++y)
    fillRect(r.canvas, 0, y, kSize, y + 1, usageShareMix(kBgTop, kBgBottom, y / 1199.0));

  // Must stay alive until the last text call, since the renderer keeps plain pointers to its
  // faces.
  ftFonts fonts;
  auto reg = fonts.open(assets::sharefonts::Find("OpenSans-Regular.ttf").value_or(""));
  if (!reg) return base::Errorf("usage share regular font: {}", reg.error());
  auto bold = fonts.open(assets::sharefonts::Find("OpenSans-Semibold.ttf").value_or(""));
  if (!bold) return base::Errorf("usage share bold font: {}", bold.error());
  r.regular = *reg;
  r.bold = *bold;

  std::string_view iconBytes = assets::appicon::Find("app-icon.png").value_or("");
  auto icon = image::Decode(
      std::span(reinterpret_cast<const uint8_t*>(iconBytes.data()), iconBytes.size()));
  if (!icon) return base::Errorf("usage share logo: {}", icon.error());
  {
    const image::Bitmap small = image::Resize(*icon, 96, 96);
    const std::vector<uint8_t> px = small.ToRgba();
    for (int y = 0; y < 96; ++y)
      for (int xx = 0; xx < 96; ++xx) {
        const uint8_t* p = &px[(size_t(y) * 96 + size_t(xx)) * 4];
        // The logo's alpha goes in as coverage with an opaque colour, so it is applied once.
        blendPixel(r.canvas, 72 + xx, 62 + y, {p[0], p[1], p[2], 255}, p[3]);
      }
  }

  const std::string host = siteHost();
  r.text(s.appName, 192, 66, kMain, true, 52);
  r.text(tr(lang, "My radio in numbers", "Моё радио в цифрах"), 194, 128, kSecondary, false, 23);

  // The fallback for "alltime" and for unknown periods.
  std::string chipLabel = x.usageAllTime;
  if (opts.Period == "today") chipLabel = x.usageToday;
  if (opts.Period == "week") chipLabel = tr(lang, "7 days", "7 дней");
  if (opts.Period == "month") chipLabel = tr(lang, "30 days", "30 дней");
  // The chip grows to the left from a fixed right edge at 1128, so the label is measured first; 22
  // pixels stay free on both sides of it.
  const int cw = r.measure(chipLabel, true, 23);
  usageShareRounded(r.canvas, std::min(1084 - cw, 1128), 78, std::max(1084 - cw, 1128), 132, 27,
                    kChip);
  r.text(chipLabel, 1106 - cw, 91, kMain, true, 23);
  r.text(host, 948, 151, kTimeAccent, true, 23);

  usageShareRounded(r.canvas, 72, 238, 588, 458, 28, kPanel);
  usageShareRounded(r.canvas, 612, 238, 1128, 458, 28, kPanel);
  usageShareRounded(r.canvas, 72, 238, 588, 246, 4, kTimeAccent);
  usageShareRounded(r.canvas, 612, 238, 1128, 246, 4, kTrafficAccent);
  r.text(x.usageTime, 104, 278, kSecondary, false, 25);
  r.textFit(formatDuration(report.Values.PlayTimeSeconds), 104, 328, 448, kTimeAccent, true, 62);
  r.text(x.usageTraffic, 644, 278, kSecondary, false, 25);
  r.textFit(formatTraffic(report.Values.BytesReceived), 644, 328, 448, kTrafficAccent, true, 62);

  const int64_t counts[] = {report.Values.TrackChanges, report.Values.StationCount,
                            report.Values.GenreCount};
  // Same order as counts, because the loop below indexes both.
  const std::string labels[] = {usageCountLabel(s, "tracks", counts[0]),
                                usageCountLabel(s, "stations", counts[1]),
                                usageCountLabel(s, "genres", counts[2])};
  for (int i = 0; i < 3; ++i) {
    // Tiles are 336 wide with gaps of 24: 72 to 408, 432 to 768 and 792 to 1128.
    usageShareRounded(r.canvas, 72 + 360 * i, 486, 408 + 360 * i, 614, 24, kChip);
    r.textFit(std::to_string(counts[i]), 100 + 360 * i, 508, 280, kMain, true, 43);
    r.text(labels[i], 100 + 360 * i, 565, kSecondary, false, 22);
  }

  usageShareRounded(r.canvas, 72, 650, 1128, 1070, 28, kPanel);
  const bool timeMetric = opts.Metric != "traffic";
  // Long reports come back merged into spans of several days, and the title then says "by period".
  auto [pts, grouped] = usageChartPoints(report.Days);
  std::string title;
  if (timeMetric)
    title = grouped ? tr(lang, "Listening time by period", "Время прослушивания по периодам")
                    : tr(lang, "Listening time by day", "Время прослушивания по дням");
  else
    title = grouped ? tr(lang, "Traffic by period", "Трафик по периодам")
                    : tr(lang, "Traffic by day", "Трафик по дням");
  r.text(title, 108, 688, kMain, true, 27);
  r.text(tr(lang, "UTC days", "Дни по UTC"), 108, 728, kSecondary, false, 19);
  chart(r, pts, timeMetric, timeMetric ? kTimeAccent : kTrafficAccent, lang);

  r.text(host, 72, 1120, kMain, true, 25);
  const std::string foot = tr(lang, "Local statistics · only this image is shared",
                              "Локальная статистика · передаётся только это изображение");
  r.text(foot, 1128 - r.measure(foot, false, 20), 1125, kSecondary, false, 20);

  // The one place where a failure inside the text calls comes out; without it a card with missing
  // text would be returned as a success.
  if (r.faceErr) return base::Errorf("usage share font face: {}", *r.faceErr);
  auto png = framework::paint::EncodePng(image::Bitmap::FromRgba(kSize, kSize, r.canvas.px));
  if (!png) return base::Errorf("usage share PNG: {}", png.error());
  return std::move(*png);
}

// The height follows the width by integer division, so 1200 by 1200 at width 300 gives 300 by 300.
// The context is tested after encoding, and finished bytes are dropped when it has ended.
base::Result<std::string> genreCardPNG(const base::Context& ctx, const rgbaImage& img, int width) {
  // At full size the straight pixels go to the encoder as they are.
  auto png = width > 0 && width < img.w
                 ? framework::paint::EncodePngFast(image::Resize(
                       image::Bitmap::FromRgba(img.w, img.h, img.px), width, img.h * width / img.w))
                 : framework::paint::EncodePngFast(img.w, img.h, img.px);
  if (!png) return png.error();
  if (ctx.Done()) return ctx.Err();
  return std::move(*png);
}

base::Result<std::string> scalePNG(const base::Context& ctx, const std::string& png, int width) {
  auto bm = image::Decode(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  if (!bm) return bm.error();
  std::vector<uint8_t> px = bm->ToRgba();
  return genreCardPNG(ctx, {bm->Width(), bm->Height(), std::move(px)}, width);
}

// The numbers card takes no context, so a cancellation while it is drawn shows up just in the
// preview step. Without a preview width the finished PNG is returned as it is.
base::Result<std::string> RenderUsageShare(const base::Context& ctx, const UsageReport& report,
                                           const UsageShareOptions& opts) {
  if (ctx.Done()) return ctx.Err();
  if (opts.Template.empty() || opts.Template == "info") {
    auto png = RenderUsageSharePNG(report, opts);
    if (!png || opts.PreviewWidth <= 0) return png;
    return scalePNG(ctx, *png, opts.PreviewWidth);
  }
  if (opts.Template == "genres") return renderUsageGenres(ctx, report, opts);
  // Template names are matched exactly, including case.
  return base::Errorf("unknown share template {}", base::Q(opts.Template));
}

}  // namespace sonavel::ui
