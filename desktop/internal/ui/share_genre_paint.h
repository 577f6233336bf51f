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

rgba8 gcBackground(uint64_t seed, int x, int y);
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

// gcTornBlend for the collage's own loop: any callable as the top colour,
// so no pixel pays for a std::function.
template <class Top>
rgba8 gcTornBlendWith(uint64_t s, rgba8 U, int x, int y, const Top& top, double k, double e) {
  if (e > 120) return top();
  if (e < -120) return U;
  auto V = [s](uint64_t j, double p, double q) { return gcValue(s + j, p, q); };
  const double ep = e + 18 * (V(0, x / 30.0, y / 30.0) - 0.5) + 7 * (V(1, x / 8.0, y / 8.0) - 0.5) +
                    (gcHash(x, y, s + 2) - 0.5);
  if (ep > -46) {
    const double t = ep > 0 ? 1 : 1 + ep / 46;
    U = gcMix(U, kGCInk, 0.36 * t * t);
  }
  const rgba8 F = gcMix({0xF4, 0xC4, 0x82}, {0xEC, 0x9A, 0xB0}, V(4, x / 90.0, y / 90.0));
  if (ep <= 0) {
    if (ep <= -20) return U;
    const double a = gcClamp(1.5 * V(3, x / 11.0, y / 11.0) - 0.3, 0, 1);
    const double b = gcClamp(ep / 20 + 1, 0, 1);
    return gcMix(U, F, 0.5 * gcSmooth(a) * gcSmooth(b) * k);
  }
  const double c = gcClamp(ep / ((0.6 + 0.8 * V(7, x / 40.0, y / 40.0)) * 22), 0, 1);
  const rgba8 P = gcMix(U, top(), gcSmooth(c));
  const double L = 38 + 24 * V(5, x / 60.0, y / 60.0);
  if (ep >= L) return P;
  rgba8 E = gcMix(kGCInk, F, 0.62 + 0.38 * V(6, 0.8 * x, 0.8 * y));
  double a = 0.85 * k * std::pow(1 - ep / L, 1.8);
  if (ep < 2) {
    E = gcMix(E, {0x60, 0x3A, 0x28}, 0.35);
    a = std::max(a, 0.55 * k);
  }
  return gcMix(P, E, a * gcSmooth(gcClamp(ep / 3, 0, 1)));
}

}  // namespace sonavel::ui
