// Palette following, the tween, and the art of stations (logos, hues,
// covers) behind them.
#include <algorithm>
#include <chrono>

#include "ui/genre_art.h"
#include "ui/icons.h"
#include "ui/panel.h"

namespace sonavel::ui {

// Chooses the panel's colours for each frame and supplies the station pictures and hues they can
// come from. framePalette settles the colour mode, has pick choose a target from model tokens, a
// seed, a logo hue or a genre, and passes it through tween. Logo hues and logo bitmaps share one
// cache keyed by station ID. The tween, the last token set and the last cover are kept between
// calls, so the order of calls matters.
Palette Panel::pick(const catalog::Station* s, bool dark, int mode, const artwork::Tokens* t) {
  if (mode == 0) return BasePalette(dark);
  if (t) return PaletteFromTokens(*t);
  if (!s) return BasePalette(dark);
  if (!Seed) return palette(s, dark, nullptr);
  artwork::ListEdge edge = ListEdge ? ListEdge() : artwork::kEdgeBelow;
  std::optional<artwork::Seed> seed = Seed(edge);
  if (!seed) return palette(s, dark, nullptr);
  // Cleared before UseDark and before the seed becomes tokensOf's key, so both see the same seed.
  // The scheme chosen next may differ from the system's dark flag.
  if (mode == 1) seed->FacingSet = false;
  bool scheme = seed->UseDark(artwork::Mode(mode), dark);
  return PaletteFromTokens(tokensOf(*seed, scheme));
}

artwork::Tokens Panel::tokensOf(const artwork::Seed& seed, bool dark) {
  // A memo of one entry: asking for dark, light and dark again with one seed computes three times,
  // while repeated equal calls compute once.
  if (tok.ok && tok.seed == seed && tok.dark == dark) return tok.tok;
  ++tokenRuns;
  tok = {true, seed, dark, seed.Tokens(dark)};
  return tok.tok;
}

Palette Panel::listPaletteIn(bool dark, int mode, const app::Model& m) {
  Palette base = BasePalette(dark);
  if (mode == 0) return base;
  Palette p = pick(m.Current ? &*m.Current : nullptr, dark, mode, m.Colors.get());
  // Only the two accents follow the station; the rest stays base. They were chosen for another
  // palette, so the mix goes through readable() last.
  base.Accent = p.Accent;
  base.AccentText = p.AccentText;
  return base.readable();
}

Palette Panel::tween(bool dark, tk::Time now, bool reduceMotion, const Palette& target) {
  // The first frame, reduced motion and a change of system theme jump straight to the target.
  // Setting from and to alike also leaves framePalette no reason to ask for more frames.
  if (!tw.init || reduceMotion || tw.sysDark != dark) {
    tw = {true, dark, target, target, now};
    return target;
  }
  // Both durations become float milliseconds, so half the tween gives 0.5 and not an integer
  // quotient of 0.
  float t = std::chrono::duration<float, std::milli>(now - tw.at).count() /
            std::chrono::duration<float, std::milli>(kTweenLength).count();
  t = std::clamp(t, 0.0f, 1.0f);
  Palette cur = lerpPalette(tw.from, tw.to, t);
  // With the target unchanged tw is left alone; restarting it here would reset the clock on each
  // frame and the tween would never end.
  if (target == tw.to) return cur;
  // A new target starts from the colours now showing: a change at t = 0.4 sets out from the 40%
  // blend, without a jump.
  tw = {true, dark, cur, target, now};
  return cur;
}

Palette Panel::framePalette(tk::Ctx& c, const app::Model& m, bool list) {
  const tk::Preferences& prefs = c.Prefs();
  int mode = ColorMode ? ColorMode() : 1;
  if ((ReduceTransparency && ReduceTransparency()) || prefs.highContrast) mode = 0;
  bool dark = c.Theme().dark;
  const catalog::Station* cur = m.Current ? &*m.Current : nullptr;
  Palette p = pick(cur, dark, mode, m.Colors.get());
  if (list) p = listPaletteIn(dark, mode, m);
  p = tween(dark, c.Now(), prefs.reduceMotion, p);
  // Keeps frames coming only while the tween runs; without this a panel with no input would stop
  // between two colours.
  if (tw.from != tw.to && c.Now() - tw.at < kTweenLength) c.RequestFrameAfter(kTweenStep);
  // Applied after the tween, so tw holds palettes without the contrast change.
  if (prefs.highContrast) p = p.highContrast();
  return p;
}

std::optional<Bitmap> Panel::heroCover(bool hide, const artwork::Image& img) {
  // Runs before the badge checks, so the kept cover is updated even when nothing is returned.
  std::optional<Bitmap> bm = coverBitmap(img);
  if (!bm || !img.Badge) return bm;
  if (hide || !secureURL(img.StoreURL)) return std::nullopt;
  return bm;
}

Palette Panel::palette(const catalog::Station* s, bool dark, const artwork::Tokens* t) {
  if (t) return PaletteFromTokens(*t);
  if (s) {
    auto [ok, hue] = hueOfLogo(*s);
    if (ok) return HuePalette(dark, hue);
    return GenrePalette(s->Genre, dark);
  }
  return BasePalette(dark);
}

std::optional<Bitmap> Panel::logoBitmap(const catalog::Station& s) {
  // An episode listed as a station shows its show's art.
  if (s.ID.starts_with("episode:")) {
    if (!File || !PodArt) return std::nullopt;
    std::optional<FileNow> file = File();
    if (!file || file->ArtURL.empty()) return std::nullopt;
    const std::string& url = file->ArtURL;
    // Keyed by the art's address, not the station ID: the picture belongs to what File() reports.
    auto d = podArts_.get(url, [&] { return PodArt(url); });
    if (!d) return std::nullopt;
    return d->bitmap;
  }
  if (!Logo) return std::nullopt;
  auto d = logos_.get(s.ID, [&] { return Logo(s); });
  if (!d) return std::nullopt;
  return d->bitmap;
}

std::pair<bool, double> Panel::hueOfLogo(const catalog::Station& s) {
  if (!Logo) return {false, 0};
  auto d = logos_.get(s.ID, [&] { return Logo(s); });
  if (!d || !d->hueOK) return {false, 0};
  return {true, d->hue};
}

std::optional<Bitmap> Panel::coverBitmap(const artwork::Image& img) {
  if (img.Level != artwork::Level::Cover || img.Data.empty()) {
    coverBM_.reset();
    coverHash_.clear();
    return std::nullopt;
  }
  // Clearing empties coverHash_, so without the first test an image with no hash would match the
  // cleared state.
  if (!img.Hash.empty() && img.Hash == coverHash_) return coverBM_;
  // Until the new cover lands the previous bitmap stays.
  auto d = covers_.get(img.Hash, [&] { return img.Data; });
  if (!d) return coverBM_;
  coverBM_ = d->bitmap;
  coverHash_ = img.Hash;
  return coverBM_;
}

bool Panel::rowNear(const frame& f, int i) const {
  float h = f.rowH() * f.k;
  float top = f.listTop + float(i) * h;
  // A negative offset counts as the top. With rows of 52, listTop 0 and an offset of 1040, rows 17
  // to 33 pass: the view of 620 and two rows' height of margin on either side.
  float viewTop = std::max(0.0f, scroll.offset.y);
  if (viewTop - 2 * h > top + h) return false;
  if (top > viewTop + 620 + 2 * h) return false;
  return true;
}

std::optional<Bitmap> Panel::logo(const frame& f, int i, const catalog::Station& s) {
  if (!rowNear(f, i)) return std::nullopt;
  return logoBitmap(s);
}

genre Panel::artOf(const catalog::Station& s) {
  genre g = genreOf(s.Genre);
  auto [ok, hue] = hueOfLogo(s);
  // g is a copy, so the logo's hue recolours this station's art and not the genre's own entry.
  if (ok) g.color = hsl(hue, 55, 38, 1);
  return g;
}

void Panel::stationArt(const frame& f, float size, float radius, const catalog::Station& s) {
  tk::Ctx& c = f.c;
  if (auto bm = logoBitmap(s)) {
    c.Image(*bm).Size(size, size).Radius(radius).Shrink(0);
    return;
  }
  if (auto sc = sceneThumb(sceneOf(s))) {
    c.Image(*sc).Size(size, size).Radius(radius).Shrink(0);
    return;
  }
  // Reached only without a logo or a scene. Stations with no genre of their own get the
  // application tile, the rest a glyph in the genre's colour.
  if (!hasGenre(s.Genre) || s.Genre == "custom") {
    appImageTile(c, size, radius, 1);
    return;
  }
  const genre& g = genreOf(s.Genre);
  c.Box()
      .Size(size, size)
      .Radius(radius)
      .Center()
      .Shrink(0)
      .Background(withAlpha(g.color, 0.22f))
      .Children([&] { c.Icon(glyph(g.glyph, 1.5f), 0.42f * size).TextColor(g.color); });
}

std::optional<Bitmap> Panel::rowScene(const frame& f, int i, const catalog::Station& s) {
  if (!rowNear(f, i)) return std::nullopt;
  return sceneThumb(sceneOf(s));
}

}  // namespace sonavel::ui
