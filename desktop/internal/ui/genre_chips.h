// Genre chips, icons and groups: every genre id's small icon (a picture made
// monochrome in a readable ink, else a line glyph), the clickable genre chip,
// the grouping of genre tags under the genre dictionary's groups, and count
// formatting.
//
//   ui::drawGenreIcon(c, "jazz", hovered, 16, pal, bg);        // nothing when it has none
//   if (ui::genreChipSized(c, "rock", "Rock", 34, 13.5f, pal).Clicked()) search("Rock");
//   for (const ui::genreGridRow& r : ui::groupGenreRows(tags)) ...
//   ui::formatCount(1234567)                                  // "1,234,567"
//
// The picture map is built once on first use (a once-guard); each picture
// keeps at most eight monochrome variants under its own mutex. Drawing runs
// on the UI thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/genres.h"
#include "framework/image/bitmap.h"
#include "framework/ui/ctx.h"
#include "ui/palette.h"

namespace sonavel::ui {

namespace tk = framework::ui;

// One embedded 32 × 32 genre icon picture and its monochrome variants.
class genreIconAsset {
 public:
  explicit genreIconAsset(framework::image::Bitmap source) : source_(std::move(source)) {}
  const framework::image::Bitmap& source() const { return source_; }
  // The picture in a readable ink on that background; made once per
  // (background, ink) pair, at most eight pairs kept (a ninth starts over).
  framework::image::Bitmap onBackground(Color bg, Color ink);
  size_t variantCount();

 private:
  const framework::image::Bitmap source_;  // immutable
  std::mutex mu_;
  // Guarded by mu_; keyed by the two colours packed into 64 bits.
  std::unique_ptr<std::map<uint64_t, framework::image::Bitmap>> variants_;
};

// The picture of a genre id (directly, or by its canonical id and five
// aliases); null for none or an id holding "/" or "\".
genreIconAsset* genreIcon(std::string_view id);
// The ink, or the nearest mix towards black or white (bisection, ten steps)
// that reaches a contrast of 4.5 on the background.
Color readableGenreColor(Color ink, Color bg);
// The picture's shape in the ink: light pixels fade out (y 0.8 to 1).
framework::image::Bitmap monoGenreImage(const framework::image::Bitmap& img, Color ink);
// Adds the genre's icon element (size × size) or nothing; returns whether
// it added one.
bool drawGenreIcon(tk::Ctx& c, std::string_view id, bool hovered, float size, const Palette& p,
                   Color bg);
// The pill chip of a genre: a button the caller asks for clicks. `key` is
// its element key (empty: the position's derived key).
tk::El genreChipSized(tk::Ctx& c, std::string_view id, std::string_view label, float height,
                      float fontSize, const Palette& p, std::string_view key = {});

struct tag {
  std::string Name;
  int Count = 0;
  friend bool operator==(const tag&, const tag&) = default;
};
// A heading (group set, count set, no tags) or a line of up to two tags.
struct genreGridRow {
  catalog::GenreGroup group;
  std::vector<tag> tags;
  int count = 0;
};
std::vector<genreGridRow> groupGenreRows(const std::vector<tag>& tags);
std::string formatCount(int64_t n);

}  // namespace sonavel::ui
