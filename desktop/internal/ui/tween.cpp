/*
 * Converts colours between 8-bit sRGB and OKLCH and blends two colours, or two whole palettes, by
 * a fraction t. lerpPalette calls mixOKLCH for each colour; that takes both ends through toOKLCH,
 * interpolates lightness, chroma and hue, and hands the result to fromOKLCH. There oklchToLinear
 * gives the linear channels, which are tested against the gamut before they are encoded. No state
 * is kept between calls.
 */
#include "ui/tween.h"

#include <algorithm>
#include <cmath>

namespace sonavel::ui {
namespace {

double ToLinear(double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); }

double Encode(double x) {
  return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
}

// The small tolerance absorbs rounding in the matrices, so a colour on the edge of the gamut, such
// as white, does not lose chroma for nothing. fromOKLCH clamps what is left over.
bool InGamut(double r, double g, double b) {
  auto ok = [](double v) { return v >= -0.0001 && v <= 1.0001; };
  return ok(r) && ok(g) && ok(b);
}

constexpr double kDeg = M_PI / 180;

}  // namespace

std::tuple<double, double, double> toOKLCH(Color c) {
  double r = ToLinear(c.r / 255.0), g = ToLinear(c.g / 255.0), b = ToLinear(c.b / 255.0);
  double l = 0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b;
  double m = 0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b;
  double s = 0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b;
  double l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
  double L = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_;
  double A = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_;
  double B = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_;
  double C = std::hypot(A, B);
  double h = std::atan2(B, A) / kDeg;
  // atan2 gives -180 to 180, so -90 becomes 270.
  if (h < 0) h += 360;
  return {L, C, h};
}

std::tuple<double, double, double> oklchToLinear(double L, double C, double h) {
  double a = C * std::cos(h * kDeg), b = C * std::sin(h * kDeg);
  double l_ = L + 0.3963377774 * a + 0.2158037573 * b;
  double m_ = L - 0.1055613458 * a - 0.0638541728 * b;
  double s_ = L - 0.0894841775 * a - 1.2914855480 * b;
  double l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
          -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
          -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

Color fromOKLCH(double L, double C, double h, float alpha) {
  auto [r, g, b] = oklchToLinear(L, C, h);
  if (!InGamut(r, g, b)) {
    double lo = 0, hi = C;
    for (int i = 0; i < 24; ++i) {
      double mid = (lo + hi) / 2;
      auto [mr, mg, mb] = oklchToLinear(L, mid, h);
      if (InGamut(mr, mg, mb)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // lo is the largest chroma found to fit, while hi may still lie outside, so the result is
    // built from lo.
    std::tie(r, g, b) = oklchToLinear(L, lo, h);
  }
  auto ch = [](double x) {
    x = std::clamp(Encode(std::clamp(x, 0.0, 1.0)), 0.0, 1.0);
    return uint8_t(int(255 * x + 0.5));
  };
  return {ch(r), ch(g), ch(b), alphaOf(alpha)};
}

Color mixOKLCH(Color a, Color b, float t) {
  // The ends are returned untouched, which spares them the rounding of a round trip and makes a
  // finished blend equal its target exactly.
  if (t <= 0) return a;
  if (t >= 1) return b;
  if (a == b) return a;
  auto [L1, C1, h1] = toOKLCH(a);
  auto [L2, C2, h2] = toOKLCH(b);
  // The hue of a near-grey is rounding noise; blending from it would tint the middle with
  // unrelated colours.
  if (C1 < 0.004 && C2 >= 0.004) h1 = h2;
  if (C2 < 0.004 && C1 >= 0.004) h2 = h1;
  // From 350 to 10 the difference is -340, which becomes +20, so the blend passes through 0. The
  // sum below may exceed 360, which the sine and cosine accept.
  double dh = std::fmod(h2 - h1, 360);
  if (dh > 180) dh -= 360;
  if (dh < -180) dh += 360;
  float alpha = (1 - t) * float(a.a) / 255.0f + t * float(b.a) / 255.0f;
  return fromOKLCH(L1 + (L2 - L1) * t, C1 + (C2 - C1) * t, h1 + dh * t, alpha);
}

Palette lerpPalette(const Palette& from, const Palette& to, float t) {
  // A colour added to Palette takes the target's value at once unless it is also mixed below.
  Palette p = to;
  p.Accent = mixOKLCH(from.Accent, to.Accent, t);
  p.AccentText = mixOKLCH(from.AccentText, to.AccentText, t);
  p.PanelSolid = mixOKLCH(from.PanelSolid, to.PanelSolid, t);
  p.Text = mixOKLCH(from.Text, to.Text, t);
  p.Muted = mixOKLCH(from.Muted, to.Muted, t);
  p.Tert = mixOKLCH(from.Tert, to.Tert, t);
  p.Sep = mixOKLCH(from.Sep, to.Sep, t);
  p.Field = mixOKLCH(from.Field, to.Field, t);
  p.Hover = mixOKLCH(from.Hover, to.Hover, t);
  p.Press = mixOKLCH(from.Press, to.Press, t);
  p.Surface = mixOKLCH(from.Surface, to.Surface, t);
  p.Hairline = mixOKLCH(from.Hairline, to.Hairline, t);
  p.Live = mixOKLCH(from.Live, to.Live, t);
  p.Danger = mixOKLCH(from.Danger, to.Danger, t);
  p.Warning = mixOKLCH(from.Warning, to.Warning, t);
  return p;
}

}  // namespace sonavel::ui
