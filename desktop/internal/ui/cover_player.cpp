// The hero's picture and its player: which image shows, the 450 ms
// cross-fade from one cover to the next of the same station, painting an
// image into any box, the expanded player (cover button, Ctrl+L and the
// wheel at the list's top), and the player host with the compact band and
// the empty hero.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "framework/ui/frame.h"

#include "ui/flat_text.h"
#include "ui/genre_art.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using std::chrono::milliseconds;

// A scale of zero or less counts as unset and gives 1; larger ones are capped, so 4 gives 3.
float fontScale(tk::Ctx& c) {
  float s = c.Prefs().textScale;
  return s <= 0 ? 1 : std::min(s, 3.0f);
}

bool searchScene(const frame& f) { return f.scene == sceneSearch || f.scene == sceneResults; }

}  // namespace

// The sum grows with the scale, but the result never drops below 166. At k = 1 it is 40 + 24 + 40
// + 53.3 = 157.3, so 166 is returned; at k = 1.5 it is 40 + 36 + 42 + 79.95, about 198.
float heroBase(float k) {
  return std::max(166.0f, 40 + 24 * k + std::max(28 * k, 40.0f) + 53.3f * k);
}

// ---- painting ----

void paintBitmapAlpha(tk::Painter& p, const Bitmap& b, const Rect& r, float alpha) {
  if (b.Width() <= 0 || b.Height() <= 0 || alpha <= 0 || r.w <= 0 || r.h <= 0) return;
  alpha = std::min(alpha, 1.0f);
  // The toolkit's cover fit crops the centred region of the bitmap that has
  // the rectangle's proportions.
  float a = std::round(255 * alpha) / 255;
  p.Clipped(r, {}, [&] { p.DrawImage(b, r, paint::Fit::Cover, paint::Sampling::Smooth, a); });
}

// Picks one picture in a fixed order: cover, logo, scene, app art, genre art. An episode with a
// logo but no cover gets its own layout up to a height of 300: the logo as a faint wash with a
// sharp 100-wide copy on top. Taller boxes show the logo filling the box.
void heroImage::paintOpaque(tk::Painter& p, const Rect& r) const {
  if (show && !cover && logo && r.h <= 300) {
    p.FillRect(r, washBase);
    paintBitmapAlpha(p, *logo, r, 0.35f);
    Rect sq{r.x + (r.w - 100) / 2, r.y + 18, 100, 100};
    framework::Corners radii = framework::Corners::All(14);
    p.DropShadow(sq, radii, {.x = 0, .y = 4, .blur = 14, .color = Color::Rgba(0, 0, 0, 0x59)});
    p.Clipped(sq, radii, [&] { paintBitmapAlpha(p, *logo, sq, 1); });
    return;
  }
  if (cover) return paintBitmapAlpha(p, *cover, r, 1);
  if (logo) return paintBitmapAlpha(p, *logo, r, 1);
  if (scene) return paintBitmapAlpha(p, *scene, r, 1);
  if (app) {
    p.FillRect(r, app->panel);
    bool large = r.h > 300;
    // The doodle reaches 6 past the picture's square on each side, hence the -6 and +12. In a low
    // box 320 wide the square is 88, so the doodle starts at 116 - 6 = 110 and is 100 wide.
    float a = large ? 150 : 88, top = large ? 70 : 38;
    drawDoodle(p, r.x, r.y, r.w, r.h, r.x + (r.w - a) / 2 - 6, r.y + top - 6, a + 12, a + 12,
               app->muted);
    drawAppImage(p, r.x, r.y, r.w, r.h);
    return;
  }
  drawGenreArt(p, r.x, r.y, r.w, r.h, art);
}

// Joins what paintOpaque's result depends on, so a changed picture or colour gives a new key. A
// missing bitmap counts as 0, and the wash colour is added just for episodes because no other case
// paints it.
std::string heroImageKey(const heroImage& im) {
  auto id = [](const std::optional<Bitmap>& b) { return b ? b->Id() : 0; };
  std::string key =
      fmt::format("{}|{}|{}|{:02x}{:02x}{:02x}{:02x}|{}|{}|{}", id(im.cover), id(im.logo),
                  id(im.scene), im.art.color.r, im.art.color.g, im.art.color.b, im.art.color.a,
                  im.art.glyph, im.show, im.app.has_value());
  if (im.app) {
    key += fmt::format("|{:02x}{:02x}{:02x}{:02x}|{:02x}{:02x}{:02x}{:02x}|{}", im.app->panel.r,
                       im.app->panel.g, im.app->panel.b, im.app->panel.a, im.app->muted.r,
                       im.app->muted.g, im.app->muted.b, im.app->muted.a, im.app->dark);
  }
  if (im.show) {
    key += fmt::format("|{:02x}{:02x}{:02x}", im.washBase.r, im.washBase.g, im.washBase.b);
  }
  return key;
}

// Renders the paint function into a bitmap once per key, size and scale. The returned reference
// points into backdrops_, which a later miss may empty, so use it before calling again.
const Bitmap& Panel::cachedPicture(const std::string& key, float w, float h, float scale,
                                   const tk::PaintFn& paint) {
  std::string full = fmt::format("{}|{}|{}|{}", key, w, h, scale);
  auto it = backdrops_.find(full);
  if (it != backdrops_.end()) return it->second;
  if (backdrops_.size() >= 8) backdrops_.clear();
  tk::Env env;
  env.size = {w, h};
  env.scale = scale;
  Bitmap bm = tk::RenderView([&](tk::Ctx& bc) { bc.Canvas(paint).Size(w, h); }, env);
  return backdrops_.emplace(full, std::move(bm)).first->second;
}

// Keeps one image opaque underneath and fades one bitmap over it, so the background never shines
// through. At t = 0.25 a new cover or logo is drawn at 25% over the old image; if just the old
// image has one, that is drawn at 75% over the new. With neither, the change is a plain cut.
void paintHeroImage(tk::Painter& p, const std::optional<heroImage>& prev, const Rect& r, float t,
                    const heroImage& cur) {
  if (!prev) return cur.paintOpaque(p, r);
  if (cur.hasCoverOrLogo()) {
    prev->paintOpaque(p, r);
    paintBitmapAlpha(p, cur.cover ? *cur.cover : *cur.logo, r, t);
  } else if (prev->hasCoverOrLogo()) {
    cur.paintOpaque(p, r);
    paintBitmapAlpha(p, prev->cover ? *prev->cover : *prev->logo, r, 1 - t);
  } else {
    cur.paintOpaque(p, r);
  }
}

std::pair<std::optional<heroImage>, float> coverFade::step(const std::string& st,
                                                           const std::string& k, tk::Time now,
                                                           bool reduceMotion,
                                                           const heroImage& image) {
  // Compares with the key of the last call, so this must come before the fields are overwritten
  // below. The first call never fades, nor does a new station or an image without a cover. A
  // change during a fade starts over from the latest image at full strength.
  if (init && k != key) {
    if (!reduceMotion && st == station && image.cover) {
      prev = cur;
      fading = true;
      at = now;
    } else {
      prev.reset();
      fading = false;
    }
  }
  // Also ends a fade that was already running when the preference was switched on.
  if (reduceMotion) {
    prev.reset();
    fading = false;
  }
  init = true;
  station = st;
  key = k;
  cur = image;
  if (!fading) return {std::nullopt, 1};
  // Halfway through, at 225 of 450 ms, t is 0.5. On reaching 1 the old image is dropped and
  // callers paint the new one alone.
  float t = std::chrono::duration<float>(now - at) / std::chrono::duration<float>(kCoverFade);
  t = std::clamp(t, 0.0f, 1.0f);
  if (t < 1) return {prev, t};
  prev.reset();
  fading = false;
  return {std::nullopt, 1};
}

heroImage frame::image() const {
  heroImage im;
  im.cover = cover;
  im.logo = logo;
  im.art = art;
  im.scene = sceneBM;
  if (appArt) im.app = heroImage::appBack{pal.PanelSolid, pal.Muted, pal.Dark};
  im.show = m.Playback.Kind == playback::ContentKind::kEpisode;
  im.washBase = pal.PanelSolid;
  return im;
}

void frame::paintImage(tk::Painter& p, float x, float y, float width, float height) const {
  paintHeroImage(p, fadePrev, {x, y, width, height}, fadeT, image());
}

void frame::paintThumb(tk::Painter& p, const Rect& r) const {
  heroImage cur = image();
  // Turns off the episode layout for both images, so a logo fills a small box and does not appear
  // as a wash with a square that would not fit.
  cur.show = false;
  std::optional<heroImage> prev = fadePrev;
  if (prev) prev->show = false;
  paintHeroImage(p, prev, r, fadeT, cur);
}

void Panel::stepCoverFade(frame& f) {
  std::string station = f.m.Current ? f.m.Current->ID : "";
  // Run this after the frame's cover and logo are set and before painting, since paintImage and
  // paintThumb read fadePrev and fadeT. The hash in the key lets two covers of one station count
  // as a change.
  std::string key = f.cover ? "cover:" + f.img.Hash : (f.logo ? "logo" : "genre");
  auto [prev, t] = fade.step(station, key, f.now, f.c.Prefs().reduceMotion, f.image());
  f.fadePrev = std::move(prev);
  f.fadeT = t;
  if (fade.fading && f.now - fade.at < kCoverFade) f.c.RequestFrameAfter(milliseconds(16));
}

// ---- the player host ----

void Panel::coverPlayer(frame& f, bool collapsed) {
  if (!f.m.Current) return heroEmpty(f, collapsed);
  std::optional<FileNow> file = fileNow(f);
  // The band is set by stepHeroExpand, which therefore has to run earlier in the frame.
  if (f.heroBand > 0) {
    // Once the details cover the player, the player is hidden and only the
    // details' own page dots stand: two buttons of one key would send a Tab
    // to the hidden one, which takes no focus. Where the details would be
    // empty there are no dots at all.
    if (!sideEmpty(f) && pager.shown(f.now, f.c.Prefs().reduceMotion, f.w) < f.w - 0.5f) {
      pageDots(f, true, file.has_value());
    }
    if (file) {
      fileFull(f, *file);
    } else {
      streamFull(f);
    }
    return;
  }
  compactHost(f, [&] {
    auto lead = [&] { artLead(f); };
    if (file) {
      fileCompact(f, "cpl", lead, *file);
    } else {
      streamCompact(f, "cpl", lead);
    }
  });
}

void Panel::compactHost(frame& f, const std::function<void()>& content) {
  f.c.Box("cplhost").Absolute().Left(0).Bottom(0).Size(f.w, 72).Children(content);
}

void Panel::heroEmpty(frame& f, bool collapsed) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  bool compact = collapsed || f.shrink >= 0.5f;
  tk::El row = c.Row("heroempty").Absolute().Left(0).Right(0).Padding(0, 12);
  if (compact) {
    row.Bottom(0).Height(72).Align(tk::Align::Center);
  } else {
    row.Bottom(12);
  }
  row.Children([&] {
    tk::El col = c.Column().Grow(1).MinWidth(0);
    if (!compact) col.MinHeight(53.3f * f.k).Justify(tk::Justify::End);
    col.Children([&] {
      if (f.welcome && !collapsed) {
        float fs = fontScale(c);
        c.Text(xstrsOf(f.s.lang).welcomeTitle)
            .FontSize(14 * fs)
            .FontWeight(650)
            .LineHeight(framework::text::LineHeight::Times(1.3f))
            .TextAlign(framework::text::Align::Center)
            .TextColor(p.Text);
        const std::string subtitle = welcomeSubtitle(f.s);
        flatText(c, subtitle, {.size = 12, .lh = 16, .weight = 400, .color = p.Muted, .align = 1})
            .Role(readableRole(subtitle));
        return;
      }
      flatText(c, f.s.appName,
               {.size = 16, .lh = 20.8f, .weight = 650, .color = p.Text, .align = 1})
          .Role(readableRole(f.s.appName));
      // The hint to go and find a station is for a user with neither favourites nor local files.
      bool nothing = f.m.Favorites.empty() && f.local.empty();
      std::string sub = nothing ? Translate(f.s.lang, "Find a station in Discover or search",
                                            "Найдите станцию в Обзоре или поиске")
                                : f.s.chooseStation;
      flatText(c, sub, {.size = 12.5f, .lh = 16.25f, .weight = 400, .color = p.Muted, .align = 1})
          .Role(readableRole(sub));
    });
  });
}

// ---- the expanded hero ----

void Panel::stepHeroExpand(frame& f) {
  // Closes the player as soon as another view needs the room or the list leaves its top.
  if (heroExp.on &&
      (f.list || !f.m.Current || searchScene(f) || form != 0 || scroll.offset.y > 1)) {
    heroExp.on = false;
    heroExp.acc = 0;
  }
  if (!heroExp.on) return;
  float k = f.k;
  f.heroX = f.w - heroBase(k);
  // At k = 1 a file gets 157 and a stream 133. A low window shrinks this: 500 high and 360 wide
  // leaves 500 - 360 - 80 = 60. The floor of 1 keeps the band positive, as coverPlayer takes a
  // band of zero for the compact player.
  float band = (fileNow(f) ? 184 : 160) * k - 27;
  float h = f.c.Height();
  if (h > 0) band = std::max(1.0f, std::min(band, h - f.w - 80 * k));
  f.heroBand = band;
}

void Panel::togglePole(frame& f) {
  if (f.list || !f.m.Current || f.welcome) return;
  // Opening has to bring the list to its top and stop its glide, because stepHeroExpand closes the
  // player again once the offset passes 1. Closing needs none of this.
  if (!heroExp.on) {
    if (form != 0) return;
    clearSearch();
    edit = false;
    scroll.offset.y = 0;
    scroll.StopGlide();
  }
  heroExp.on = !heroExp.on;
  heroExp.acc = 0;
  heroExp.toggled = f.now;
  f.c.RequestFrame();
}

void Panel::poleEdge(frame& f) {
  // Acts once per change, whether it came from a key, the wheel or stepHeroExpand, by comparing
  // with the state seen last.
  if (heroExp.on == poleWas) return;
  poleWas = heroExp.on;
  if (heroExp.on) {
    clearSearch();
    edit = false;
    f.c.Announce(Translate(f.s.lang, "Player", "Плеер"));
  } else {
    f.c.Announce(Translate(f.s.lang, "Player collapsed", "Плеер свёрнут"));
  }
  if (poleFocus_) {
    // Toggled by a key: the cover button takes the focus in this frame,
    // the first that builds it in its new state (the search field's blur
    // above would leave it on an unnamed element).
    poleFocus_ = false;
    blurNext = false;
    f.c.Input().Focus("hcover");
  }
}

bool Panel::heroWheel(frame& f, tk::Wheel& w) {
  if (w.dy == 0 || f.list || !f.m.Current || searchScene(f) || form != 0) return false;
  tk::Time now = w.time != tk::Time{} ? w.time : f.now;
  heroExpandState& e = heroExp;
  // Swallows the momentum left over from the gesture that toggled the player, so it neither
  // toggles back nor scrolls the list.
  if (w.momentum && now - e.toggled <= milliseconds(400)) return true;
  float offset = scroll.offset.y;
  if (!e.on) {
    if (offset > 0.5f) {
      e.below = true;
      e.hold = false;
      e.belowAt = now;
    }
    if (!(w.dy < 0 && offset <= 0.5f)) {
      e.acc = 0;
      return false;
    }
    // The list was below its top a moment ago, so this is still the scroll that brought it there.
    // It is held back, or reaching the top would open the player at once.
    if (e.below && now - e.belowAt <= milliseconds(300)) {
      e.below = false;
      e.hold = true;
      e.holdAcc = 0;
      e.acc = 0;
      e.at = now;
      return true;
    }
  }
  if (e.hold) {
    // Each event renews the 300 ms, but momentum does not count towards the 80. After the event
    // that began the hold, three of -30 add up to -90 and release it; acc starts at -10, so that
    // same event opens the player.
    if (now - e.at <= milliseconds(300)) {
      e.at = now;
      if (!w.momentum) e.holdAcc += w.dy;
      if (e.holdAcc > -80) return true;
      e.hold = false;
      e.acc = -10;
    } else {
      e.hold = false;
    }
  }
  // A pause or a change of direction starts a new count, so stray small movements do not add up.
  if (now - e.at > milliseconds(300) || (e.acc < 0 && w.dy > 0) || (e.acc > 0 && w.dy < 0)) {
    e.acc = 0;
  }
  e.at = now;
  e.acc += w.dy;
  // Moving up with the player open changes nothing, but the event is still consumed. Otherwise 10
  // units toggle: steps of 4, 4 and 4 do so on the third, at 12.
  bool keeps = (w.dy < 0 && e.on) || (w.dy >= 0 && !e.on);
  if (keeps) {
    e.acc = 0;
  } else if (std::abs(e.acc) >= 10) {
    e.on = !e.on;
    e.acc = 0;
    e.toggled = now;
    f.c.RequestFrame();
  }
  return true;
}

}  // namespace sonavel::ui
