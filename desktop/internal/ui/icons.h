// Icons: small line drawings on a 24 × 24 grid kept as SVG element text,
// parsed into the toolkit's vector images on first use at each stroke width.
// Every drawing uses the current colour, so an icon element takes the text
// colour of the element that holds it.
//
//   c.Icon(ui::icon("play", 1.8f), 16);           // the icon table
//   c.Icon(ui::glyph("globe", 1.6f), 16);         // the genre glyph table
//   c.Icon(ui::glyph("genre:jazz", 1.4f), 22);    // a genre art drawing
//   if (auto img = ui::SkinIcon(name)) ...        // skins: unknown names give none
//
// Tables: the icon table is built from the generated table (31 names), then
// the extra table (27 names, replacing vol, vol1, mute, prev and next by
// their outline forms), then the LAN table (5 names): 58 names. The glyph
// table holds 14 genre glyphs; "genre:" and an id reach the genre art
// drawings (the 21 the genre rows use, and jazz). "heart" and "heartf" exist for skins only.
//
// Failure: a name the chosen table lacks (a mistake of the caller, or a name
// taken from data such as a category's icon) gives an empty image, which
// draws nothing; "ui: no icon <name>" goes to the standard error once per
// name for the life of the process.
//
// Thread safety: any thread. The image cache and the skin icon cache each
// have a mutex and are never emptied; the lock order is skin icon cache,
// then image cache. Parsed images are immutable and shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/image/svg.h"

namespace sonavel::ui {

using framework::image::VectorImage;

struct iconKey {
  std::string name;
  bool glyph = false;
  float stroke = 0;
  friend bool operator==(const iconKey&, const iconKey&) = default;
};

VectorImage svgOf(std::string_view name, bool glyph, float stroke);
inline VectorImage icon(std::string_view name, float stroke) { return svgOf(name, false, stroke); }
inline VectorImage glyph(std::string_view name, float stroke) { return svgOf(name, true, stroke); }

// The icon source of skins: heart and heartf, or an icon of the icon table
// at stroke 1.8; none for any other name (cached too).
std::optional<VectorImage> SkinIcon(std::string_view name);

// ---- the tables (tests, the icon sheet of the demo page) ----
// The body of an icon-table entry, a glyph-table entry or a genre art
// drawing ("genre:" + id with glyph set); "" when the table lacks it.
std::string_view iconBody(std::string_view name, bool glyph);
// The whole SVG document svgOf parses.
std::string iconDocument(std::string_view body, float stroke);
// Names in table order.
std::vector<std::string> iconNames();
std::vector<std::string> glyphNames();
std::vector<std::string> genreArtNames();  // ids without the prefix
// The generated table's own body of a name (before the extra table
// replaced it); "" when it has none.
std::string_view generatedIconBody(std::string_view name);
// The drawings only skins use (heart, heartf), and the body of one; ""
// for any other name.
std::vector<std::string> skinOnlyNames();
std::string_view skinOnlyBody(std::string_view name);
// Genre id → glyph name: world → globe, news → news, talk → mic, sports → ball.
std::string_view genreIconAlias(std::string_view id);

}  // namespace sonavel::ui
