// The collage's painter: picture layers, the background colour, the paper
// relief, rounded fills and text with shadow, halo and a slanted bold.
// Internal to the collage (share_genre.cpp) and its tests.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/share_genre.h"

namespace sonavel::ui {

inline constexpr rgba8 kGCInk{0x0C, 0x0E, 0x26}, kGCCream{0xFF, 0xF0, 0xD0};

// A picture cropped, scaled and graded to fill its rectangle, or a flat
// colour without one.
struct gcLayer {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::optional<rgbaImage> img;
  rgba8 base;
  rgba8 at(int x, int y) const;
};
gcLayer newGCLayer(int x0, int y0, int x1, int y1, const Bitmap* picture, rgba8 palette);
// Centre crop to w:h, then Catmull-Rom to w × h.
rgbaImage gcCover(const Bitmap& picture, int w, int h);
void gcGrade(rgbaImage& img);

// The relief of the paper lit from the top left, over a 1080 × 1350 field.
rgba8 gcRelief(const std::vector<float>& height, rgba8 c, int x, int y);

bool gcRoundMask(int x0, int y0, int x1, int y1, int r, int x, int y);

// Draws texts and rounded shapes on one canvas; the first error stops the
// texts.
class genrePainter {
 public:
  explicit genrePainter(rgbaImage& canvas);
  ~genrePainter();
  genrePainter(const genrePainter&) = delete;
  genrePainter& operator=(const genrePainter&) = delete;

  void text(const gcText& t);
  void fillRound(int x0, int y0, int x1, int y1, int r, const std::function<rgba8(int, int)>& c);
  const std::optional<base::Error>& err() const { return err_; }
  // Texts drawn (shadow and halo copies included), for tests.
  int passes() const { return passes_; }
  // The advance width of a text in pixels (fractional); 0 after an error.
  double width(const std::string& s, const std::string& style, double size);

 private:
  FT_Face face(const std::string& style, double size);
  void glyphs(rgbaImage& dst, const std::string& s, FT_Face f, double x, double y, rgba8 c);

  rgbaImage& canvas_;
  FT_Library lib_ = nullptr;
  FT_Face regular_ = nullptr, bold_ = nullptr, italic_ = nullptr;
  std::optional<base::Error> err_;
  int passes_ = 0;
};

// One axis of a noise field's coordinates: p = v / k, or p = k × v.
struct gcAxis {
  double k = 1;
  bool times = false;
  double operator()(int v) const { return times ? k * v : v / k; }
};

// gcValue(seed, ax(x), ay(y)) at whole pixels, row by row: the lattice
// column and smoothed fraction of every pixel column are worked out once,
// and each lattice corner's hash once per lattice row it serves, instead of
// four hashes per pixel. The numbers are gcValue's own, bit for bit.
//
//   gcNoise n(seed, {38}, {38}, 1080);
//   for (int y = 0; y < h; ++y) { n.row(y); for (x …) v = n.at(x); }
class gcNoise {
 public:
  gcNoise(uint64_t seed, gcAxis ax, gcAxis ay, int width);
  // Makes row y current.
  void row(int y) {
    const double p = ay_(y);
    const double f = std::floor(p);
    iy_ = int64_t(f);
    sy_ = gcSmooth(p - f);
  }
  // The value at column x (0 ≤ x < width) of the current row; inlined
  // into the pixel loops, which ask for it millions of times.
  [[gnu::always_inline]] double at(int x) {
    const size_t i = size_t(x);
    const size_t c = size_t(ix_[i] - ix0_);
    const corner& a = fill(c);
    const corner& b = fill(c + 1);
    const double sx = sx_[i], sy = sy_;
    return (1 - sy) * ((1 - sx) * a.n0 + sx * b.n0) + sy * ((1 - sx) * a.n1 + sx * b.n1);
  }

 private:
  // A lattice column's hashes at the current lattice row and the next.
  struct corner {
    int64_t iy;
    double n0, n1;
  };
  [[gnu::always_inline]] const corner& fill(size_t c) {
    corner& k = lattice_[c];
    if (k.iy != iy_) {
      const int64_t ix = ix0_ + int64_t(c);
      k = {iy_, gcHash(ix, iy_, seed_), gcHash(ix, iy_ + 1, seed_)};
    }
    return k;
  }

  uint64_t seed_;
  gcAxis ay_;
  std::vector<int64_t> ix_;
  std::vector<double> sx_;
  int64_t ix0_ = 0;
  std::vector<corner> lattice_;
  int64_t iy_ = 0;
  double sy_ = 0;
};

// The torn edge's noise fields j = 0..7 (seed + j; field 2 is a plain hash).
inline constexpr gcAxis kTornAxes[8] = {{30}, {8}, {1}, {11}, {90}, {60}, {0.8, true}, {40}};

// The fields of one edge asked of gcValue, pixel by pixel.
struct gcTornDirect {
  uint64_t s;
  double operator()(int j, int x, int y) const {
    return gcValue(s + uint64_t(j), kTornAxes[j](x), kTornAxes[j](y));
  }
  double hash(int x, int y) const { return gcHash(x, y, s + 2); }
};

// The same fields tabulated for a picture drawn row by row.
class gcTornNoise {
 public:
  gcTornNoise(uint64_t s, int width);
  void row(int y) {
    for (gcNoise& n : f_) n.row(y);
  }
  double operator()(int j, int x, int) { return f_[size_t(j)].at(x); }
  double hash(int x, int y) const { return gcHash(x, y, s_ + 2); }

 private:
  uint64_t s_;
  std::vector<gcNoise> f_;  // by field number; field 2 unused
};

// The torn-edge blend over a noise source (gcTornDirect or gcTornNoise) and
// any callable as the top colour, so no pixel pays for a std::function.
template <class Noise, class Top>
rgba8 gcTornBlendOf(Noise& V, rgba8 U, int x, int y, const Top& top, double k, double e) {
  if (e > 120) return top();
  if (e < -120) return U;
  const double ep = e + 18 * (V(0, x, y) - 0.5) + 7 * (V(1, x, y) - 0.5) + (V.hash(x, y) - 0.5);
  if (ep > -46) {
    const double t = ep > 0 ? 1 : 1 + ep / 46;
    U = gcMix(U, kGCInk, 0.36 * t * t);
  }
  const rgba8 F = gcMix({0xF4, 0xC4, 0x82}, {0xEC, 0x9A, 0xB0}, V(4, x, y));
  if (ep <= 0) {
    if (ep <= -20) return U;
    const double a = gcClamp(1.5 * V(3, x, y) - 0.3, 0, 1);
    const double b = gcClamp(ep / 20 + 1, 0, 1);
    return gcMix(U, F, 0.5 * gcSmooth(a) * gcSmooth(b) * k);
  }
  const double c = gcClamp(ep / ((0.6 + 0.8 * V(7, x, y)) * 22), 0, 1);
  const rgba8 P = gcMix(U, top(), gcSmooth(c));
  const double L = 38 + 24 * V(5, x, y);
  if (ep >= L) return P;
  rgba8 E = gcMix(kGCInk, F, 0.62 + 0.38 * V(6, x, y));
  double a = 0.85 * k * std::pow(1 - ep / L, 1.8);
  if (ep < 2) {
    E = gcMix(E, {0x60, 0x3A, 0x28}, 0.35);
    a = std::max(a, 0.55 * k);
  }
  return gcMix(P, E, a * gcSmooth(gcClamp(ep / 3, 0, 1)));
}

// The background colour from its two noise values (fields seed + 9 at
// x/70, y/70 and seed + 10 at x/2.5, y/2.5).
rgba8 gcBackgroundOf(double n9, double n10, int y);

}  // namespace sonavel::ui
