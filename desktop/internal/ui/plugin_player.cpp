// The video stage of a plugin window and its player bars: the picture,
// the loading cover, the title bar with a frosted copy of the picture, and
// the control bar (previous, play, next, seek row, speed, volume, AirPlay,
// picture in picture, full screen) that fade in while the video is not
// playing, a bar control has the keyboard focus, or the pointer moved or a
// seek key was pressed in the last 2.5 seconds.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/players.h"
#include "ui/plugin_window.h"
#include "ui/status.h"

namespace sonavel::ui {

namespace {

constexpr auto kBarsFor = std::chrono::milliseconds(2500);
// Time for a full fade from 0 to 1. A fade that turns round halfway takes half of it, because
// tween moves at a fixed rate.
constexpr auto kFade = std::chrono::milliseconds(180);

const Color kInk = Color::Rgba(255, 255, 255, 245);       // 0.96
const Color kDimInk = Color::Rgba(255, 255, 255, 199);    // 0.78
const Color kHoverTint = Color::Rgba(255, 255, 255, 46);  // 0.18

double seconds(VideoDuration d) { return std::chrono::duration<double>(d).count(); }

VideoDuration fromSeconds(double s) {
  return std::chrono::duration_cast<VideoDuration>(std::chrono::duration<double>(s));
}

}  // namespace

std::string rateText(double r) {
  for (int digits = 0; digits <= 17; ++digits) {
    std::string t = fmt::format("{:.{}f}", r, digits);
    if (std::stod(t) == r) return t;
  }
  // Reached when 17 decimals do not reproduce the value, as with a very small number or NaN, which
  // is not equal to itself.
  return fmt::format("{}", r);
}

// One hundredth of the length in whole seconds, but at least one second: 2530 s gives 25, 45 s
// gives 1.
double seekStep(double durationSeconds) { return std::max(1.0, std::floor(durationSeconds / 100)); }

// Returns whether the bars show and how long that holds without new input. A zero time next to
// true means no time limit: the bars stay until playback starts or the focus leaves.
std::pair<bool, tk::Duration> playerChrome::barsShown(bool playing, tk::Time now) const {
  if (!playing || focus) return {true, tk::Duration::zero()};
  tk::Duration rem = tk::Duration::zero();
  // The two timers are independent and the later end wins: a pointer move 2000 ms ago leaves 500
  // ms, a key 1000 ms ago leaves 1500 ms, so rem is 1500 ms.
  if (over && now - lastMove < kBarsFor) rem = std::max(rem, kBarsFor - (now - lastMove));
  // A default keyAt stands for no key press yet and must not count as a moment in time.
  if (keyAt != tk::Time{} && now - keyAt < kBarsFor) rem = std::max(rem, kBarsFor - (now - keyAt));
  return {rem > tk::Duration::zero(), rem};
}

// Moves level towards 0 or 1 in proportion to the time since the last call and returns true while
// it is still on the way. Each call advances the fade, so call it once per frame.
bool playerChrome::tween(bool show, tk::Time now) {
  const float target = show ? 1.f : 0.f;
  // The first call has no earlier time to measure from, so the bars start at their target without
  // a fade.
  if (levelAt == tk::Time{}) {
    level = target;
  } else {
    // A 16 ms frame moves level by 16/180, about 0.09. The min and max stop it exactly at the
    // target, which the comparison in the return needs.
    float step = std::chrono::duration<float>(now - levelAt) / std::chrono::duration<float>(kFade);
    level = target > level ? std::min(target, level + step) : std::max(target, level - step);
  }
  levelAt = now;
  return level != target;
}

// Updates the pointer record in chrome, decides whether the bars show and returns their opacity
// (level) and travel (slide) for this frame. It also asks for the frames that the hide timer and
// the fade need.
barState PluginWindow::barLevel(tk::Ctx& c, tk::El stage, const PluginVideoState& st) {
  const tk::Time now = c.Now();
  bool inside = stage.Hovered();
  std::optional<framework::Point> p = stage.PointerPos();
  // Entering the stage counts as a move even at the old coordinates. A pointer that rests inside
  // does not renew lastMove, so the bars can time out under it.
  if (inside && p && (!chrome.over || p->x != chrome.lastX || p->y != chrome.lastY)) {
    chrome.lastMove = now;
  }
  chrome.over = inside;
  if (p) {
    chrome.lastX = p->x;
    chrome.lastY = p->y;
  }
  auto [shown, rem] = chrome.barsShown(st.Playing, now);
  // Without this wake-up the bars would stay until some other event drew a frame, as nothing
  // happens when the time runs out.
  if (rem > tk::Duration::zero()) c.RequestFrameAfter(rem);
  chrome.shown = shown;
  if (chrome.tween(shown, now)) c.RequestFrameAfter(std::chrono::milliseconds(16));
  barState b{.shown = shown, .level = chrome.level};
  // With reduced motion the bars do not travel: slide is 1 as soon as anything is visible, and
  // only the opacity changes.
  if (c.Prefs().reduceMotion) {
    b.slide = chrome.level > 0 ? 1 : 0;
  } else {
    // Cubic ease-out: at level 0.5 the bar has already covered 1 - 0.125 = 0.875 of its way. The
    // opacity stays linear.
    float inv = 1 - chrome.level;
    b.slide = 1 - inv * inv * inv;
  }
  return b;
}

// Builds the button without handling its click: the caller reads Clicked() on the result. The ink
// is white in both themes because the button lies over the picture.
tk::El iconButtonBar(tk::Ctx& c, std::string_view key, std::string_view name,
                     std::string_view label, float k) {
  tk::El b = c.Button(key);
  b.Label(label).Description(label).Size(32 * k, 32 * k).Radius(8).Center().Shrink(0);
  if (b.Hovered()) b.Background(kHoverTint);
  b.Children([&] { c.Icon(icon(name, 1.8f), 18 * k).TextColor(kInk); });
  return b;
}

// Decides by the state that the caller drew with, so a click does what the visible icon promised.
void PluginWindow::togglePlay(const PluginVideoState& st) {
  if (video == nullptr) return;
  if (st.Playing) {
    video->Pause();
  } else {
    video->Play();
  }
}

// Size is final, already multiplied by the scale: 40 gives a circle of radius 20 with an icon of
// 22. The key is the same for play and pause, so it stays one button when the state changes.
tk::El PluginWindow::playButton(tk::Ctx& c, const strs& s, float size, const PluginVideoState& st) {
  tk::El b = c.Button("pvplay");
  const std::string& label = st.Playing ? s.pause : s.play;
  b.Label(label).Description(label).Size(size, size).Radius(size / 2).Center().Shrink(0);
  if (b.Hovered()) b.Background(kHoverTint);
  b.Children(
      [&] { c.Icon(icon(st.Playing ? "pause" : "play", 1.8f), 0.55f * size).TextColor(kInk); });
  watchFocus(b);
  if (b.Clicked()) togglePlay(st);
  return b;
}

void PluginWindow::stepButton(tk::Ctx& c, bool next, float k, const PluginView& v, bool rtl) {
  // No button is drawn when the view has no video or no neighbour on that side; the row closes up.
  if (!v.Video || !(next ? v.Video->HasNext : v.Video->HasPrevious)) return;
  const strs& s = stringsFor(c.Language());
  // Swaps the arrow in right-to-left layouts: next draws "prev" there and previous draws "next".
  // Key, label and action keep their meaning; only the drawing changes.
  std::string_view name = next != rtl ? "next" : "prev";
  tk::El b = iconButtonBar(c, next ? "pvnext" : "pvprev", name,
                           next ? Translate(s.lang, "Next episode", "Следующая серия")
                                : Translate(s.lang, "Previous episode", "Предыдущая серия"),
                           k);
  watchFocus(b);
  if (b.Clicked() && video != nullptr) {
    if (next) {
      video->Next();
    } else {
      video->Previous();
    }
  }
}

void PluginWindow::seekRow(tk::Ctx& c, bool rtl, bool times, float k, const PluginVideoState& st) {
  // The length is not known yet or there is none. The spacer holds the free room in place of the
  // slider, and the early return keeps the division by total below away from zero.
  if (st.Duration <= VideoDuration::zero()) {
    c.Spacer();
    return;
  }
  const strs& s = stringsFor(c.Language());
  const textStyle ts{.size = 12, .lh = 16, .weight = 500, .color = kDimInk, .natural = true};
  const std::string pos = clock(st.Position), dur = clock(st.Duration);
  if (times) flatText(c, pos, ts).Shrink(0);
  const double total = seconds(st.Duration);
  float value = float(seconds(st.Position));
  const float step = float(seekStep(total));
  // The slider gets value here, and the Seek call below reads it again after a change.
  tk::El sl =
      c.Slider("pvseek", value, {.min = 0, .max = float(total), .step = step, .moves = true});
  // The track is painted from the reported position, clamped to its ends: 754 of 2530 s gives
  // 0.298, mirrored to 0.702 when the layout runs from the right.
  float frac = float(std::clamp(seconds(st.Position) / total, 0.0, 1.0));
  if (rtl) frac = 1 - frac;
  sl.Height(28 * k)
      .Padding(0, 8)
      .Grow(1)
      .Basis(0)
      .MinWidth(0)
      .Label(Translate(s.lang, "Position", "Позиция"))
      .Description(pos + " / " + dur)
      .Paint(drawSeekTrack(frac, BasePalette(true), rtl));
  watchFocus(sl);
  if (sl.Changed() && video != nullptr) video->Seek(fromSeconds(value));
  if (times) flatText(c, dur, ts).Shrink(0);
}

// Shows the current rate on the button and opens a menu of kSpeedChoices. rightGroup calls it only
// when the state has CanRate.
void PluginWindow::speedButton(tk::Ctx& c, const strs& s, float k, const PluginVideoState& st) {
  const std::string label = Translate(s.lang, "Playback speed", "Скорость воспроизведения");
  const std::string rate = rateText(st.Rate) + "×";
  tk::El b = c.Button("pvspeed");
  b.Label(label)
      .Description(label + " " + rate)
      .Height(26 * k)
      .MinWidth(36 * k)
      .Radius(13 * k)
      .Padding(0, 8)
      .Center()
      .Shrink(0)
      .Border(1.5f, kInk.WithAlphaScaled(0.5f));
  if (b.Hovered()) b.Background(kHoverTint);
  b.Children([&] {
    flatText(c, rate,
             textStyle{.size = 12, .lh = 16, .weight = 700, .color = kInk, .natural = true});
  });
  watchFocus(b);
  // The rate is copied into the menu function, so it does not depend on st, which is a reference
  // to the caller's state.
  menuOn(c, b, [this, r = st.Rate](tk::Menu& m) {
    for (double choice : kSpeedChoices) {
      // The comparison is exact: a rate that is not among the choices leaves every entry without a
      // tick.
      bool on = choice == r;
      if (m.Check(rateText(choice) + "×", on) && video != nullptr) video->SetRate(choice);
    }
  });
}

// Mute button plus, on a wide enough stage, a slider that also takes the wheel. Both work from
// st.Volume, a fraction where 1 is 100%.
void PluginWindow::volumeControl(tk::Ctx& c, const strs& s, float k, const PluginVideoState& st,
                                 bool rtl) {
  const double vol = st.Volume;
  // Rounds instead of cutting off: 0.29 * 100 is slightly under 29 in binary and would otherwise
  // read 28%.
  const int pct = int(std::lround(vol * 100));
  const std::string& label = vol != 0 ? s.mute : s.unmute;
  std::string_view name = vol == 0 ? "mute" : vol < 0.5 ? "vol1" : "vol";
  tk::El m = iconButtonBar(c, "pvmute", name, label, k);
  // Removes the description that iconButtonBar set, so that the one with the volume level takes
  // its place.
  m.GetNode().access.description.clear();
  m.Description(fmt::format("{}: {} {}%", label, s.volume, pct));
  watchFocus(m);
  if (m.Clicked() && video != nullptr) {
    if (vol > 0) {
      chrome.premute = vol;
      video->SetVolume(0);
    } else {
      // Returns to the level before muting, but to no less than half: 0.8 comes back as 0.8, while
      // 0.3 or no remembered level gives 0.5.
      video->SetVolume(std::max(chrome.premute, 0.5));
    }
  }
  // Narrow stages keep just the mute button. Its click is handled above, so this return loses
  // nothing.
  if (chrome.w < 460) return;
  float value = float(vol);
  tk::El sl = c.Slider("pvvol", value, {.min = 0, .max = 1, .step = 0.05f});
  float frac = float(std::clamp(vol, 0.0, 1.0));
  sl.Width(84 * k)
      .Height(28 * k)
      .Padding(0, 8)
      .Shrink(0)
      .Label(s.volume)
      .Description(fmt::format("{} {}%", s.volume, pct))
      .Paint(drawSeekTrack(rtl ? 1 - frac : frac, BasePalette(true), rtl))
      .WheelTaker();
  watchFocus(sl);
  if (video == nullptr) return;
  // Handles the first free wheel event and leaves. A second one would start from the same vol,
  // which does not change within the frame, and would set the same level again.
  for (tk::Wheel* w : sl.Wheels()) {
    if (w->consumed || w->dy == 0) continue;
    w->consumed = true;
    // A positive dy lowers the volume by 0.05, so 0.8 becomes 0.75. Rounding to hundredths keeps
    // repeated steps from collecting floating-point remainders.
    double next = std::round((vol + (w->dy > 0 ? -0.05 : 0.05)) * 100) / 100;
    video->SetVolume(next);
    return;
  }
  if (sl.Changed()) video->SetVolume(value);
}

// Optional buttons follow from the interfaces that cmd implements: a failed dynamic_cast, or a
// null cmd, leaves the button out.
void PluginWindow::rightGroup(tk::Ctx& c, const strs& s, bool full, float k, const PluginView& v,
                              const PluginVideoState& st, bool rtl) {
  if (st.CanRate) speedButton(c, s, k, st);
  volumeControl(c, s, k, st, rtl);
  if (auto* ap = dynamic_cast<PluginWindowAirPlay*>(cmd); ap && ap->AirPlayAvailable(v.Package)) {
    tk::El b = iconButtonBar(c, "pvairplay", "airplay", "AirPlay", k);
    watchFocus(b);
    if (b.Clicked()) {
      PluginAnchor a;
      // The menu is anchored to the button's bounds from the last layout. Without them the anchor
      // keeps its default values.
      if (auto r = c.LastBounds("pvairplay")) a = {r->x, r->y, r->w, r->h};
      ap->ShowAirPlayMenu(v.Package, a);
    }
  }
  if (auto* pip = dynamic_cast<PluginWindowPiP*>(cmd); pip && !full) {
    tk::El b = iconButtonBar(c, "pvpip", "pip",
                             Translate(s.lang, "Picture in picture", "Картинка в картинке"), k);
    watchFocus(b);
    if (b.Clicked()) pip->ToggleVideoPiP(v.Package);
  }
  if (auto* fs = dynamic_cast<PluginWindowFullScreen*>(cmd)) {
    tk::El b =
        iconButtonBar(c, "pvfull", "maximize",
                      full ? Translate(s.lang, "Exit full screen", "Выйти из полноэкранного режима")
                           : Translate(s.lang, "Full screen", "Полный экран"),
                      k);
    watchFocus(b);
    if (b.Clicked()) fs->ToggleFullScreen(v.Package);
  }
}

// The layers are built from back to front: blurred picture, dark tint, title. All of them let the
// pointer through to the picture button below.
void PluginWindow::titleBar(tk::Ctx& c, float k, const PluginView& v, const PluginVideoState& st,
                            const barState& b) {
  const float h = 44 * k;
  c.Box("pvtop")
      .Absolute()
      .Top(0)
      .Left(0)
      .Right(0)
      .Height(h)
      .Clip()
      .Translate(0, -(1 - b.slide) * h)
      .Opacity(b.level)
      .PassThrough()
      .Children([&] {
        // Skips the second, blurred drawing of the video while the bar is invisible or the stage
        // has not been measured.
        if (st.Surface && b.level > 0 && chrome.w > 0 && chrome.h > 0) {
          // The copy has the size of the whole stage and moves against the bar, so it stays in
          // line with the picture behind. With h 44 and slide 0.5 the bar sits at -22 and the copy
          // at +22, which add up to 0.
          c.Video(st.Surface)
              .Key("pvblur")
              .Absolute()
              .Left(0)
              .Top((1 - b.slide) * h)
              .Size(chrome.w, chrome.h)
              .Blur(20)
              .PassThrough();
        }
        c.Box("pvtopfill")
            .Absolute()
            .Top(0)
            .Left(0)
            .Right(0)
            .Bottom(0)
            .Background(Color::Rgba(0, 0, 0, 107))
            .PassThrough();
        c.Row("pvtoprow")
            .Absolute()
            .Top(0)
            .Left(0)
            .Right(0)
            .Bottom(0)
            .Padding(0, 16)
            .Align(tk::Align::Center)
            .PassThrough()
            .Children([&] {
              if (v.Video && !v.Video->Title.empty()) {
                c.Text(v.Video->Title)
                    .FontSize(14 * k)
                    .FontWeight(600)
                    .TextColor(kInk)
                    .Grow(1)
                    .MinWidth(0)
                    .Ellipsis(true);
              }
            });
      });
}

void PluginWindow::controlBar(tk::Ctx& c, const strs& s, bool full, float k, const PluginView& v,
                              const PluginVideoState& st, const barState& b) {
  // The height depends on the rows inside, so it comes from the last layout. 96 * k stands in
  // until there is one.
  if (auto r = c.LastBounds("pvbottom"); r && r->h > 0) chrome.barH = r->h;
  // At slide 0 the bar is moved down by its full height, at slide 1 not at all.
  const float shift = (1 - b.slide) * (chrome.barH > 0 ? chrome.barH : 96 * k);
  const bool rtl = c.Rtl();
  const bool wide = chrome.w >= 600;
  c.Column("pvbottom")
      .Absolute()
      .Left(0)
      .Right(0)
      .Bottom(0)
      .Translate(0, shift)
      .Opacity(b.level)
      .PassThrough()
      .Background(paint::Fill::Linear(180, {{0, Color::Rgba(0, 0, 0, 0)},
                                            {0.45f, Color::Rgba(0, 0, 0, 140)},
                                            {1, Color::Rgba(0, 0, 0, 153)}}))
      .Children([&] {
        // PassThroughAll turns on once the bar has practically faded out, so that invisible
        // buttons do not take clicks meant for the picture.
        c.Column("pvcontrols")
            .Padding(framework::Insets{28 * k, 12, 8, 12})
            .Gap(2)
            .Align(tk::Align::Stretch)
            .PassThrough()
            .PassThroughAll(b.level < 0.01f)
            .Children([&] {
              // From 600 units one row holds everything; below that the seek row goes above the
              // buttons.
              if (wide) {
                c.Row("pvrow").Gap(8).Align(tk::Align::Center).Width(tk::Pct(100)).Children([&] {
                  stepButton(c, false, k, v, rtl);
                  playButton(c, s, 40 * k, st);
                  stepButton(c, true, k, v, rtl);
                  seekRow(c, rtl, true, k, st);
                  if (st.Duration <= VideoDuration::zero()) c.Spacer();
                  rightGroup(c, s, full, k, v, st, rtl);
                });
                return;
              }
              c.Row("pvrowseek").Gap(8).Align(tk::Align::Center).Width(tk::Pct(100)).Children([&] {
                seekRow(c, rtl, true, k, st);
              });
              c.Row("pvrowbtn").Gap(4).Align(tk::Align::Center).Width(tk::Pct(100)).Children([&] {
                stepButton(c, false, k, v, rtl);
                playButton(c, s, 40 * k, st);
                stepButton(c, true, k, v, rtl);
                c.Spacer();
                rightGroup(c, s, full, k, v, st, rtl);
              });
            });
      });
}

// Builds one frame of the stage. The order matters: measure first, then barLevel, which needs the
// stage element, then the children, which need its result.
void PluginWindow::videoStage(tk::Ctx& c, const strs& s, bool full, float k, const PluginView& v,
                              const PluginVideoState& st) {
  // Cleared before the bar controls are built and stored in chrome.focus after them. barLevel runs
  // in between, so it works with the focus of the previous frame.
  focusNow_ = false;
  tk::El stage = c.Box("pvstage").Background(Color::Rgba(0, 0, 0, 255));
  if (full) {
    stage.Grow(1).AlignSelf(tk::Align::Stretch);
  } else {
    stage.Width(tk::Pct(100)).AspectRatio(16.f / 9.f).Radius(12).Clip().AlignSelf(stageAlign);
    if (stageMaxW > 0) stage.MaxWidth(stageMaxW);
  }
  // An empty or absent layout keeps the earlier size, so the breakpoints at 460 and 600 do not
  // flip for a frame.
  if (auto r = c.LastBounds("pvstage"); r && r->w > 0 && r->h > 0) {
    chrome.w = r->w;
    chrome.h = r->h;
  }
  barState b = barLevel(c, stage, st);
  stage.Children([&] {
    if (st.Surface) {
      c.Video(st.Surface).Absolute().Top(0).Left(0).Right(0).Bottom(0).PassThrough();
    }
    if (!st.Ready) {
      c.Box("pvbusy")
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
              [&] { c.Box().Size(14, 14).Scale(28 * k / 14).Children([&] { spinner(c, kInk); }); });
    }
    // The button covers the whole stage. It is built after the video and the loading cover and
    // before the bars, so the bar buttons lie above it.
    tk::El pic = c.Button("pvpicture");
    pic.Absolute()
        .Top(0)
        .Left(0)
        .Right(0)
        .Bottom(0)
        .Label(Translate(s.lang, "Video", "Видео"))
        .Description(Translate(s.lang, "Click to play or pause. Double-click for full screen.",
                               "Щелчок: играть или пауза. Двойной щелчок: полный экран."));
    if (full && !b.shown) pic.HidePointer();
    auto* fs = dynamic_cast<PluginWindowFullScreen*>(cmd);
    // A double-click switches full screen. When its first click has already toggled playback, the
    // toggle here reverses that, so playback ends as it began. Clicks in the 500 ms after it are
    // ignored. Without a full-screen command each click just toggles.
    if (fs != nullptr && pic.DoubleClicked()) {
      chrome.doubleAt = c.Now();
      togglePlay(st);
      fs->ToggleFullScreen(v.Package);
    } else if (pic.Clicked() && c.Now() - chrome.doubleAt > std::chrono::milliseconds(500)) {
      togglePlay(st);
    }
    titleBar(c, k, v, st, b);
    controlBar(c, s, full, k, v, st, b);
  });
  chrome.focus = focusNow_;
}

}  // namespace sonavel::ui
