/*
 * Chooses, decodes and paints the substitute pictures of stations. sceneOf turns a station into a
 * scene id, which then goes to sceneFull or sceneThumb; both decode through sceneImage and keep
 * the result. The memo, the full-size slot and the thumbnail map have a mutex each, held through a
 * miss, and no two are held together. The painting functions touch none of them: they work out
 * positions and colours from their arguments, and the application image takes its icon from
 * appIcon, which decodes it once.
 */
#include "ui/genre_art.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "artwork/scenes.h"
#include "desktop/resources/resources.h"
#include "embedded/app_icon.h"
#include "framework/image/decode.h"
#include "ui/icons.h"

namespace sonavel::ui {
namespace {

namespace image = framework::image;

// An empty id is kept as well, so a station that fits no scene is not looked up again.
struct SceneMemo {
  std::mutex mu;
  std::unordered_map<std::string, std::string> byKey;  // guarded by mu
  uint64_t lookups = 0;                                // guarded by mu
};
// A single slot: a second id replaces the first, so going back and forth between two scenes
// decodes each time.
struct FullScene {
  std::mutex mu;
  std::string id;  // guarded by mu
  // Guarded by mu, as is the counter below.
  std::optional<Bitmap> image, bitmap;
  uint64_t decodes = 0;
};
// An entry without a bitmap records that the id has no usable picture.
struct Thumbs {
  std::mutex mu;
  std::unordered_map<std::string, std::optional<Bitmap>> byId;  // guarded by mu
  uint64_t decodes = 0;
};

SceneMemo& Memo() {
  // The object is never deleted, so a thread still running at exit does not meet a destroyed
  // mutex. Full and ThumbCache do the same.
  static SceneMemo* m = new SceneMemo;
  return *m;
}
FullScene& Full() {
  static FullScene* f = new FullScene;
  return *f;
}
Thumbs& ThumbCache() {
  static Thumbs* t = new Thumbs;
  return *t;
}

// The largest square in the middle of `src`.
image::Area CentreSquare(const Bitmap& src) {
  // A 300 × 200 picture gives side 200 at (50, 0); an odd remainder leaves the extra column or row
  // at the right or bottom.
  int w = src.Width(), h = src.Height(), side = std::min(w, h);
  return {(w - side) / 2, (h - side) / 2, side, side};
}

}  // namespace

std::string sceneOf(const catalog::Station& s) {
  std::string key = s.Genre;
  key += '\0';
  for (size_t i = 0; i < s.GenreIDs.size(); ++i) {
    if (i) key += '\0';
    key += s.GenreIDs[i];
  }
  // This byte parts the ids from the categories, so "jazz" as a genre id and "jazz" as a category
  // give different keys.
  key += '\x01';
  for (size_t i = 0; i < s.Categories.size(); ++i) {
    if (i) key += '\0';
    key += s.Categories[i];
  }
  SceneMemo& m = Memo();
  // Held across GenreScene, so two threads asking for one new key look it up once.
  std::scoped_lock lock(m.mu);
  if (auto it = m.byKey.find(key); it != m.byKey.end()) return it->second;
  ++m.lookups;
  std::vector<std::string> tags = s.GenreIDs;
  tags.insert(tags.end(), s.Categories.begin(), s.Categories.end());
  std::string id = artwork::GenreScene(s.Genre, tags);
  if (m.byKey.size() >= 1024) m.byKey = {};
  m.byKey.emplace(std::move(key), id);
  return id;
}

std::optional<Bitmap> sceneImage(std::string_view id) {
  // Refusing separators and dots keeps the id a bare name: "../pop" and "pop.webp" stop here,
  // before the lookup.
  if (id.empty() || id.find_first_of("/\\.") != std::string_view::npos) return std::nullopt;
  auto bytes = resources::scenes::Picture(id);
  if (!bytes) return std::nullopt;
  auto img = image::Decode({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
  if (!img) return std::nullopt;
  return *img;
}

std::optional<Bitmap> sceneFull(std::string_view id) {
  FullScene& f = Full();
  std::scoped_lock lock(f.mu);
  // The bitmap test matters before the first decode, when f.id is still empty and would match an
  // empty id.
  if (id == f.id && f.bitmap) return f.bitmap;
  // Counts attempts, failed ones included. A failure returns before f.id changes, so the kept
  // scene stays.
  ++f.decodes;
  auto img = sceneImage(id);
  if (!img) return std::nullopt;
  f.id = std::string(id);
  f.image = img;
  f.bitmap = img;
  return f.bitmap;
}

std::optional<Bitmap> sceneThumb(std::string_view id) {
  Thumbs& t = ThumbCache();
  std::scoped_lock lock(t.mu);
  if (auto it = t.byId.find(std::string(id)); it != t.byId.end()) return it->second;
  std::optional<Bitmap> out;
  if (!id.empty()) ++t.decodes;
  if (auto img = sceneImage(id)) out = image::ResizeArea(*img, CentreSquare(*img), 56, 56);
  if (!id.empty()) t.byId.emplace(std::string(id), out);
  return out;
}

sceneStats sceneCacheStats() {
  sceneStats s;
  {
    std::scoped_lock lock(Memo().mu);
    s.sceneLookups = Memo().lookups;
    s.memo = Memo().byKey.size();
  }
  {
    std::scoped_lock lock(Full().mu);
    s.fullDecodes = Full().decodes;
  }
  {
    std::scoped_lock lock(ThumbCache().mu);
    s.thumbDecodes = ThumbCache().decodes;
  }
  return s;
}

int heroKindOf(bool hasLogo, const catalog::Station& s) {
  if (hasLogo) return 0;
  // The scene comes before the genre test, so a "custom" station whose categories fit a scene
  // still gets kind 1.
  if (!sceneOf(s).empty()) return 1;
  if (!hasGenre(s.Genre) || s.Genre == "custom") return 3;
  return 2;
}

Color scaleRGB(Color c, float f) {
  auto ch = [f](uint8_t v) { return uint8_t(std::clamp(std::round(float(v) * f), 0.0f, 255.0f)); };
  return {ch(c.r), ch(c.g), ch(c.b), 255};
}

void drawGenreArt(tk::Painter& p, float x, float y, float w, float h, const genre& g) {
  std::vector<paint::GradientStop> stops;
  for (int i = 0; i <= 16; ++i) {
    float a = float(i) / 16.0f;
    // The factor falls from 1 to 0.45 along a curve below the straight line: at a = 0.5 it is
    // 0.225 + 0.5 × 0.775 = 0.6125, not 0.725. The 17 stops approximate that curve.
    stops.push_back({a, scaleRGB(g.color, 0.45f * a + (1 - a) * (1 - 0.45f * a))});
  }
  // The angle follows the shape: a square gives 180 - 45 = 135, an area twice as wide as high
  // about 153.4.
  float angle = 180.0f - float(std::atan(double(h) / double(w)) * 180.0 / M_PI);
  framework::Rect r{x, y, w, h};
  p.FillRect(r, paint::Fill::Linear(angle, std::move(stops)));
  VectorImage small = glyph(g.glyph, 1.4f);
  Color faint{255, 255, 255, 0x38};
  p.Clipped(r, {}, [&] {
    p.Rotated(-14, {x, y}, [&] {
      // Indexes start at -2 because the turn about the top left corner would otherwise leave bare
      // edges there; the clip cuts what sticks out.
      for (int i = -2; i <= 8; ++i) {
        for (int j = -2; j <= 6; ++j) {
          p.DrawSvg(small, {x + 14 + 56.0f * float(i), y + 14 + 56.0f * float(j), 22, 22}, faint);
        }
      }
    });
  });
  p.DrawSvg(glyph(g.glyph, 1.2f), {x + 132, y + 34, 96, 96}, Color{255, 255, 255, 0xE6});
}

std::vector<doodleSlot> doodleSlots(float w, float h, float kx, float ky, float kw, float kh) {
  static constexpr std::string_view kDoodles[] = {"music", "zap",  "violin", "globe",
                                                  "news",  "mic",  "phones", "ball",
                                                  "leaf",  "wave", "star",   "radio"};
  std::vector<doodleSlot> out;
  // Tiles of 160 × 132 hold 4 × 3 doodles. A tile is laid whenever it starts inside the area, so
  // its slots may reach past the right or bottom edge, where drawDoodle clips them.
  for (float ty = 0; ty < h; ty += 132) {
    for (float tx = 0; tx < w; tx += 160) {
      for (int j = 0; j < 12; ++j) {
        float sx = tx + float(j % 4) * 40 + 8;
        float sy = ty + float(j / 4) * 42 + 6 + (j % 2 == 1 ? 10 : 0);
        // The comparisons are strict, so a doodle that only touches the keep-out edge stays.
        bool overlap = kx < sx + 20 && sx < kx + kw && ky < sy + 20 && sy < ky + kh;
        if (overlap) continue;
        out.push_back({{sx, sy, 20, 20}, kDoodles[j], float((j * 37) % 50 - 25)});
      }
    }
  }
  return out;
}

void drawDoodle(tk::Painter& p, float x, float y, float w, float h, float kx, float ky, float kw,
                float kh, Color ink) {
  float a = float(ink.a) / 255.0f;
  ink.a = alphaOf(a * 0.24f * a);
  p.Clipped({x, y, w, h}, {}, [&] {
    // The keep-out arrives in painter coordinates while slots are relative to the area, hence the
    // subtraction here and the addition below.
    for (const doodleSlot& s : doodleSlots(w, h, kx - x, ky - y, kw, kh)) {
      framework::Point centre{x + s.Rect.x + 10, y + s.Rect.y + 10};
      p.Rotated(s.rot, centre, [&] {
        p.DrawSvg(glyph(s.name, 1.3f), {x + s.Rect.x, y + s.Rect.y, 20, 20}, ink);
      });
    }
  });
}

void drawAppImage(tk::Painter& p, float x, float y, float w, float h) {
  bool large = h > 300;
  float size = large ? 150 : 88, margin = large ? 70 : 38, radius = large ? 34 : 20;
  framework::Rect tile{x + (w - size) / 2, y + margin, size, size};
  framework::Corners corners = framework::Corners::All(radius);
  p.DropShadow(tile, corners, {.x = 0, .y = 8, .blur = 24, .spread = 0, .color = {0, 0, 0, 0x40}});
  if (auto icon = appIcon()) {
    p.Clipped(tile, corners, [&] { p.DrawImage(*icon, tile, paint::Fit::Fill); });
  }
}

std::optional<tk::El> appImageTile(tk::Ctx& c, float size, float radius, float opacity) {
  auto icon = appIcon();
  if (!icon) return std::nullopt;
  tk::El e = c.Image(*icon).Size(size, size).Radius(radius).Shrink(0);
  if (opacity < 1) e.Opacity(opacity);
  return e;
}

std::optional<Bitmap> appIcon() {
  // The static keeps a failed decode too, so a missing icon is not tried again.
  static const std::optional<Bitmap> icon = []() -> std::optional<Bitmap> {
    auto bytes = assets::appicon::Find("app-icon.png");
    if (!bytes) return std::nullopt;
    auto img = image::Decode({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (!img) return std::nullopt;
    return *img;
  }();
  return icon;
}

}  // namespace sonavel::ui
