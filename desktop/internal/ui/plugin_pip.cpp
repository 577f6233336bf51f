/*
 * Draws a plugin's video in a small window of its own, with controls that appear over the picture.
 * Each frame View picks the first view with a video, stops early if it can't be shown, and hands
 * over to stage, which layers surface, picture button and the two bars. Playback, bar state and
 * commands belong to the plugin window behind win and are shared with it. Escape, a double-click
 * and both top buttons all end in back().
 */
#include "ui/plugin_pip.h"

#include <algorithm>
#include <cmath>

#include "ui/flat_text.h"
#include "ui/panel.h"

namespace sonavel::ui {

namespace {

const Color kInk = Color::Rgba(255, 255, 255, 245);

}  // namespace

// The command is a toggle, so a second call would undo the first. The flag lets one through until
// View draws another active frame.
void PluginPiP::back() {
  if (backDone_) return;
  if (auto* pip = dynamic_cast<PluginWindowPiP*>(win->cmd)) {
    backDone_ = true;
    pip->ToggleVideoPiP(pkg_);
  }
}

void PluginPiP::View(tk::Ctx& c) {
  const strs& s = stringsFor(c.Language());
  const float k = textScale(c);
  c.Root().Background(Color::Rgba(0, 0, 0, 255)).TextColor(BasePalette(true).Text).FontSize(13 * k);
  PluginWindowModel m = model ? model() : PluginWindowModel{};
  const PluginView* v = nullptr;
  // v points into m, the local copy, so it is valid until View returns.
  for (const PluginView& x : m.Views) {
    if (x.Video) {
      v = &x;
      break;
    }
  }
  // A missing video is represented by a default state, which must count as not open, because
  // win->video is used directly further down.
  PluginVideoState st = win->video != nullptr ? win->video->State() : PluginVideoState{};
  if (v == nullptr || !st.Open || st.Failed) return;
  auto* pip = dynamic_cast<PluginWindowPiP*>(win->cmd);
  if (pip != nullptr && !pip->VideoPiPActive(v->Package)) return;
  // Both are set before the keys are read, as Escape calls back(), which needs them.
  pkg_ = v->Package;
  backDone_ = false;
  win->editor.textFocus = false;
  if (c.KeyPressed(tk::key::Escape)) back();
  win->seekKeys(c);
  // The state is read again because the keys may just have changed it.
  stage(c, s, k, *v, win->video->State());
  win->video->Poll();
}

void PluginPiP::stage(tk::Ctx& c, const strs& s, float k, const PluginView& v,
                      const PluginVideoState& st) {
  // Collected anew while the bars are drawn and stored in the chrome at the end, so barLevel sees
  // it in the next frame.
  win->focusNow_ = false;
  tk::El stg =
      c.Box("ppstage").Grow(1).AlignSelf(tk::Align::Stretch).Background(Color::Rgba(0, 0, 0, 255));
  stg.Clip();
  playerChrome& ch = win->chrome;
  // The size comes from the last layout; before the first one the chrome keeps its old values.
  if (auto r = c.LastBounds("ppstage"); r && r->w > 0 && r->h > 0) {
    ch.w = r->w;
    ch.h = r->h;
  }
  barState b = win->barLevel(c, stg, st);
  stg.Children([&] {
    if (st.Surface) {
      c.Video(st.Surface).Absolute().Top(0).Left(0).Right(0).Bottom(0).PassThrough();
    }
    if (!st.Ready) {
      // The spinner's 14 unit box is scaled to 24 * k, a factor of about 1.71 at k = 1.
      c.Box("ppbusy")
          .Absolute()
          .Top(0)
          .Left(0)
          .Right(0)
          .Bottom(0)
          .Center()
          .PassThrough()
          .Role(tk::Role::ProgressBar)
          .Label(Translate(s.lang, "Loading video", "Загрузка видео"))
          .Children(
              [&] { c.Box().Size(14, 14).Scale(24 * k / 14).Children([&] { spinner(c, kInk); }); });
    }
    tk::El pic = c.Button("pppicture");
    pic.Absolute()
        .Top(0)
        .Left(0)
        .Right(0)
        .Bottom(0)
        .Label(Translate(s.lang, "Video", "Видео"))
        .Description(Translate(s.lang,
                               "Click to play or pause. Double-click to go back to the window.",
                               "Щелчок: играть или пауза. Двойной щелчок: вернуть в окно."));
    bool dbl = pic.DoubleClicked();
    bool clicked = pic.Clicked();
    // Runs before the click is judged. On release it returns early and leaves dragging set, so the
    // end of a drag isn't taken for a click; the flags are reset only afterwards.
    drag(c, pic, v);
    // The first click of the pair has already toggled playback, so toggling again restores it
    // before the video goes back.
    if (dbl) {
      ch.doubleAt = c.Now();
      if (win->video != nullptr) {
        if (st.Playing) {
          win->video->Pause();
        } else {
          win->video->Play();
        }
      }
      back();
    } else if (clicked && !dragging && c.Now() - ch.doubleAt > std::chrono::milliseconds(500)) {
      if (win->video != nullptr) {
        if (st.Playing) {
          win->video->Pause();
        } else {
          win->video->Play();
        }
      }
    }
    if (!pic.Pressed()) {
      pressed = false;
      dragging = false;
    }
    topBar(c, s, k, b);
    bottomBar(c, s, k, v, st, b);
  });
  ch.focus = win->focusNow_;
}

void PluginPiP::drag(tk::Ctx& c, tk::El pic, const PluginView& v) {
  auto* mv = dynamic_cast<PluginWindowPiPMove*>(win->cmd);
  if (mv == nullptr || !pic.Pressed()) return;
  std::optional<framework::Point> p = pic.PointerPos();
  if (!p) return;
  if (!pressed) {
    pressed = true;
    dragging = false;
    // The offset is measured from this anchor within the window. Pressed at (100, 50) and moved to
    // (110, 53), the window is asked to move by (10, 3), which puts the anchor under the pointer
    // again.
    anchorX = lastX = p->x;
    anchorY = lastY = p->y;
    return;
  }
  // A frame without pointer motion moves nothing. Motion is what counts,
  // not a changed position: once the window has followed the pointer, the
  // next motion can land on the same spot within the window as the last.
  auto ev = c.Events();
  if (std::none_of(ev.begin(), ev.end(), [](const tk::InputEvent& e) {
        return e.kind == tk::InputEvent::Kind::PointerMove;
      })) {
    return;
  }
  lastX = p->x;
  lastY = p->y;
  float dx = p->x - anchorX, dy = p->y - anchorY;
  if (!dragging) {
    // A shift of (2, 1) adds up to 3 and is still a click; (2, 2) starts the drag, after which
    // smaller steps count too.
    if (std::fabs(dx) + std::fabs(dy) < 4) return;
    dragging = true;
  }
  mv->MoveVideoPiP(v.Package, dx, dy);
}

void PluginPiP::topBar(tk::Ctx& c, const strs& s, float k, const barState& b) {
  // At slide 0 the bar sits a full height above the edge, at 1 it is in place. Once nearly
  // transparent it lets the pointer through.
  const float h = 36 * k;
  c.Row("pptop")
      .Absolute()
      .Top(0)
      .Left(0)
      .Right(0)
      .Height(h)
      .Translate(0, -(1 - b.slide) * h)
      .Opacity(b.level)
      .Padding(0, 6)
      .Gap(2)
      .Align(tk::Align::Center)
      .Background(paint::Fill::Linear(180, {{0, Color::Rgba(0, 0, 0, 153)},
                                            {0.55f, Color::Rgba(0, 0, 0, 115)},
                                            {1, Color::Rgba(0, 0, 0, 0)}}))
      .PassThroughAll(b.level < 0.01f)
      .Children([&] {
        tk::El grip = c.Box("ppgrip").Grow(1).Height(h).DragRegion();
        if (grip.DoubleClicked()) back();
        tk::El bk = iconButtonBar(c, "ppback", "pipback",
                                  Translate(s.lang, "Back to window", "Вернуть в окно"), k);
        win->watchFocus(bk);
        if (bk.Clicked()) back();
        tk::El cl = iconButtonBar(c, "ppclose", "x", Translate(s.lang, "Close", "Закрыть"), k);
        win->watchFocus(cl);
        if (cl.Clicked()) back();
      });
}

void PluginPiP::bottomBar(tk::Ctx& c, const strs& s, float k, const PluginView& v,
                          const PluginVideoState& st, const barState& b) {
  playerChrome& ch = win->chrome;
  if (auto r = c.LastBounds("ppbottom"); r && r->h > 0) ch.barH = r->h;
  // Until the bar has been measured, 52 * k stands in for its height. With a height of 80 and
  // slide 0.5 it sits 40 lower.
  const float shift = (1 - b.slide) * (ch.barH > 0 ? ch.barH : 52 * k);
  const bool rtl = c.Rtl();
  c.Column("ppbottom")
      .Absolute()
      .Left(0)
      .Right(0)
      .Bottom(0)
      .Translate(0, shift)
      .Opacity(b.level)
      .Padding(framework::Insets{18 * k, 6, 4, 6})
      .PassThrough()
      .Background(paint::Fill::Linear(180, {{0, Color::Rgba(0, 0, 0, 0)},
                                            {0.45f, Color::Rgba(0, 0, 0, 140)},
                                            {1, Color::Rgba(0, 0, 0, 153)}}))
      .Children([&] {
        c.Row("pprow")
            .Width(tk::Pct(100))
            .Gap(2)
            .Align(tk::Align::Center)
            .PassThroughAll(b.level < 0.01f)
            .Children([&] {
              win->stepButton(c, false, k, v, rtl);
              win->playButton(c, s, 36 * k, st);
              win->stepButton(c, true, k, v, rtl);
              win->seekRow(c, rtl, false, k, st);
            });
      });
}

}  // namespace sonavel::ui
