/*
 * Finds or makes the icon of a genre, builds the chip around it, and arranges genre counts in grid
 * rows. drawGenreIcon asks genreIcon for an embedded picture, which onBackground recolours and
 * keeps per colour pair; without one it falls back to a glyph. Both ways pass the ink through
 * readableGenreColor, so the background handed in must be the colour really behind the icon.
 * Decoded pictures are shared by the whole process, and each guards its variants with its own
 * mutex.
 */
#include "ui/genre_chips.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "embedded/genre_icons.h"
#include "framework/image/decode.h"
#include "ui/flat_text.h"
#include "ui/icons.h"

namespace sonavel::ui {
namespace {

namespace image = framework::image;

using PictureMap = std::unordered_map<std::string, std::unique_ptr<genreIconAsset>>;

const PictureMap& Pictures() {
  // The first call decodes all pictures. The map is never freed, so pointers from genreIcon hold
  // until the process ends, and never changed afterwards, so lookups take no lock.
  static const PictureMap* map = [] {
    auto* m = new PictureMap;
    for (const auto& f : assets::genreicons::Files()) {
      std::string name(f.name);
      if (!name.ends_with(".png")) continue;
      auto img = image::Decode({reinterpret_cast<const uint8_t*>(f.data.data()), f.data.size()});
      if (!img) continue;  // an undecodable picture is left out
      name.resize(name.size() - 4);
      m->emplace(std::move(name), std::make_unique<genreIconAsset>(*img));
    }
    return m;
  }();
  return *map;
}

genreIconAsset* Picture(const std::string& name) {
  const PictureMap& m = Pictures();
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second.get();
}

// Both colours fit whole, the first in the upper 32 bits, so different pairs cannot share a key.
uint64_t Pack(Color a, Color b) {
  auto w = [](Color c) {
    return uint64_t(c.r) << 24 | uint64_t(c.g) << 16 | uint64_t(c.b) << 8 | uint64_t(c.a);
  };
  return w(a) << 32 | w(b);
}

}  // namespace

genreIconAsset* genreIcon(std::string_view id) {
  if (id.find_first_of("/\\") != std::string_view::npos) return nullptr;
  // A picture with exactly the given name wins over the canonical id and its alias.
  if (auto* p = Picture(std::string(id))) return p;
  std::string canon = catalog::GenreID(id);
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"dance", "edm-pop-dance"}, {"indie", "indie-rock"}, {"metal", "heavy-metal"},
      {"chanson", "accordion"},   {"punk", "punk-rock"},
  };
  // No target is itself a source in the table, so the loop replaces the name at most once.
  for (const auto& [from, to] : kAliases) {
    if (canon == from) canon = std::string(to);
  }
  return Picture(canon);
}

Color readableGenreColor(Color ink, Color bg) {
  if (ratio(ink, bg) >= 4.5) return ink;
  Color white{255, 255, 255, 255}, black{0, 0, 0, 255};
  Color target = ratio(white, bg) > ratio(black, bg) ? white : black;
  float lo = 0, hi = 1;
  // Bisects the share of the target colour. hi moves only to mixes that reach 4.5, or stays at 1,
  // the plain target; that is why hi is returned and not the last mid. Ten halvings leave an
  // interval of 1/1024.
  for (int i = 0; i < 10; ++i) {
    float mid = (lo + hi) / 2;
    if (ratio(mix(ink, target, mid), bg) < 4.5) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return mix(ink, target, hi);
}

Bitmap monoGenreImage(const Bitmap& img, Color ink) {
  int w = img.Width(), h = img.Height();
  // Starts transparent, so the pixels skipped below stay that way.
  std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Color c = img.Pixel(x, y);
      if (c.a == 0) continue;
      float yl = (0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b) / 255.0f;
      // Brightness up to 0.8 keeps its alpha and fades out from there to white, which removes a
      // white backdrop. At brightness 0.9 and alpha 200, t is 0.5 and the result is 100.
      float t = std::clamp((yl - 0.8f) / 0.2f, 0.0f, 1.0f);
      int a = int(0.5f + (1 - t) * float(c.a));
      if (a == 0) continue;
      uint8_t* px = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      px[0] = ink.r;
      px[1] = ink.g;
      px[2] = ink.b;
      px[3] = uint8_t(std::min(a, 255));
    }
  }
  return Bitmap::FromRgba(w, h, rgba);
}

Bitmap genreIconAsset::onBackground(Color bg, Color ink) {
  std::scoped_lock lock(mu_);
  uint64_t key = Pack(bg, ink);
  if (variants_) {
    if (auto it = variants_->find(key); it != variants_->end()) return it->second;
  }
  // The size is checked before the insert, so a map never holds more than eight variants. Callers
  // get a Bitmap by value and do not depend on the map surviving.
  if (!variants_ || variants_->size() > 7) {
    variants_ = std::make_unique<std::map<uint64_t, Bitmap>>();
  }
  Bitmap b = monoGenreImage(source_, readableGenreColor(ink, bg));
  variants_->emplace(key, b);
  return b;
}

size_t genreIconAsset::variantCount() {
  std::scoped_lock lock(mu_);
  return variants_ ? variants_->size() : 0;
}

bool drawGenreIcon(tk::Ctx& c, std::string_view id, bool hovered, float size, const Palette& p,
                   Color bg) {
  Color ink = hovered ? p.Accent : p.Muted;
  if (genreIconAsset* pic = genreIcon(id)) {
    c.Image(pic->onBackground(bg, ink)).Size(size, size).Shrink(0);
    return true;
  }
  std::string canon = catalog::GenreID(id);
  // An alias glyph comes before the genre's own "genre:" glyph; with neither, no element is added
  // and the caller gets false.
  std::string name(genreIconAlias(canon));
  if (name.empty() && !iconBody("genre:" + canon, true).empty()) name = "genre:" + canon;
  if (name.empty()) return false;
  c.Icon(glyph(name, 1.6f), size).TextColor(readableGenreColor(ink, bg)).Shrink(0);
  return true;
}

tk::El genreChipSized(tk::Ctx& c, std::string_view id, std::string_view label, float height,
                      float fontSize, const Palette& p, std::string_view key) {
  float scale = textScale(c);
  float h = scale * height;
  tk::El chip = c.Button(key)
                    .AsRow()
                    .Align(tk::Align::Center)
                    .Height(h)
                    .Padding(0, 12)
                    .Gap(8)
                    .Radius(h / 2)
                    .Shrink(0)
                    .Label(label)
                    .Description(label)
                    .KeepsFocus();
  bool hovered = chip.Hovered();
  Color fill = hovered ? p.Press : p.Field;
  chip.Background(fill);
  chip.Children([&] {
    // The fill is laid over the panel first, so that a fill with alpha still yields the colour the
    // icon is seen against.
    drawGenreIcon(c, id, hovered, 16 * scale, p, composite(fill, p.PanelSolid));
    flatText(c, label,
             {.size = fontSize,
              .lh = 1.35f * fontSize,
              .weight = 400,
              .color = p.Text,
              .natural = true});
  });
  return chip;
}

std::vector<genreGridRow> groupGenreRows(const std::vector<tag>& tags) {
  std::unordered_map<std::string, std::string> groupOf;
  for (const catalog::Genre& g : catalog::Genres()) groupOf.emplace(g.ID, g.Group);
  std::unordered_map<std::string, std::vector<tag>> buckets;
  for (const tag& t : tags) {
    auto it = groupOf.find(catalog::GenreID(t.Name));
    // The end check must come first, as it->second may not be read there. Genres without a group
    // join the unknown ones.
    buckets[it == groupOf.end() || it->second.empty() ? "other" : it->second].push_back(t);
  }
  std::vector<genreGridRow> out;
  // The catalog sets the order of the groups; within one, tags keep their input order. Each group
  // gives a heading row with the sum and no tags, then rows of two, the last holding one when the
  // number is odd.
  for (const catalog::GenreGroup& g : catalog::GenreGroups()) {
    auto it = buckets.find(g.ID);
    if (it == buckets.end() || it->second.empty()) continue;
    int sum = 0;
    for (const tag& t : it->second) sum += t.Count;
    out.push_back({g, {}, sum});
    for (size_t i = 0; i < it->second.size(); i += 2) {
      genreGridRow row;
      row.tags.push_back(it->second[i]);
      if (i + 1 < it->second.size()) row.tags.push_back(it->second[i + 1]);
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::string formatCount(int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // Length of the short first group, or 0. "1234567" has lead 1 and gets commas before i = 1 and i
  // = 4; "100000" has lead 0, where the i != 0 test keeps a comma from coming first.
  int lead = int(digits.size()) % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (int(i) - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace sonavel::ui
