// The collage's painting kit: seeded value noise, colour mixing, the paper
// height field and relief, picture layers, torn edges and text.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <numbers>

#include "embedded/share_fonts.h"
#include "framework/image/decode.h"
#include "ui/share_genre_paint.h"

namespace sonavel::ui {

namespace image = framework::image;

// ---- noise and mixing ----

gcNoise::gcNoise(uint64_t seed, gcAxis ax, gcAxis ay, int width)
    : seed_(seed), ay_(ay), ix_(size_t(std::max(width, 1))), sx_(ix_.size()) {
  // For x / 38, pixel column 40 gives p = 1.053, so it uses lattice column 1 with fraction 0.053
  // smoothed. Working this out here leaves at() with only table reads and mixing.
  for (size_t x = 0; x < ix_.size(); ++x) {
    const double p = ax(int(x));
    const double f = std::floor(p);
    ix_[x] = int64_t(f);
    sx_[x] = gcSmooth(p - f);
  }
  ix0_ = *std::min_element(ix_.begin(), ix_.end());
  const int64_t last = *std::max_element(ix_.begin(), ix_.end());
  // at() reads corners c and c + 1, so the table needs one column beyond the last: x / 38 over
  // 1080 pixels ends in column 28 and needs 30 entries from column 0. The minimum int64 marks an
  // entry as not yet hashed, so the first fill() for a column computes it.
  lattice_.assign(size_t(last - ix0_) + 2, corner{std::numeric_limits<int64_t>::min(), 0, 0});
}

// Field j gets seed s + j, matching gcTornDirect. Field 2 is read through hash(), so its table is
// one column wide and only keeps the later fields at their own index.
gcTornNoise::gcTornNoise(uint64_t s, int width) : s_(s) {
  f_.reserve(std::size(kTornAxes));
  for (size_t j = 0; j < std::size(kTornAxes); ++j)
    f_.emplace_back(s + j, kTornAxes[j], kTornAxes[j], j == 2 ? 1 : width);
}

std::vector<float> gcPaperHeight(int w, int h, uint64_t seed) {
  std::vector<float> out(size_t(w) * size_t(h));
  gcNoise n21(seed + 21, {38}, {38}, w), n22(seed + 22, {13}, {13}, w),
      n23(seed + 23, {4.5}, {4.5}, w), n25(seed + 25, {50}, {50}, w), n26(seed + 26, {50}, {50}, w),
      n27(seed + 27, {14}, {1.3}, w), n28(seed + 28, {1.3}, {14}, w);
  for (int y = 0; y < h; ++y) {
    // All seven fields must move to row y before any at(x), which reads whatever row is current.
    for (gcNoise* n : {&n21, &n22, &n23, &n25, &n26, &n27, &n28}) n->row(y);
    for (int x = 0; x < w; ++x) {
      // The weights add up to 0.95 and every noise value lies in [0, 1], so the sum stays within
      // [0, 0.95] before the streaks below are added.
      double f =
          0.4 * n21.at(x) + 0.24 * n22.at(x) + 0.16 * n23.at(x) + 0.08 * gcHash(x, y, seed + 24) +
          0.07 *
              (0.5 + 0.5 * std::sin(3 * n25.at(x) + 2.1 * x) * std::sin(3 * n26.at(x) + 2.1 * y));
      const double a = n27.at(x);
      // Only the peaks of n27 pass, stretched along x by its 14 to 1.3 axes: a = 0.84 adds 0.09.
      // n28 has the axes swapped and gives vertical streaks.
      if (a > 0.74) f += 0.9 * (a - 0.74);
      const double b = n28.at(x);
      if (b > 0.76) f += 0.8 * (b - 0.76);
      // Both streaks at their peak could add 0.234 and 0.192 to 0.95, so the height is clamped
      // before it is stored.
      out[size_t(y) * size_t(w) + size_t(x)] = float(gcClamp(f, 0, 1));
    }
  }
  return out;
}

// H must hold 1080 × 1350 heights row by row, as gcPaperHeight returns them for that size.
// Neighbours outside the field are read from the nearest edge pixel, so border pixels need no
// special case.
rgba8 gcRelief(const std::vector<float>& H, rgba8 c, int x, int y) {
  constexpr int W = 1080, Ht = 1350;
  auto at = [&](int px, int py) {
    px = std::clamp(px, 0, W - 1);
    py = std::clamp(py, 0, Ht - 1);
    return double(H[size_t(py) * W + size_t(px)]);
  };
  // Height that falls towards the right or the bottom gives a positive s and brightens the pixel.
  // A drop of 0.1 across x alone gives s = 0.07, which adds about 5 levels below.
  const double s = -0.7 * (at(x + 1, y) - at(x - 1, y) + at(x, y + 1) - at(x, y - 1));
  // Height also scales the colour, from 0.92 at height 0 to 1.08 at height 1; 0.5 leaves it
  // unchanged.
  const double k = 1 + (at(x, y) - 0.5) * 0.16;
  // Clamped to [0, 255]: the conversion truncates as trunc does.
  auto ch = [&](uint8_t v) { return uint8_t(int(gcClamp(v * k + 78 * s, 0, 255))); };
  return {ch(c.r), ch(c.g), ch(c.b), 255};
}

rgba8 gcBackgroundOf(double n9, double n10, int y) {
  // With n9 at 0.5 this runs from 0 at the top row to almost 1 at the bottom. Other noise values
  // push it as far as -0.25 or 1.25, which gcMix clamps.
  const double t = 0.5 * n9 + y / 1350.0 - 0.25;
  const rgba8 c = gcMix({0x10, 0x11, 0x2E}, {0x1E, 0x16, 0x3E}, t);
  return gcMix(c, kGCCream, 0.035 * n10);
}

// ---- layers ----

rgbaImage gcCover(const Bitmap& pic, int w, int h) {
  const double r = double(w) / double(h);
  int cx = 0, cy = 0, cw = pic.Width(), ch = pic.Height();
  // A picture wider than the target loses its sides, any other loses top and bottom. A 10 × 40
  // picture for a square target keeps ch = 10 rows starting at cy = 15.
  if (double(pic.Width()) / double(pic.Height()) > r) {
    cw = int(std::trunc(pic.Height() * r));
    cx = (pic.Width() - cw) / 2;
  } else {
    ch = int(std::trunc(pic.Width() / r));
    cy = (pic.Height() - ch) / 2;
  }
  // The crop in the picture's own words, each as its straight colour would
  // come back (opaque words are that already): only the crop is converted.
  const std::span<const uint32_t> all = pic.Words();
  std::vector<uint32_t> crop(size_t(cw) * size_t(ch));
  for (int y = 0; y < ch; ++y) {
    const uint32_t* src = &all[size_t(y + cy) * size_t(pic.Width()) + size_t(cx)];
    uint32_t* dst = &crop[size_t(y) * size_t(cw)];
    for (int x = 0; x < cw; ++x) {
      const uint32_t v = src[x];
      if (v >> 24 == 255) {
        dst[x] = v;
      } else {
        const framework::Color c = image::Unpremultiply(v);
        dst[x] = image::Premultiply(c.r, c.g, c.b, c.a);
      }
    }
  }
  const Bitmap scaled = image::Resize(Bitmap::FromPremultiplied(cw, ch, std::move(crop)), w, h);
  return {w, h, scaled.ToRgba()};
}

void gcGrade(rgbaImage& img) {
  for (size_t i = 0; i + 3 < img.px.size(); i += 4) {
    // L is taken from all three channels before the loop overwrites them; computing it inside
    // would mix graded and ungraded values.
    const double L = 0.299 * img.px[i] + 0.587 * img.px[i + 1] + 0.114 * img.px[i + 2];
    for (size_t k = 0; k < 3; ++k) {
      const double c = img.px[i + k];
      // Each channel is pushed 16% further from the pixel's luma, then contrast is raised 6%
      // around 128 and 8 is added. Grey 128 becomes 136, while grey 255 comes to 270 and is
      // clamped. Alpha is left as it was.
      img.px[i + k] = uint8_t(int(gcClamp(((c - L) * 1.16 + L - 128) * 1.06 + 128 + 8, 0, 255)));
    }
  }
}

gcLayer newGCLayer(int x0, int y0, int x1, int y1, const Bitmap* pic, rgba8 palette) {
  gcLayer l{x0, y0, x1, y1, std::nullopt, gcMix(kGCInk, palette, 0.45)};
  // The size check also keeps gcCover from dividing by a zero height. When it fails, img stays
  // unset and at() answers with the flat base colour.
  if (pic != nullptr && !pic->Empty() && x1 > x0 && y1 > y0) {
    l.img = gcCover(*pic, x1 - x0, y1 - y0);
    gcGrade(*l.img);
  }
  return l;
}

// x and y are canvas coordinates. A point outside the rectangle takes the nearest edge pixel of
// the picture, and the result is opaque whatever the picture's alpha.
rgba8 gcLayer::at(int x, int y) const {
  if (!img) return base;
  const int px = std::clamp(x - x0, 0, img->w - 1), py = std::clamp(y - y0, 0, img->h - 1);
  const uint8_t* p = &img->px[(size_t(py) * size_t(img->w) + size_t(px)) * 4];
  return {p[0], p[1], p[2], 255};
}

// ---- the torn edge ----

rgba8 gcTornBlend(uint64_t s, rgba8 U, int x, int y, const std::function<rgba8()>& top, double k,
                  double e) {
  // The direct source needs no current row, so single pixels can be asked in any order.
  gcTornDirect v{s};
  return gcTornBlendOf(v, U, x, y, top, k, e);
}

// ---- fonts ----

namespace {

// An unknown name gives an empty view, which FreeType refuses to open, so it surfaces as
// openFace's error.
std::string_view fontBytes(std::string_view name) {
  return assets::sharefonts::Find(name).value_or(std::string_view());
}

// The painter's constructor fills regular, bold and italic by index from this list, so the order
// must match its slots.
constexpr std::string_view kFontFiles[] = {
    "NotoSerifDisplay-Regular.ttf", "NotoSerifDisplay-Bold.ttf", "NotoSerifDisplay-Italic.ttf"};

// FreeType reads from the given bytes for as long as the face lives and does not copy them, so
// they must outlive it.
base::Result<FT_Face> openFace(FT_Library lib, std::string_view bytes) {
  FT_Face f = nullptr;
  if (FT_Error e = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                      FT_Long(bytes.size()), 0, &f);
      e != 0)
    return base::Errorf("collage font: not a font ({})", e);
  return f;
}

}  // namespace

base::Result<void> gcLoadFonts() {
  static std::once_flag once;
  static std::optional<base::Error> kept;
  // The faces opened here are closed again; only the error is kept. Later calls skip the block and
  // return a copy of that error, or success.
  std::call_once(once, [] {
    FT_Library lib = nullptr;
    if (FT_Error e = FT_Init_FreeType(&lib); e != 0) {
      kept = base::Errorf("collage font: freetype init failed ({})", e);
      return;
    }
    for (std::string_view name : kFontFiles) {
      auto f = openFace(lib, fontBytes(name));
      if (!f) {
        kept = f.error();
        break;
      }
      FT_Done_Face(*f);
    }
    FT_Done_FreeType(lib);
  });
  if (kept) return *kept;
  return base::Ok();
}

// ---- the painter ----

genrePainter::genrePainter(rgbaImage& canvas) : canvas_(canvas) {
  // A failure leaves the object usable but silent: err_ makes text() return at once and width()
  // give 0. Faces opened before the failure are released by the destructor.
  if (auto r = gcLoadFonts(); !r) {
    err_ = r.error();
    return;
  }
  if (FT_Error e = FT_Init_FreeType(&lib_); e != 0) {
    err_ = base::Errorf("collage font: freetype init failed ({})", e);
    return;
  }
  FT_Face* slots[] = {&regular_, &bold_, &italic_};
  for (size_t i = 0; i < 3; ++i) {
    auto f = openFace(lib_, fontBytes(kFontFiles[i]));
    if (!f) {
      err_ = f.error();
      return;
    }
    *slots[i] = *f;
  }
}

genrePainter::~genrePainter() {
  // Faces go before the library, because FT_Done_FreeType destroys the faces it still owns and
  // their handles would then dangle.
  for (FT_Face f : {regular_, bold_, italic_})
    if (f != nullptr) FT_Done_Face(f);
  if (lib_ != nullptr) FT_Done_FreeType(lib_);
}

FT_Face genrePainter::face(const std::string& style, double size) {
  if (err_) return nullptr;
  // A slanted bold gets the upright bold face, since text() does the slanting itself. Any unknown
  // style falls back to regular.
  FT_Face f = (style == "bold" || style == "bolditalic") ? bold_
              : style == "italic"                        ? italic_
                                                         : regular_;
  // At 72 dpi a point is a pixel, and FreeType takes 1/64 units: size 40 is passed as 2560. The
  // size is state of the shared face and holds until the next face() call for it.
  if (FT_Error e = FT_Set_Char_Size(f, 0, FT_F26Dot6(std::max(1.0, size) * 64), 72, 72); e != 0) {
    err_ = base::Errorf("collage font face: size {} failed ({})", size, e);
    return nullptr;
  }
  return f;
}

namespace {

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A bad lead byte or a sequence cut off by the end gives one U+FFFD and moves on by a single
    // byte, so the loop always advances.
    if (n == 0 || i + size_t(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask strips the length bits of the lead byte: C3 A9 gives 3, then 3 << 6 | 0x29 =
    // U+00E9.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3F);
    out.push_back(cp);
    i += size_t(n);
  }
  return out;
}

// std::lround without the library call, for |v| < 2^52: the fraction
// v − trunc(v) is exact, so halves go away from zero as lround has them.
long gcRound(double v) {
  const long t = long(v);
  const double f = v - double(t);
  return f >= 0.5 ? t + 1 : f <= -0.5 ? t - 1 : t;
}

// Source-over of a colour at opacity a (coverage / 255 × alpha / 255) on a
// straight RGBA pixel inside the picture.
void overAt(uint8_t* p, rgba8 c, double a) {
  const double da = p[3] / 255.0;
  const double oa = a + da * (1 - a);
  // Nothing over a fully transparent pixel changes nothing, and returning here avoids dividing by
  // zero below.
  if (oa <= 0) return;
  const uint8_t sc[3] = {c.r, c.g, c.b};
  if (oa == 1) {  // over an opaque pixel: the division by 1 changes nothing
    for (int i = 0; i < 3; ++i) p[i] = uint8_t(gcRound(sc[i] * a + p[i] * da * (1 - a)));
    p[3] = 255;
    return;
  }
  // Dividing by oa returns the mix to straight colour: at a = 0.5 over an empty pixel the colour
  // comes out unchanged, with alpha 128.
  for (int i = 0; i < 3; ++i) p[i] = uint8_t(gcRound((sc[i] * a + p[i] * da * (1 - a)) / oa));
  p[3] = uint8_t(gcRound(oa * 255));
}

// The same with a coverage (0..255), anywhere.
void over(rgbaImage& img, int x, int y, rgba8 c, int cover) {
  if (x < 0 || y < 0 || x >= img.w || y >= img.h || cover <= 0) return;
  overAt(&img.px[(size_t(y) * size_t(img.w) + size_t(x)) * 4], c, cover / 255.0 * c.a / 255.0);
}

}  // namespace

double genrePainter::width(const std::string& s, const std::string& style, double size) {
  FT_Face f = face(style, size);
  if (f == nullptr) return 0;
  long pen = 0;
  FT_UInt prev = 0;
  for (char32_t cp : runes(s)) {
    const FT_UInt gi = FT_Get_Char_Index(f, cp);
    // Index 0 is the missing glyph, so no kerning is applied on either side of one. glyphs() moves
    // its pen by the same rules, which keeps measured and drawn widths in step.
    if (prev != 0 && gi != 0 && FT_HAS_KERNING(f)) {
      FT_Vector k{};
      if (FT_Get_Kerning(f, prev, gi, FT_KERNING_UNFITTED, &k) == 0) pen += k.x;
    }
    if (FT_Load_Glyph(f, gi, FT_LOAD_NO_HINTING) == 0) pen += f->glyph->advance.x;
    prev = gi;
  }
  return pen / 64.0;
}

void genrePainter::glyphs(rgbaImage& dst, const std::string& s, FT_Face f, double x, double y,
                          rgba8 c) {
  // The opacity of each coverage, as over() works it out per pixel.
  double opacity[256];
  for (int k = 0; k < 256; ++k) opacity[k] = k / 255.0 * c.a / 255.0;
  long pen = long(x * 64);  // 1/64 px, truncated
  const long base = long(y * 64);
  FT_UInt prev = 0;
  for (char32_t cp : runes(s)) {
    const FT_UInt gi = FT_Get_Char_Index(f, cp);
    if (prev != 0 && gi != 0 && FT_HAS_KERNING(f)) {
      FT_Vector k{};
      if (FT_Get_Kerning(f, prev, gi, FT_KERNING_UNFITTED, &k) == 0) pen += k.x;
    }
    prev = gi;
    if (FT_Load_Glyph(f, gi, FT_LOAD_NO_HINTING) != 0) continue;
    const FT_GlyphSlot g = f->glyph;
    const long advance = g->advance.x;
    if (g->format == FT_GLYPH_FORMAT_OUTLINE) {
      // Place the outline at the pen's fraction, then render.
      FT_Outline_Translate(&g->outline, pen & 63, -(base & 63));
      if (FT_Render_Glyph(g, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = g->bitmap;
        // The pen's whole pixels go here and its fraction went into the outline. Shift and mask
        // split negative pens consistently too: -10 is pixel -1 plus 54/64.
        const int left = int(pen >> 6) + g->bitmap_left;
        const int top = int(base >> 6) - g->bitmap_top;
        // The glyph's rows and columns that fall on the picture.
        const int r0 = std::max(0, -top), r1 = std::min(int(bm.rows), dst.h - top);
        const int c0 = std::max(0, -left), c1 = std::min(int(bm.width), dst.w - left);
        for (int r = r0; r < r1; ++r) {
          const uint8_t* cov = &bm.buffer[size_t(r) * size_t(std::abs(bm.pitch))];
          uint8_t* px = &dst.px[(size_t(top + r) * size_t(dst.w) + size_t(left + c0)) * 4];
          for (int col = c0; col < c1; ++col, px += 4)
            if (cov[col] != 0) overAt(px, c, opacity[cov[col]]);
        }
      }
    }
    pen += advance;
  }
}

void genrePainter::text(const gcText& t) {
  if (t.text.empty() || err_) return;
  double size = t.size;
  double w = width(t.text, t.style, size);
  if (err_) return;
  // Text is only ever shrunk: 300 px wide at size 60 with maxW 200 is drawn at size 40.
  if (t.maxW > 0 && w > t.maxW) {
    size = size * t.maxW / w;
    w = t.maxW;
  }
  double x = t.x;
  if (t.align == 1) x -= w / 2;
  if (t.align == 2) x -= w;
  if (t.halo) {
    const double r = std::max(1.8, 0.035 * size);
    for (int i = 0; i < 20; ++i) {
      const double a = 2 * std::numbers::pi * i / 20;
      // The copies get the fitted size, the resolved left edge and align 0, so they are not
      // shifted twice. With shadow and halo off, the recursion ends there.
      text({t.text,
            x + r * std::cos(a),
            t.y + r * std::sin(a),
            size,
            w,
            {0x09, 0x08, 0x1E},
            t.style,
            0,
            false,
            false});
    }
  }
  // The shadow keeps the halo flag, so it is drawn with a ring of its own. It follows the main
  // halo and precedes the text, which has to land on top.
  if (t.shadow)
    text({t.text, x + 2, t.y + 3, size, w, {0x04, 0x04, 0x14, 120}, t.style, 0, false, t.halo});
  // width() left the face at the size before fitting, so it is set again for the final one.
  FT_Face f = face(t.style, size);
  if (f == nullptr) return;
  ++passes_;
  if (t.style != "bolditalic") return glyphs(canvas_, t.text, f, x, t.y, t.color);
  // A slanted bold: drawn upright into its own picture, then sheared onto
  // the canvas with bilinear sampling.
  const int tw = int(std::trunc(w + 48)) + 1, th = int(std::trunc(1.6 * size)) + 1;
  rgbaImage tmp{tw, th, std::vector<uint8_t>(size_t(tw) * size_t(th) * 4, 0)};
  glyphs(tmp, t.text, f, 24, 1.15 * size, t.color);
  // The extra 0.2 × 1.15 × size cancels the shear at the baseline, so the slanted text starts at x
  // there, as upright text would.
  const double ox = x - 24 + 0.2 * 1.15 * size, oy = t.y - 1.15 * size;
  // The canvas box the sheared picture covers.
  const int dx0 = int(std::floor(ox - 0.2 * th)) - 1, dx1 = int(std::ceil(ox + tw)) + 1;
  const int dy0 = int(std::floor(oy)) - 1, dy1 = int(std::ceil(oy + th)) + 1;
  auto sample = [&](int sx, int sy, int k) -> double {
    if (sx < 0 || sy < 0 || sx >= tw || sy >= th) return 0;
    const uint8_t* p = &tmp.px[(size_t(sy) * size_t(tw) + size_t(sx)) * 4];
    // Mixing premultiplied values keeps the black of empty pixels from darkening the glyph edges.
    return k == 3 ? p[3] : p[k] * (p[3] / 255.0);  // premultiplied
  };
  for (int dy = std::max(dy0, 0); dy < std::min(dy1, canvas_.h); ++dy)
    for (int dx = std::max(dx0, 0); dx < std::min(dx1, canvas_.w); ++dx) {
      // Inverse of (sx, sy) → (sx − 0.2 sy + ox, sy + oy), at pixel centres.
      const double sy = dy + 0.5 - oy;
      const double sx = dx + 0.5 - ox + 0.2 * sy;
      const double fx = sx - 0.5, fy = sy - 0.5;
      const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
      const double ax = fx - x0, ay = fy - y0;
      double v[4];
      for (int k = 0; k < 4; ++k)
        v[k] = (1 - ay) * ((1 - ax) * sample(x0, y0, k) + ax * sample(x0 + 1, y0, k)) +
               ay * ((1 - ax) * sample(x0, y0 + 1, k) + ax * sample(x0 + 1, y0 + 1, k));
      // Skips pixels the text does not touch, which also keeps the divisions by a from being by
      // zero.
      if (v[3] <= 0) continue;
      const double a = v[3] / 255.0;
      // The alpha of t.color is already in the sampled v[3], so the colour goes in opaque;
      // otherwise it would count twice.
      over(
          canvas_, dx, dy,
          {uint8_t(gcRound(v[0] / a)), uint8_t(gcRound(v[1] / a)), uint8_t(gcRound(v[2] / a)), 255},
          int(gcRound(v[3])));
    }
}

bool gcRoundMask(int x0, int y0, int x1, int y1, int r, int x, int y) {
  if (x < x0 || y < y0 || x >= x1 || y >= y1) return false;
  // (nx, ny) is the nearest point of the rectangle shrunk by r, so only corner pixels have a
  // distance on both axes. With r = 3 at the origin, (0, 0) gives 18 > 9 and is out, while (1, 1)
  // gives 8 and is in.
  const int nx = x < x0 + r ? x0 + r : x < x1 - r ? x : x1 - r - 1;
  const int ny = y < y0 + r ? y0 + r : y < y1 - r ? y : y1 - r - 1;
  return (x - nx) * (x - nx) + (y - ny) * (y - ny) <= r * r;
}

void genrePainter::fillRound(int x0, int y0, int x1, int y1, int r,
                             const std::function<rgba8(int, int)>& c) {
  for (int y = std::max(y0, 0); y < std::min(y1, canvas_.h); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, canvas_.w); ++x)
      if (gcRoundMask(x0, y0, x1, y1, r, x, y)) {
        // The colour is asked only for pixels inside the shape and replaces what was there; its
        // alpha is ignored. Font errors do not stop fills.
        const rgba8 v = c(x, y);
        uint8_t* p = &canvas_.px[(size_t(y) * size_t(canvas_.w) + size_t(x)) * 4];
        p[0] = v.r, p[1] = v.g, p[2] = v.b, p[3] = 255;
      }
}

}  // namespace sonavel::ui
