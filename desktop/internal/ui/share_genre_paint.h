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

}  // namespace sonavel::ui
