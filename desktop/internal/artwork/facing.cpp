/*
 * Finds the dominant colour along one edge of a cover and makes a clearly dark or clearly light
 * panel colour from such a colour. FacingColor samples a strip of the centred square, takes the
 * sample with the most similar weight around it and refines it by averaging. facingPanel changes
 * lightness alone, by bisection on luminance.
 */
#include "artwork/facing.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sonavel::artwork {

namespace {

struct Sample {
  double r, g, b, w;
};

bool Near(const Sample& a, double r, double g, double b) {
  double dr = a.r - r, dg = a.g - g, db = a.b - b;
  // Squared distances avoid a root; the radius of 56 is in 8-bit channel units.
  return dr * dr + dg * dg + db * db <= 56.0 * 56.0;
}

std::vector<Sample> StripSamples(const framework::image::Bitmap& img, uint8_t edge) {
  const int w = img.Width(), h = img.Height();
  const int side = std::min(w, h);
  const int x0 = (w - side) / 2, y0 = (h - side) / 2, x1 = x0 + side, y1 = y0 + side;
  // A 1000 by 600 image has side 600, x0 200 and depth 108, read as 24 rows of 48 samples. Weights
  // fall from about 3.94 at the edge to 1.06 at the inner end.
  const int depth = std::max(1, int(std::round(0.18 * side)));
  const int cols = std::min(side, 48), rows = std::min(depth, 24);
  std::vector<Sample> out;
  for (int i = 0; i < rows; ++i) {
    int off = int((i + 0.5) * depth / rows);
    double weight = (1 - (i + 0.5) / rows) * 3 + 1;
    for (int k = 0; k < cols; ++k) {
      int p = (2 * k + 1) * side / (2 * cols);
      int x = 0, y = 0;
      switch (edge) {
        case 1:
          x = x0 + p, y = y1 - 1 - off;
          break;
        case 2:
          x = x1 - 1 - off, y = y0 + p;
          break;
        case 3:
          x = x0 + p, y = y0 + off;
          break;
        default:
          x = x0 + off, y = y0 + p;
          break;
      }
      Color c = img.Pixel(x, y);
      if (c.a >= 128) out.push_back({double(c.r), double(c.g), double(c.b), weight});
    }
  }
  return out;
}

}  // namespace

std::optional<Color> FacingColor(const framework::image::Bitmap& img, uint8_t edge) {
  if (edge < 1 || edge > 4) return std::nullopt;
  if (std::min(img.Width(), img.Height()) <= 0) return std::nullopt;
  std::vector<Sample> s = StripSamples(img, edge);
  if (s.empty()) return std::nullopt;

  // The sample with the most weight around it (an earlier one wins ties).
  double best = -1;
  Sample centre = s[0];
  // Quadratic, but bounded by 48 * 24 = 1152 samples.
  for (const Sample& a : s) {
    double support = 0;
    for (const Sample& b : s)
      if (Near(b, a.r, a.g, a.b)) support += b.w;
    if (support > best) {
      best = support;
      centre = a;
    }
  }
  // Pull it to the weighted mean of its neighbourhood, a few times.
  for (int i = 0; i < 4; ++i) {
    double r = 0, g = 0, b = 0, w = 0;
    for (const Sample& a : s) {
      if (!Near(a, centre.r, centre.g, centre.b)) continue;
      r += a.r * a.w;
      g += a.g * a.w;
      b += a.b * a.w;
      w += a.w;
    }
    // The mean may land where no sample is near; the last centre then stands.
    if (w == 0) break;
    centre = {r / w, g / w, b / w, 0};
  }
  auto ch = [](double v) { return uint8_t(std::round(std::clamp(v, 0.0, 255.0))); };
  return Color::Rgb(ch(centre.r), ch(centre.g), ch(centre.b));
}

std::pair<Color, bool> facingPanel(Color c) {
  const double y = luminance(c);
  if (y <= 0.085) return {c, true};
  if (y >= 0.38) return {c, false};
  const double l = lightness(c), ld = lstar(0.085), ll = lstar(0.38);
  // Goes to the nearer threshold in perceived lightness; a tie goes dark.
  const bool dark = ll - l >= l - ld;
  const double target = dark ? 0.08 : 0.39;
  const HSL hsl = rgbHSL(c);
  double lo = dark ? 0 : hsl.l, hi = dark ? hsl.l : 1;
  for (int i = 0; i < 24; ++i) {
    double mid = (lo + hi) / 2;
    if (luminance(hslNRGBA(hsl.h, hsl.s * 100, mid * 100, 1)) > target) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  // Returns the end of the bracket that meets the target, not the midpoint, so the result passes
  // the early tests above if given again.
  return {hslNRGBA(hsl.h, hsl.s * 100, (dark ? lo : hi) * 100, 1), dark};
}

}  // namespace sonavel::artwork
