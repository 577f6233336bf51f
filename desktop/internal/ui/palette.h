// The palette: the fifteen theme colours every view of the program draws a
// frame with, the palettes derived from artwork tokens, genres and hues, the
// readability rule for secondary text (WCAG 2 contrast), and the colour
// functions views use for tinted rows and inks.
//
//   ui::Palette p = ui::GenrePalette("jazz", /*dark=*/true);
//   row.Background(p.Hover);
//   if (ui::ratio(ink, p.PanelSolid) < 4.5) ...
//   auto [hue, ok] = ui::logoHue(bytes);       // decodes; callers cache per item
//
// Colours are the toolkit's 8-bit sRGB with straight alpha. Arithmetic
// follows fixed rules (single-precision alpha and mixing, double-precision
// HSL and luminance), so that a palette is the same on every machine.
//
// Thread safety: pure functions of values; the genre table is built once at
// package start and read-only afterwards. `logoHue` decodes its bytes (keep
// it off the UI thread, or cache its answer: decode_cache.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "artwork/palette.h"
#include "framework/geom/geom.h"
#include "framework/image/bitmap.h"
#include "framework/paint/canvas.h"
#include "framework/ui/env.h"

namespace sonavel::ui {

// Names every file of the component uses.
namespace tk = framework::ui;
namespace paint = framework::paint;
using framework::Color;
using framework::image::Bitmap;

struct Palette {
  bool Dark = false;
  Color Accent;      // accent fills, selected and current items
  Color AccentText;  // text and icons on Accent
  Color PanelSolid;  // opaque panel background
  Color Text;        // primary text
  Color Muted;       // secondary text, kept readable
  Color Tert;        // tertiary text
  Color Sep;         // separator lines (translucent)
  Color Field;       // input fields and chips (translucent)
  Color Hover;       // hover overlay (translucent)
  Color Press;       // pressed overlay, hovered chips (translucent)
  Color Surface;     // cards
  Color Hairline;    // thin borders (translucent)
  Color Live;        // the live indicator
  Color Danger;      // destructive actions and errors
  Color Warning;     // warnings
  friend bool operator==(const Palette&, const Palette&) = default;

  // The same palette with Muted lightened (dark) or darkened (light) one
  // lightness point at a time, at most 60 times, until it reaches a
  // contrast of 4.5 on PanelSolid, Field and Hover over it, and the danger
  // sub-row background.
  Palette readable() const;
  // Muted becomes Text at 80 % over PanelSolid; Sep and Hairline get twice
  // their alpha (at most 255).
  Palette highContrast() const;
};

// The genre of the genre table: its colour and the glyph (glyph table name).
struct genre {
  Color color;
  std::string_view glyph;
  friend bool operator==(const genre&, const genre&) = default;
};
// The entry of a genre id, the "custom" entry for an id the table lacks.
const genre& genreOf(std::string_view id);
// True when the table has the id (custom included).
bool hasGenre(std::string_view id);

// ---- palettes ----
Palette basePalette(bool dark);  // the base table as listed
Palette BasePalette(bool dark);  // basePalette(dark).readable()
Palette PaletteFromTokens(const artwork::Tokens& t);
Palette HuePalette(bool dark, double hue);
// HuePalette of the genre colour's hue (custom's for an unknown id: 240°).
Palette GenrePalette(std::string_view id, bool dark);

// ---- colour functions ----
// The alpha rule: x <= 0 → 0, x >= 1 → 255, else int(x·255 + 0.5), in
// single precision.
uint8_t alphaOf(float x);
// The colour with its alpha scaled by k through the alpha rule.
Color withAlpha(Color c, float k);
// a mixed towards b by t (clamped to 0..1): each channel int(a·(1−t) + b·t
// + 0.5) in single precision.
Color mix(Color a, Color b, float t);
// fg painted over bg by fg's alpha; opaque.
Color composite(Color fg, Color bg);
// HSL of a colour: hue [0, 360), saturation and lightness in percent.
std::tuple<double, double, double> rgbHSL(Color c);
// The CSS HSL conversion; channels as fractions, not rounded.
std::tuple<double, double, double> hslRGB(double h, double s, double l);
// hslRGB rounded to 8 bits (halves away from zero), alpha by the rule.
Color hsl(double h, double s, double l, double a);
// "#RRGGBB" as an opaque colour; transparent black for anything else.
Color parseHex(std::string_view hex);
// #FFFFFF or #0B0B0D, whichever reads better on the HSL colour.
Color onColor(double h, double s, double l);
// Hue in whole degrees 0..359; 0 for greys.
double hexHue(Color c);
// The hue of a genre's colour; −1 for custom and unknown ids.
double GenreHue(std::string_view id);
// The dominant hue of encoded logo bytes, and whether there is one.
std::pair<double, bool> logoHue(std::span<const uint8_t> bytes);
// The same on an already decoded picture (straight colours sampled).
std::pair<double, bool> logoHueOf(const framework::image::Bitmap& img);
// WCAG 2 relative luminance (alpha ignored) and contrast ratio (1..21).
double lum(Color c);
double ratio(Color a, Color b);
// Row inks.
Color dangerSub(const Palette& p);  // #3A1D1F dark, #FDECEC light
Color currentTint(const Palette& p);
Color listCurrentSub(const Palette& p);
Color coverCurrentSub(const Palette& p);
Color compactSubInk(const Palette& p);
// A stable colour for a name (tiles without art).
Color placeholderColor(std::string_view name);

}  // namespace sonavel::ui
