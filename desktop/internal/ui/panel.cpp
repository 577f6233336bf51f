// The Panel's construction, its frame helpers and the small drawing
// functions its rows share.
#include "ui/panel.h"

#include <cmath>
#include <numbers>

#include "base/url/url.h"
#include "ui/discover_shelves.h"
#include "ui/lan_library.h"
#include "ui/icons.h"
#include "ui/podui.h"
#include "ui/screens.h"

namespace sonavel::ui {

// Wires the panel's decode caches to its redraw hook and supplies the drawing helpers its rows
// share. The helpers keep no state of their own: each adds elements to the frame's context. The
// two looping indicators derive their phase from the painter's clock on every paint, then ask for
// the next frame themselves. A row's playback mark builds on the spinner and sends a retry back
// through the panel.
Panel::Panel(std::function<app::Model()> m, Commands* c)
    : model(std::move(m)), cmd(c), screens(std::make_unique<ui::lanScreens>()) {
  // Redraw is looked up when a cache wakes, not here, so the shell can set it after construction.
  // The lambda holds this, which relies on the panel being neither copied nor moved.
  auto wake = [this] {
    if (Redraw) Redraw();
  };
  logos_.setWake(wake);
  covers_.setWake(wake);
  podArts_.setWake(wake);
}

// Both layouts inset the content by 12: the list splits it into margin 6 and padding 6, so its
// rounded box stops short of the panel's edges.
tk::El frame::rowBox(tk::El row) const {
  if (list) return row.Margin(0, 6).Padding(0, 6).Gap(10).Radius(8);
  return row.Padding(0, 12).Gap(14);
}

tk::El rowText(const frame& f, std::string_view title, std::string_view sub, marqueeRun* run,
               const textStyle& titleStyle, const textStyle& subStyle) {
  tk::Ctx& c = f.c;
  bool live = run != nullptr;
  if (f.compact) {
    tk::El box = c.Row().Grow(1).Basis(0).MinWidth(0).Gap(6).Align(tk::Align::Center);
    box.Children([&] {
      textStyle t = titleStyle;
      t.natural = true;
      // The title starts from its own width and the subtitle from zero, so a long title takes the
      // room first and the subtitle gets what is left.
      marqueeText(c, run, title, live, 0, t).Shrink(1);
      if (!sub.empty()) flatText(c, sub, subStyle).Grow(1).Basis(0);
    });
    return box;
  }
  tk::El box = c.Column().Grow(1).Basis(0).MinWidth(0);
  if (sub.empty()) box.Justify(tk::Justify::Center);
  box.Children([&] {
    marqueeText(c, run, title, live, 0, titleStyle);
    if (!sub.empty()) flatText(c, sub, subStyle);
  });
  return box;
}

void leadingBar(tk::Ctx& c, bool list, Color col) {
  tk::El bar = c.Box().Absolute().Width(3).Background(col).PassThrough();
  if (list) {
    bar.Top(8).Bottom(8).Radius(1.5f);
  } else {
    bar.Top(0).Bottom(0);
  }
  if (c.Rtl()) {
    bar.Right(0);
  } else {
    bar.Left(0);
  }
}

// The pace of the looping indicators: each of their frames repaints the
// whole window, and a window without vertical sync would otherwise be
// drawn as fast as the processor allows for as long as a station plays.
// Like the marquee's, 30 frames a second move a few pixels smoothly.
constexpr int kIndicatorFps = 30;

void spinner(tk::Ctx& c, Color col) {
  bool still = c.Prefs().reduceMotion;
  // Scales the caller's own alpha: an alpha of 128 gives about 0.43, not 0.85.
  Color ink = withAlpha(col, 0.85f * float(col.a) / 255.0f);
  c.Canvas([still, ink](tk::Painter& p, const framework::Rect& r) {
     double t = std::chrono::duration<double, std::milli>(p.Now().time_since_epoch()).count();
     // One turn takes 800 ms: 200 ms into it the arc starts at a quarter turn. Reduced motion pins
     // the start at 0.
     double a = still ? 0 : 2 * std::numbers::pi * (std::fmod(t, 800.0) / 800.0);
     std::vector<framework::Point> pts;
     // 25 points make 24 segments over 270 degrees. Radius 6 plus half the stroke of 2 reaches 7,
     // just filling the 14-unit box.
     for (int i = 0; i <= 24; ++i) {
       double ang = a + (i / 24.0) * 1.5 * std::numbers::pi;
       pts.push_back({r.x + 7 + float(6 * std::cos(ang)), r.y + 7 + float(6 * std::sin(ang))});
     }
     p.Polyline(pts, 2, ink, false);
     if (!still) p.KeepAnimating(kIndicatorFps);
   })
      .Size(14, 14)
      .Margin(0, 5)
      .Shrink(0);
}

void bars(tk::Ctx& c, Color col) {
  c.Canvas([col](tk::Painter& p, const framework::Rect& r) {
     double t = std::chrono::duration<double, std::milli>(p.Now().time_since_epoch()).count();
     const float maxH[3] = {6, 12, 8};
     const double phase[3] = {1.0 / 3, 2.0 / 3, 0};
     for (int i = 0; i < 3; ++i) {
       double v = t / 900 + phase[i];
       double frac = v - std::floor(v);
       // The factor runs from 0.35 at frac 0 to 1 at frac 0.5 and back, so the 12-high bar moves
       // between 4.2 and 12 without a jump when frac wraps.
       float h = maxH[i] * float(0.35 + 0.65 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * frac)));
       p.FillRect({r.x + 5.0f * float(i), r.y + r.h - h, 3, h}, col);
     }
     p.KeepAnimating(kIndicatorFps);
   })
      .Size(16, 12)
      .Margin(0, 4)
      .Shrink(0);
}

void rowMark(Panel& panel, const frame& f, playback::State state) {
  tk::Ctx& c = f.c;
  c.Box()
      .Absolute()
      .Left(0)
      .Top(0)
      .Size(28, 28)
      .Radius(6)
      .Background(Color{0, 0, 0, 140})
      .Center()
      .Children([&] {
        if (state == playback::State::kFailed) {
          tk::El b = c.Button("retry").Size(28, 28).Radius(14).Center();
          const std::string& label = f.s.retry;
          b.Label(label).Description(label).Border(2, Color{255, 255, 255, 255});
          b.Background(b.Hovered() ? withAlpha(f.pal.Danger, 0.85f) : f.pal.Danger);
          // Passes the generation from this frame's snapshot, so the retry names the playback the
          // row was drawn for.
          if (b.Clicked()) panel.retry(f.m.Playback.Gen);
          b.Children([&] { c.Icon(icon("warn", 1.8f), 16).TextColor(Color{255, 255, 255, 255}); });
        } else {
          c.Box().Size(24, 24).Center().Children([&] { spinner(c, Color{255, 255, 255, 255}); });
        }
      });
}

bool secureURL(std::string_view address) {
  // The parser lower-cases the scheme; the address must spell it so.
  if (!address.starts_with("https:")) return false;
  auto u = base::url::Parse(address);
  // A failed parse ends the test before u is dereferenced.
  return u && u->scheme == "https" && !u->host.empty();
}

}  // namespace sonavel::ui
