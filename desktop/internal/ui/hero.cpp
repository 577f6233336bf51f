// The hero of the cover view: the art of what plays with its veils and
// blurred layers that follow the list's scrolling, its animated height, the
// hero image painter shared with the list view's hero, its accessible
// label, and the status actions run by label.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "framework/ui/frame.h"
#include "ui/genre_art.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using framework::Rect;

float fullHero(float k) {
  return std::max(166.0f, 40 + 24 * k + std::max(28 * k, 40.0f) + 53.3f * k);
}

float scrimAngle(artwork::ListEdge e) {
  switch (e) {
    case artwork::kEdgeRight:
      return 90;
    case artwork::kEdgeAbove:
      return 0;
    case artwork::kEdgeLeft:
      return 270;
    default:
      return 180;
  }
}

}  // namespace

std::vector<paint::GradientStop> partialScrimStops(Color c) {
  return {{0, withAlpha(c, 0)},
          {0.2435514f, withAlpha(c, 0)},
          {0.4935514f, withAlpha(c, 0.35f)},
          {0.6635514f, withAlpha(c, 0.9f)},
          {1, c}};
}

std::string frame::imageLabel() const {
  if (cover) return s.trackCover;
  if (logo) return s.stationLogo;
  if (!appArt) return s.genreImage;
  return std::string(i18n{"Sonavel image", "Картинка Sonavel"}.in(s));
}

float Panel::hero(frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k, w = f.w;
  float B = f.heroX + fullHero(k);
  bool bare = f.heroCollapsed();
  bool search = f.scene == sceneSearch || f.scene == sceneResults;
  float target = bare ? (search && !f.m.Current ? 0.0f : 72.0f) : f.heroBand + B;
  bool current = f.m.Current.has_value();

  tk::Anim anim;
  if (f.heroX > 0 || f.now - heroExp.toggled < std::chrono::milliseconds(500)) {
    anim = {std::chrono::milliseconds(400), tk::Curve::EaseOut()};
  } else {
    anim = {std::chrono::milliseconds(220), tk::Curve::Bezier(0.2f, 0.9f, 0.3f, 1)};
  }
  float h = c.Animate("hero/height", target, anim);

  Color solid = f.pal.PanelSolid;
  artwork::ListEdge edge = ListEdge ? ListEdge() : artwork::kEdgeBelow;
  // The hero's background: the image of what plays, else the doodle. Paint
  // steps run after the frame is built: they hold copies, never the frame.
  Color muted = f.pal.Muted;
  auto background = [current, B, solid, muted](const heroImage& pic, tk::Painter& p, float x,
                                               float y, float width, bool app) {
    p.FillRect({x, y, width, B}, solid);
    if (current) {
      pic.paintOpaque(p, {x, y, width, B});
      return;
    }
    drawDoodle(p, x, y, width, B, x + (width - 88) / 2 - 6, y + 22 - 6, 100, 100, muted);
    if (app) drawAppImage(p, x, y - 16, width, B);
  };
  float appOpacity = 1 - 1.6f * f.shrink;
  // The background as a picture made once per look and size, `margin` px
  // of panel colour around it: drawn plain under the hero, and blurred by
  // its copies (the toolkit keeps a picture's blur). Drawing the layers, let
  // alone blurring them, again every frame costs more than a frame may. A
  // cover's cross-fade lays the new picture over the old one.
  auto backdropOf = [&](const heroImage& pic, float margin, bool scrim, bool app) -> const Bitmap& {
    std::string key =
        fmt::format("hero|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", heroImageKey(pic), current, w, B,
                    scrim, app, margin, solid.r, solid.g, solid.b, muted.a, int(edge));
    return cachedPicture(
        key, w + 2 * margin, B + 2 * margin, c.Scale(), [=](tk::Painter& p, const Rect& r) {
          p.FillRect(r, solid);
          background(pic, p, r.x + margin, r.y + margin, r.w - 2 * margin, app);
          if (scrim) {
            p.FillRect({r.x + margin, r.y + margin, r.w - 2 * margin, B},
                       paint::Fill::Linear(scrimAngle(edge), partialScrimStops(solid)));
          }
        });
  };
  heroImage pic = f.image();
  auto backdrop = [&](float margin, bool scrim, bool app) -> const Bitmap& {
    return backdropOf(pic, margin, scrim, app);
  };
  auto blurred = [&](bool scrim) {
    c.Image(backdrop(30, scrim, appOpacity > 0))
        .Absolute()
        .Left(-30)
        .Top(-30)
        .Size(w + 60, B + 60)
        .Fit(paint::Fit::Fill)
        .PassThrough()
        .Blur(10);
  };

  tk::El box = c.Box("hero").Width(w).Height(h).Shrink(0).Clip().DragRegion();
  box.Children([&] {
    if (f.fadePrev && current) {
      c.Image(backdropOf(*f.fadePrev, 0, false, false))
          .Absolute()
          .Left(0)
          .Top(0)
          .Size(w, B)
          .Fit(paint::Fit::Fill)
          .PassThrough();
    }
    tk::El plain = c.Image(backdrop(0, false, false))
                       .Key("hero:image")
                       .Absolute()
                       .Left(0)
                       .Top(0)
                       .Size(w, B)
                       .Fit(paint::Fit::Fill)
                       .PassThrough();
    if (f.fadePrev && current) plain.Opacity(f.fadeT);
    if (current && !bare && f.heroBand > 0) {
      c.Box()
          .Absolute()
          .Left(0)
          .Top(0)
          .Size(w, B)
          .PassThrough()
          .Role(tk::Role::Image)
          .Label(f.imageLabel());
    }
    std::optional<float> coverRing;  // the top of the cover button showing its focus
    if (current && !bare && ((!f.list && !search && form != 1) || heroExp.on)) {
      float top = 12 + 24 * k + 8;
      std::string hint =
          std::string(heroExp.on ? i18n{"Close the player", "Закрыть плеер"}.in(f.s)
                                 : i18n{"Open the player", "Открыть плеер"}.in(f.s)) +
          " (Ctrl+L)";
      tk::El b = c.Button("hcover").Absolute().Left(0).Top(top).Size(w, B - top);
      b.Label(hint).Description(hint);
      if (heroExp.on && b.FocusVisible()) {
        // The full player's band lies over the foot of the expanded art
        // with its titles: a ring round the button would run through
        // them, so it goes round the whole player, band and all, the
        // thing the button opens and closes.
        b.Ring(0, {}).Children([&] {
          c.Box()
              .Absolute()
              .Left(0)
              .Top(0)
              .Size(w, std::max(0.0f, h - top))
              .PassThrough()
              .Ring(2, c.Theme().accent, -2);
        });
      } else if (b.FocusVisible()) {
        // The button is as wide as the hero, which clips, and the veils and
        // the player's row are drawn over it: its own ring would show only
        // as a line along its top. The ring goes over them, inside the
        // button's edge (coverRing below).
        b.Ring(0, {});
        coverRing = top;
      }
      if (b.Clicked()) screens->togglePole(*this, f);
    }
    if (!current && !bare && appOpacity > 0) {
      c.Box()
          .Absolute()
          .Left(0)
          .Top(0)
          .Size(w, B)
          .PassThrough()
          .Opacity(appOpacity)
          .Paint([](tk::Painter& p, const Rect& r) { drawAppImage(p, r.x, r.y - 16, r.w, r.h); });
    }
    if (bare) {
      c.Box().Absolute().Left(0).Top(0).Size(w, B).Clip().PassThrough().Children([&] {
        blurred(false);
        c.Box().Absolute().Left(0).Top(0).Size(w, B).PassThrough().Background(
            withAlpha(solid, 0.8f));
      });
    } else if (f.heroBand != 0) {
      c.Box().Absolute().Left(0).Top(0).Size(w, B).PassThrough().Background(paint::Fill::Linear(
          180, {{0, withAlpha(solid, 0)}, {0.85f, withAlpha(solid, 0)}, {1, solid}}));
    } else {
      c.Box().Absolute().Left(0).Top(0).Size(w, B).PassThrough().Background(
          paint::Fill::Linear(scrimAngle(edge), partialScrimStops(solid)));
    }
    if (f.shrink > 0) {
      c.Box().Absolute().Left(0).Top(0).Size(w, B).Clip().PassThrough().Opacity(f.shrink).Children(
          [&] {
            blurred(true);
            c.Box().Absolute().Left(0).Top(0).Size(w, B).PassThrough().Background(
                withAlpha(solid, 0.72f));
          });
    }
    float topOpacity = 1 - 1.8f * f.shrink;
    if (!bare && topOpacity > 0) {
      c.Box().Absolute().Left(0).Top(0).Width(w).PassThrough().Opacity(topOpacity).Children([&] {
        screens->heroTop(*this, f);
      });
    }
    screens->coverPlayer(*this, f, bare);
    if (coverRing) {
      c.Box()
          .Absolute()
          .Left(0)
          .Top(*coverRing)
          .Size(w, B - *coverRing)
          .PassThrough()
          .Ring(2, c.Theme().accent, -2);
    }
  });
  return h;
}

void Panel::runAction(frame& f, std::string_view label) {
  const langEntry* e = entryFor(f.s.lang);
  const xstrs& x = e && e->xs ? *e->xs : xstrsEn();
  if (label == x.details) {
    sheetClosed = {};
  } else if (label == x.goLive) {
    if (auto* l = ask<liveSkipper>(cmd)) l->SkipToLive();
  } else if (label == x.retry) {
    retry(f.m.Playback.Gen);
  }
}

}  // namespace sonavel::ui
