// The genre collage: a 1080 × 1350 picture of torn printed sheets with the
// top genres' scene pictures, their names in a serif display face, the
// listening time, three counters and a legend bar of the genre shares; and
// the painting kit it is made with (seeded value noise, paper relief, torn
// edges, shadowed and haloed text).
//
//   auto png = ui::renderUsageGenres(ctx, report, {.Period = "week", .Locale = "ru"});
//
// Deterministic: every "random" choice comes from a seed of the period and
// the report's first and last day, so one report gives one picture. The
// three fonts are checked once per process; each collage opens its own
// FreeType faces over the shared embedded bytes, so collages may be drawn
// on any number of threads at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/image/bitmap.h"
#include "ui/usage_share.h"

namespace sonavel::ui {

// ---- the card ----

struct genreTime {
  std::string ID, Name, Scene;
  int64_t Nanos = 0;
  bool operator==(const genreTime&) const = default;
};

struct genreCard {
  std::string Title, PeriodLabel;
  int64_t Total = 0, TrackChanges = 0, StationCount = 0, GenreCount = 0;
  std::vector<genreTime> Genres;
};

bool genreCardRussian(std::string_view locale);
// {English, Russian}.
std::pair<std::string, std::string> genreCardTitle(std::string_view period);
std::string gcDate(std::string_view day, bool russian, bool withYear);
std::string usagePeriodLabel(bool russian, const std::vector<UsageDay>& days);
// At most three genres, then "other", then "unknown"; the card's errors.
base::Result<std::vector<genreTime>> genreCardParts(const genreCard& c);
std::vector<int> genreCardPercents(const std::vector<genreTime>& parts, int64_t total);
uint64_t genreCardSeed(std::string_view period, const std::vector<UsageDay>& days);
bool gcCleanText(std::string_view s, size_t maxRunes);
// "%d minutes", "3 hours 07 min"; Russian forms by the plural rule.
std::string gcDuration(int64_t nanos, bool russian);
// The form for n: English {one, many}, Russian {one, few, many}.
std::string_view gcPlural(int64_t n, bool russian, std::string_view one, std::string_view few,
                          std::string_view many);
// The collage's scene pictures (preview and full size), else the UI's.
std::optional<Bitmap> sceneSmall(std::string_view id);
std::optional<Bitmap> sceneLarge(std::string_view id);

// The "genres" design of RenderUsageShare.
base::Result<std::string> renderUsageGenres(const base::Context& ctx, const UsageReport& r,
                                            const UsageShareOptions& o);
base::Result<rgbaImage> renderGenreCollage(const base::Context& ctx, bool russian, uint64_t seed,
                                           const std::map<std::string, Bitmap>& scenes,
                                           const Bitmap& logo, const genreCard& card);

// ---- the painting kit ----

// Inline: every pixel of a collage asks for dozens of these.
inline double gcHash(int64_t x, int64_t y, uint64_t seed) {
  uint64_t z = uint64_t(x) * 0x9E3779B185EBCA87ull ^ uint64_t(y) * 0xC2B2AE3D27D4EB4Full ^ seed;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return double(z & 0xFFFF) / 65535.0;
}
inline double gcSmooth(double t) { return t * t * (3 - 2 * t); }
inline double gcValue(uint64_t seed, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int64_t ix = int64_t(fx), iy = int64_t(fy);
  const double sx = gcSmooth(x - fx), sy = gcSmooth(y - fy);
  const double n00 = gcHash(ix, iy, seed), n10 = gcHash(ix + 1, iy, seed);
  const double n01 = gcHash(ix, iy + 1, seed), n11 = gcHash(ix + 1, iy + 1, seed);
  return (1 - sy) * ((1 - sx) * n00 + sx * n10) + sy * ((1 - sx) * n01 + sx * n11);
}
inline double gcClamp(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }
inline rgba8 gcMix(rgba8 a, rgba8 b, double t) {
  t = gcClamp(t, 0, 1);
  auto ch = [t](uint8_t p, uint8_t q) {
    // The sum lies in [0.5, 255.5]: the conversion truncates as trunc does.
    return uint8_t(int(double(q) * t + double(p) * (1 - t) + 0.5));
  };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), 255};
}
// One value in [0, 1] per pixel, row by row.
std::vector<float> gcPaperHeight(int w, int h, uint64_t seed);
// The colour of a pixel near a torn edge; `top` is asked only when needed.
rgba8 gcTornBlend(uint64_t seed, rgba8 under, int x, int y, const std::function<rgba8()>& top,
                  double strength, double dist);

// The fonts' parse check, once per process; the first error every time.
base::Result<void> gcLoadFonts();

// One text: baseline at (x, y); align 0 left, 1 centre, 2 right.
struct gcText {
  std::string text;
  double x = 0, y = 0, size = 0, maxW = 0;
  rgba8 color;
  std::string style = "regular";  // "bold", "italic", "bolditalic"
  int align = 0;
  bool shadow = false, halo = false;
};

}  // namespace sonavel::ui
