// Palette following and tween: the colour spaces and interpolation the main
// panel animates its palette with (OKLCH, the polar form of OKLab), and the
// state records the panel keeps for it. The panel's methods that choose and
// tween the palette of a frame (`pick`, `tokensOf`, `listPaletteIn`,
// `tween`, `heroCover`) are in panel.h.
//
//   ui::Color mid = ui::mixOKLCH(a, b, 0.5f);          // a and b at half way
//   ui::Palette p = ui::lerpPalette(from, to, t);       // every colour, Dark of `to`
//
// Pure functions; any thread.
#pragma once

#include <tuple>

#include "artwork/palette.h"
#include "framework/ui/env.h"
#include "ui/palette.h"

namespace sonavel::ui {

// The derived colour tokens of the current seed (the panel's `tok`).
struct tokenCache {
  bool ok = false;
  artwork::Seed seed;
  bool dark = false;
  artwork::Tokens tok;
};

// The palette tween (the panel's `tw`): none yet (init false), settled
// (from == to) or running (from != to, since `at`).
struct tweenState {
  bool init = false;
  bool sysDark = false;
  Palette from, to;
  framework::ui::Time at{};
};

// The tween's length and the redraw step while it runs.
inline constexpr auto kTweenLength = std::chrono::milliseconds(450);
inline constexpr auto kTweenStep = std::chrono::milliseconds(16);

// Each of the fifteen colours mixed in OKLCH by t; Dark is `to`'s.
Palette lerpPalette(const Palette& from, const Palette& to, float t);
// A colour's OKLCH lightness (0..1), chroma and hue (degrees, [0, 360)).
std::tuple<double, double, double> toOKLCH(Color c);
// Linear-light red, green and blue of an OKLCH colour (not clamped).
std::tuple<double, double, double> oklchToLinear(double L, double C, double h);
// An OKLCH colour in 8-bit sRGB: chroma reduced by bisection (24 steps)
// until the colour fits the gamut; lightness and hue kept.
Color fromOKLCH(double L, double C, double h, float alpha);
// a and b mixed by t in OKLCH, the shorter way round the hue circle; an
// achromatic end (chroma below 0.004) takes the other end's hue.
Color mixOKLCH(Color a, Color b, float t);

}  // namespace sonavel::ui
