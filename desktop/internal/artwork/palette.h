// Palette seeds and colour tokens: the player tints itself to what plays.
//
// An artwork `Image` reduces to a `Seed` (dominant hue, greyness, mean
// lightness, a vivid accent hue, and the colour of the edge that faces the
// station list); a Seed expands into `Tokens`, the ten colours the UI paints
// with, the text and accent colours repaired until they meet their contrast
// ratio against the panel.
//
//   artwork::PaletteCache cache;                       // the now-playing bridge keeps one
//   artwork::Seed seed = cache.AmbientSeed(artwork::kEdgeBelow, chain.Image());   // off the UI
//   thread artwork::Mode mode = artwork::EffectiveMode(artwork::ModeFromSetting(pref), reduce,
//   high); bool dark = seed.UseDark(mode, systemDark);        // every frame artwork::Tokens t =
//   seed.Tokens(dark);             // when seed or darkness changes
//
// Undecodable, oversized, empty or fully transparent images fall back to a
// seed of hue 22 at the image's level, so the UI always gets readable
// tokens.
//
// Thread safety: the free functions and Seed's methods are pure; a
// PaletteCache may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "artwork/chain.h"
#include "artwork/colour.h"
#include "artwork/ttl_cache.h"
#include "base/error.h"
#include "framework/image/bitmap.h"

namespace sonavel::artwork {

// The cover-colour mode of the preference "coverColors".
enum class Mode : int { Off = 0, Tint = 1, Full = 2 };
// "off" and "full"; every other text (and none) is "tint".
Mode ModeFromSetting(std::string_view value);

// The side of the image on which the station list lies.
using ListEdge = uint8_t;
inline constexpr ListEdge kEdgeNone = 0, kEdgeBelow = 1, kEdgeRight = 2, kEdgeAbove = 3,
                          kEdgeLeft = 4;

struct Tokens {
  bool Dark = false;  // light text on a dark panel
  Color Accent;
  Color AccentText;
  Color PanelBG;  // translucent
  Color PanelSolid;
  Color Text;
  Color Muted;
  Color Separator;
  Color Field;
  Color Hover;
};

struct Seed {
  double Hue = 0;           // degrees, [0, 360)
  bool Achromatic = false;  // colours get 0.3 of their chroma
  double Luma = 0;          // mean L* / 100
  artwork::Level Level = artwork::Level::None;
  bool AccentSet = false;
  double AccentHue = 0;
  bool AccentAchromatic = false;
  Color Facing;  // opaque; valid when FacingSet
  bool FacingSet = false;

  // Dark panel or light: in Full mode the facing panel's answer, else for a
  // cover Luma <= 0.45, else the system's; in Off and Tint the system's.
  bool UseDark(Mode mode, bool systemDark) const;
  // The ten colours; `dark` is overruled by the facing colour when set.
  artwork::Tokens Tokens(bool dark) const;

  bool operator==(const Seed&) const = default;
};

// {hue + 360 modulo 360, luma 0.5, the level}.
Seed SeedFromHue(double hue, Level level);
// Decodes with a pixel limit of 16777216 and seeds from the whole picture.
// Errors: ErrNotAccepted (not PNG, JPEG, GIF, WebP or BMP, or undecodable;
// "%w: %v" with the decoder's text), ErrTooManyPixels.
base::Result<Seed> SeedFromImage(std::span<const uint8_t> data, Level level);
// The same for the third of the picture next to the list, the whole
// picture's hue kept as the accent, and for a cover the facing colour.
base::Result<Seed> AmbientSeedFromImage(std::span<const uint8_t> data, Level level, ListEdge edge);
// Seeds of an artwork image; never fail (genre: its hue; product art: 22;
// undecodable: 22 at the image's level).
Seed PaletteSeed(const artwork::Image& image);
Seed PaletteAmbientSeed(ListEdge edge, const artwork::Image& image);

// Cover-colour mode 0 when reduced transparency or high contrast is asked.
Mode EffectiveMode(Mode mode, bool reducedTransparency, bool highContrast);

// Seeds by image hash, level and edge: 64 entries, 30 days. Genre and
// product-art images and images without bytes are computed every time.
// Two threads missing one key both compute; the later store wins.
class PaletteCache {
 public:
  // `clock` (null: the system clock) must outlive the cache.
  explicit PaletteCache(base::Clock* clock = nullptr);

  artwork::Seed Seed(const artwork::Image& image) { return Get(kEdgeNone, image); }
  artwork::Seed AmbientSeed(ListEdge edge, const artwork::Image& image) { return Get(edge, image); }
  // Seeds computed so far (cache misses).
  uint64_t Computed() const { return computed_.load(); }
  void Clear() { c_.Clear(); }

 private:
  artwork::Seed Get(ListEdge edge, const artwork::Image& image);

  ttlCache<artwork::Seed> c_;
  std::atomic<uint64_t> computed_{0};
};

// ---- Pieces with rules of their own (exposed for their tests) ----

// Decodes for seeds: header first, then the pixel limit, then the pixels.
base::Result<framework::image::Bitmap> decodePaletteImage(std::span<const uint8_t> data,
                                                          int64_t maxPixels);
// The seed of a rectangle of a decoded picture, and whether any pixel
// (alpha at least 128) counted.
struct Rect {
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool operator==(const Rect&) const = default;
};
std::pair<Seed, bool> seedFromRect(const framework::image::Bitmap& img, Level level, Rect r);
// The band of `bounds` next to the list: a third of the height or width.
Rect adjacentThird(Rect bounds, ListEdge edge);

}  // namespace sonavel::artwork
