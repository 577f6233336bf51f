/*
 * Turns a seed into the colours of a panel and remembers seeds by image. Seed::Tokens scales
 * saturation by level, lets a facing colour overrule the requested darkness and fills in the panel
 * and its overlays. Only then does it shift the lightness of text, muted and accent colours until
 * they contrast with both panel colours, so the panel must be final before the repairs.
 * PaletteCache keys seeds by content, level and edge, and runs the pixel code on a miss.
 */
#include <array>
#include <cmath>

#include "artwork/facing.h"
#include "artwork/palette.h"
#include "base/crypto/hash.h"

namespace sonavel::artwork {

namespace {

constexpr Color kWhite = Color::Rgb(255, 255, 255);
constexpr Color kNearBlack = Color::Rgb(0x0b, 0x0b, 0x0d);

struct Repair {
  double hue, sat, start;
  int direction;
  double ratio;
};

Color Repaired(const Repair& r, std::span<const Color> bgs) {
  double l = repairL(r.direction, bgs, r.hue, r.sat, r.start, r.ratio);
  return hslNRGBA(r.hue, r.sat, l, 1);
}

}  // namespace

Mode ModeFromSetting(std::string_view value) {
  if (value == "off") return Mode::Off;
  if (value == "full") return Mode::Full;
  return Mode::Tint;
}

Mode EffectiveMode(Mode mode, bool reducedTransparency, bool highContrast) {
  return reducedTransparency || highContrast ? Mode::Off : mode;
}

bool Seed::UseDark(Mode mode, bool systemDark) const {
  if (mode != Mode::Full) return systemDark;
  // Asks the same function as Tokens, so in Full mode the two agree on a facing colour.
  if (FacingSet) return facingPanel(Facing).second;
  if (Level == artwork::Level::Cover) return Luma <= 0.45;
  return systemDark;
}

artwork::Tokens Seed::Tokens(bool dark) const {
  const double a = levelSat(Level, Achromatic);
  const double h = Hue;
  // Adding 360 folds a slightly negative hue into range. Without an accent, the seed's own hue and
  // saturation serve.
  const double h2 = AccentSet ? std::fmod(AccentHue + 360, 360) : Hue;
  const double b = AccentSet ? levelSat(Level, AccentAchromatic) : a;
  Color panel;
  // Overwrites the argument, so every choice below follows the facing colour.
  if (FacingSet) std::tie(panel, dark) = facingPanel(Facing);

  artwork::Tokens t;
  t.Dark = dark;
  if (dark) {
    t.PanelSolid = hslNRGBA(h, 30 * a, 11, 1);
    t.PanelBG = hslNRGBA(h, 34 * a, 12, 0.9);
    t.Separator = hslNRGBA(h, 30 * a, 85, 0.11);
    t.Field = hslNRGBA(h, 30 * a, 85, 0.09);
    t.Hover = hslNRGBA(h, 30 * a, 85, 0.07);
  } else {
    t.PanelSolid = hslNRGBA(h, 30 * a, 93, 1);
    t.PanelBG = hslNRGBA(h, 32 * a, 93, 0.9);
    t.Separator = hslNRGBA(h, 20 * a, 25, 0.14);
    t.Field = hslNRGBA(h, 25 * a, 30, 0.08);
    t.Hover = hslNRGBA(h, 25 * a, 30, 0.07);
  }
  // Text is repaired against the facing colour when there is one.
  if (FacingSet) {
    t.PanelSolid = panel;
    // 230 of 255 matches the 0.9 opacity of the computed panels.
    t.PanelBG = panel.WithAlpha(230);
  }
  const std::array<Color, 2> bgs = {t.PanelSolid, t.PanelBG};
  if (dark) {
    t.Text = Repaired({h, 18 * a, 94, +1, 7}, bgs);
    t.Muted = Repaired({h, 16 * a, 70, +1, 4.5}, bgs);
    t.Accent = Repaired({h2, 62 * b, 72, +1, 3}, bgs);
  } else {
    t.Text = Repaired({h, 25 * a, 12, -1, 7}, bgs);
    t.Muted = Repaired({h, 16 * a, 38, -1, 4.5}, bgs);
    t.Accent = Repaired({h2, 50 * b, 32, -1, 3}, bgs);
  }
  t.AccentText = contrast(kWhite, t.Accent) >= contrast(kNearBlack, t.Accent) ? kWhite : kNearBlack;
  return t;
}

PaletteCache::PaletteCache(base::Clock* clock) : c_(64, clock ? *clock : base::SystemClock()) {}

artwork::Seed PaletteCache::Get(ListEdge edge, const artwork::Image& image) {
  auto compute = [&] {
    return edge != kEdgeNone ? PaletteAmbientSeed(edge, image) : PaletteSeed(image);
  };
  // Nothing is decoded for these, so they skip both the cache and the counter.
  if (image.Level == Level::Genre || image.Level == Level::Sonavel || image.Data.empty()) {
    return compute();
  }
  // A given hash is used as it stands; it must change whenever the bytes do.
  std::string hash = image.Hash.empty() ? base::crypto::Sha256Hex(image.Data.View()) : image.Hash;
  std::string key = fmt::format("{}/{}/{}", hash, int(image.Level), int(edge));
  if (auto s = c_.Get(key)) return *s;
  artwork::Seed s = compute();
  computed_.fetch_add(1);
  // The fallback seed of an undecodable image is stored too, so it is not decoded again for 30
  // days.
  c_.Put(key, s, 1, std::chrono::hours(24 * 30));
  return s;
}

}  // namespace sonavel::artwork
