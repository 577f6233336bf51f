// Genre art and scenes: the pictures a station without cover art gets (in
// the hero, rows and tiles), and the rule that chooses among them: a genre
// scene (one of 56 embedded pictures), drawn genre art (a diagonal gradient
// of the genre's colour with its glyph tiled), or the application image (the
// application icon over doodles of music glyphs).
//
//   std::string id = ui::sceneOf(station);                   // "" when none fits
//   if (auto bm = ui::sceneThumb(id)) c.Image(*bm).Size(28, 28);
//   c.Canvas([&](tk::Painter& p, const Rect& r) {
//     ui::drawGenreArt(p, r.x, r.y, r.w, r.h, ui::genreOf("jazz"));
//   });
//
// The functions that keep decoded scenes (sceneOf, sceneFull, sceneThumb)
// have their own mutexes and may run on any thread; concurrent callers for
// one id decode once. Painting runs on the calling (UI) thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/station.h"
#include "framework/image/bitmap.h"
#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"
#include "ui/palette.h"

namespace sonavel::ui {

namespace tk = framework::ui;
using framework::image::Bitmap;

// The genre scene of a station (memoised per genre, genre ids and
// categories; the memo starts afresh at 1024 entries).
std::string sceneOf(const catalog::Station& s);
// The decoded scene picture; none for an empty id, one holding "/", "\" or
// ".", a missing picture or one that does not decode.
std::optional<Bitmap> sceneImage(std::string_view id);
// The full-size bitmap (one kept: the last id asked for).
std::optional<Bitmap> sceneFull(std::string_view id);
// A 56 × 56 bitmap of the centred square (Catmull-Rom), cached per id (a
// missing picture too; the empty id is never cached).
std::optional<Bitmap> sceneThumb(std::string_view id);

// Hero kinds: 0 own logo, 1 genre scene, 2 drawn genre art, 3 application image.
int heroKindOf(bool hasLogo, const catalog::Station& s);

// Paints drawn genre art in the rectangle.
void drawGenreArt(tk::Painter& p, float x, float y, float w, float h, const genre& g);
// Red, green and blue times f (halves away from zero); opaque.
Color scaleRGB(Color c, float f);

struct doodleSlot {
  framework::Rect Rect;
  std::string_view name;  // glyph table name
  float rot = 0;          // degrees
};
// The doodles of a w × h area outside the keep-out rectangle (coordinates
// relative to the area).
std::vector<doodleSlot> doodleSlots(float w, float h, float kx, float ky, float kw, float kh);
// Paints the doodles of an area in the ink at 24 % of its alpha (squared).
void drawDoodle(tk::Painter& p, float x, float y, float w, float h, float kx, float ky, float kw,
                float kh, Color ink);
// The application icon with its shadow, centred: a 150 tile 70 from the top
// (radius 34) when h > 300, else 88 at 38 (radius 20).
void drawAppImage(tk::Painter& p, float x, float y, float w, float h);
// An image element of the application icon; nothing when there is none.
std::optional<tk::El> appImageTile(tk::Ctx& c, float size, float radius, float opacity);
// The application icon, decoded once from the embedded 256 × 256 PNG; none
// when that failed.
std::optional<Bitmap> appIcon();

// Counters of the scene caches (tests and benchmarks).
struct sceneStats {
  uint64_t fullDecodes = 0, thumbDecodes = 0, sceneLookups = 0;
  size_t memo = 0;
};
sceneStats sceneCacheStats();

}  // namespace sonavel::ui
