/*
 * Converts colours between RGB and HSL, measures their luminance and contrast, and searches for a
 * lightness that stands out from given backgrounds. contrast and lightness both build on
 * luminance, and repairL tests the rounded 8-bit colour rather than the exact one. hslRGB takes
 * saturation and lightness in percent while rgbHSL returns fractions, so a round trip has to
 * multiply by 100.
 */
#include "artwork/colour.h"

#include <algorithm>
#include <cmath>

namespace sonavel::artwork {

RGB hslRGB(double h, double s, double l) {
  const double lf = l / 100;
  const double a = (s / 100) * std::min(lf, 1 - lf);
  // For h 210, s 60, l 40, a is 0.24 and k is 7, 3 and 11, which gives the fractions 0.16, 0.40
  // and 0.64.
  auto f = [&](double n) {
    double k = std::fmod(n + h / 30, 12);
    return lf - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
  };
  return {f(0), f(8), f(4)};
}

uint8_t channel(double v) { return uint8_t(std::round(std::clamp(v, 0.0, 1.0) * 255)); }

Color hslNRGBA(double h, double s, double l, double alpha) {
  RGB c = hslRGB(h, s, l);
  return {channel(c.r), channel(c.g), channel(c.b), channel(alpha)};
}

HSL rgbHSL(double r, double g, double b) {
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double l = (mx + mn) / 2;
  // Greys leave here because d would be 0 and the hue has no meaning.
  if (mx == mn) return {0, 0, l};
  const double d = mx - mn;
  double h;
  if (r == mx) {
    h = std::fmod((g - b) / d, 6);
  } else if (g == mx) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  // Adding 360 lifts a negative hue into range: -30 becomes 330.
  h = std::fmod(h * 60 + 360, 360);
  return {h, d / (1 - std::abs(2 * l - 1)), l};
}

HSL rgbHSL(Color c) { return rgbHSL(c.r / 255.0, c.g / 255.0, c.b / 255.0); }

double luminance(Color c) {
  auto lin = [](uint8_t v) {
    double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double contrast(Color a, Color b) {
  double ya = luminance(a), yb = luminance(b);
  return (std::max(ya, yb) + 0.05) / (std::min(ya, yb) + 0.05);
}

double lstar(double y) { return y <= 216.0 / 24389 ? y * 24389.0 / 27 : 116 * std::cbrt(y) - 16; }

double lightness(Color c) { return lstar(luminance(c)); }

double hueDelta(double a, double b) {
  double d = std::abs(a - b);
  // Hues 350 and 10 differ by 340, so the short way round is 20.
  return std::min(d, 360 - d);
}

double levelSat(Level level, bool achromatic) {
  double f = 1.0;
  switch (level) {
    case Level::Logo:
      f = 0.85;
      break;
    case Level::Site:
      f = 0.7;
      break;
    case Level::Genre:
      f = 0.65;
      break;
    case Level::Sonavel:
      f = 0.45;
      break;
    case Level::Show:
      f = 0.9;
      break;
    default:
      break;
  }
  return achromatic ? f * 0.3 : f;
}

double repairL(int direction, std::span<const Color> backgrounds, double h, double s, double l,
               double ratio) {
  // Steps of 4 cross the whole range in 25 moves, so round 26 still tests the far end.
  for (int round = 0; round < 26; ++round) {
    Color c = hslNRGBA(h, s, l, 1);
    bool enough = std::all_of(backgrounds.begin(), backgrounds.end(),
                              [&](Color bg) { return contrast(c, bg) >= ratio; });
    if (enough) return l;
    if ((direction < 0 && l <= 0) || (direction > 0 && l >= 100)) return l;
    l = std::clamp(l + 4.0 * direction, 0.0, 100.0);
  }
  return l;
}

}  // namespace sonavel::artwork
