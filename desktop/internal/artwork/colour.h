// The colour arithmetic of the UI tinting: HSL as the CSS Color Module
// defines it, WCAG 2 relative luminance and contrast ratio, CIE L*
// lightness. Everything in double precision; "modulo" is the floating
// remainder that keeps the sign of the dividend; 8-bit channels round to
// nearest with halves away from zero.
//
//   framework::Color c = artwork::hslNRGBA(210, 60, 40, 1);
//   if (artwork::contrast(text, panel) < 4.5) ...
//
// Pure functions; any thread.
#pragma once

#include <span>

#include "artwork/chain.h"
#include "framework/geom/geom.h"

namespace sonavel::artwork {

using framework::Color;

struct RGB {
  double r = 0, g = 0, b = 0;  // fractions, not clamped
};
struct HSL {
  double h = 0, s = 0, l = 0;  // degrees, fractions
};

// HSL (saturation and lightness in percent, not clamped) to RGB fractions.
RGB hslRGB(double h, double s, double l);
// One channel fraction to 8 bits: clamped to [0, 1], scaled, rounded.
uint8_t channel(double v);
// hslRGB to 8-bit straight RGBA; `alpha` a fraction (0.9 gives 230).
Color hslNRGBA(double h, double s, double l, double alpha);
// RGB fractions to HSL fractions (hue in [0, 360)).
HSL rgbHSL(double r, double g, double b);
HSL rgbHSL(Color c);
// WCAG 2 relative luminance of the colour's channels (alpha ignored).
double luminance(Color c);
// (brighter + 0.05) / (darker + 0.05).
double contrast(Color a, Color b);
// CIE L* (0 to 100) of a relative luminance, and of a colour.
double lstar(double y);
double lightness(Color c);
// The smaller angle between two hues, in degrees.
double hueDelta(double a, double b);
// The chroma factor of a level (logo 0.85, site 0.7, genre 0.65, product
// art 0.45, show 0.9, else 1), times 0.3 for an achromatic colour.
double levelSat(Level level, bool achromatic);
// Moves the lightness `l` (percent) by 4 per round in `direction` (+1 or
// -1), at most 26 rounds, until hslNRGBA(h, s, l, 1) reaches `ratio`
// against every background, or the end of the range. The lightness found
// (after 26 unsuccessful rounds, the last one computed).
double repairL(int direction, std::span<const Color> backgrounds, double h, double s, double l,
               double ratio);

}  // namespace sonavel::artwork
