// The players' volume control (a button with a popover: louder, a vertical
// slider, quieter), the output-device button, and the speed control (a pill
// with a popover: the speed, a slider with the preset marks, a button per
// preset). One volume and one speed popover of the panel is open at a time.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/popover_surface.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

// Draws a knob of radius 8 centred on the given point, shadow first so that the white disc covers
// its middle. The volume and speed sliders share it, and their 8 px end insets match this radius.
void thumb(tk::Painter& p, float x, float y) {
  p.DropShadow({x - 8, y - 8, 16, 16}, framework::Corners::All(8),
               {.x = 0, .y = 1, .blur = 3, .color = Color::Rgba(0, 0, 0, 77)});
  p.FillCircle({x, y}, 8, Color::Rgba(255, 255, 255, 255));
  p.StrokeCircle({x, y}, 8, 0.5f, Color::Rgba(0, 0, 0, 77));
}

// Takes the wheel events over an element for the volume.
void volumeWheels(Panel& panel, frame& f, tk::El e) {
  e.WheelTaker();
  for (tk::Wheel* w : e.Wheels()) {
    // An event already taken is skipped, and one is marked as taken only when wheelVolume accepts
    // it, so a turn of the wheel is not applied twice.
    if (!w->consumed && panel.wheelVolume(f, *w)) w->consumed = true;
  }
}

// Formats with the fewest digits that read back as the same number, such as "1.25"; speedPanel
// uses it to give each preset button its own key.
std::string shortest(double v) { return fmt::format("{}", v); }

}  // namespace

// ---- volume ----

double steppedVolume(double shown, double step) {
  // Clamping comes first, then rounding to whole hundredths, so repeated steps do not pile up
  // binary fractions. From 0.98 a step of 0.05 gives 1, and from 0.42 a step of -0.05 gives 0.37.
  double v = std::clamp(shown + step, 0.0, 1.0);
  return double(std::llround(v * 100)) / 100;
}

// Steps from the volume on display and notes the value, the time and the pending mark before the
// command goes out. A change made with the slider clears that mark instead.
void Panel::stepVolume(frame& f, double delta) {
  double v = steppedVolume(shownVolume(f), delta);
  volSent = v;
  volSentAt = f.now;
  volPending = true;
  if (cmd) cmd->SetVolume(v);
}

std::string Panel::quietIcon(frame& f) {
  // The exact comparison works for stepped values, since steppedVolume clamps at 0 and returns
  // exactly 0 there.
  return f.m.Muted || shownVolume(f) == 0 ? "mute" : "vol1";
}

void Panel::volumeStepButton(frame& f, std::string_view key, std::string_view iconName,
                             std::string_view label, double step) {
  tk::El b = iconButton(f.c, iconName, label, f.pal.Text, f.pal, key);
  // The wheel works over the buttons too, so the pointer need not be on the slider.
  volumeWheels(*this, f, b);
  if (b.Clicked()) {
    stepVolume(f, step);
    f.c.RequestFrame();
  }
}

void Panel::verticalVolumeSlider(frame& f, std::string_view key, bool autofocus) {
  tk::Ctx& c = f.c;
  // The slider edits a float, so the volume is copied into v and written back only after a change.
  volume = shownVolume(f);
  float v = float(volume);
  tk::El s = c.Slider(key, v, {.min = 0, .max = 1, .step = 0.05f, .vertical = true});
  s.Size(28, 110).Padding(8, 0).Label(f.s.volume);
  s.Description(fmt::format("{} {}%", f.s.volume, std::lround(v * 100)));
  if (autofocus) s.Focus();
  volumeWheels(*this, f, s);
  if (s.Changed()) {
    volume = v;
    // The value set on the slider replaces a step that is still pending.
    volPending = false;
    if (cmd) cmd->SetVolume(v);
  }
  Color track = f.pal.Press, fill = f.pal.Accent;
  float t = std::clamp(v, 0.0f, 1.0f);
  s.Paint([=](tk::Painter& p, const Rect& r) {
    float x = r.x + r.w / 2;
    framework::Corners radii = framework::Corners::All(2);
    p.FillRoundRect({x - 2, r.y, 4, r.h}, radii, track);
    // The knob travels between points 8 px from each end, with 1 at the top. At a height of 110
    // and a volume of 0.75 it sits 8 + 0.25 * 94 = 31.5 px below the top, and the fill runs from
    // there to the bottom.
    float y = r.y + 8 + (1 - t) * (r.h - 16);
    p.FillRoundRect({x - 2, y, 4, r.y + r.h - y}, radii, fill);
    thumb(p, x, y);
  });
}

void Panel::volumeControl(frame& f, std::string_view key, bool /*unused*/) {
  tk::Ctx& c = f.c;
  std::string k(key);
  tk::El b = volumeButton(f, key);
  volumeWheels(*this, f, b);
  bool wasOpen = volCtl.openKey == k;
  bool open = wasOpen;
  // Reset on every call and set again only by the click that opens the popover, so the slider asks
  // for focus in that one frame and does not take it back later.
  volCtl.fresh = false;
  if (b.Clicked()) {
    open = !wasOpen;
    volCtl.fresh = open;
  }
  c.Popover(k + "pop", open, b, [&] {
    tk::El box = c.Column(k + "box")
                     .Width(44)
                     .Padding(6, 0)
                     .Gap(4)
                     .Align(tk::Align::Center)
                     .Radius(10)
                     .Background(popoverBack(f.pal));
    popoverShadows(box, f.pal);
    box.Children([&] {
      volumeStepButton(f, k + "up", "vol", f.s.louder, 0.05);
      verticalVolumeSlider(f, k + "slider", volCtl.fresh);
      volumeStepButton(f, k + "down", quietIcon(f), f.s.quieter, -0.05);
    });
  });
  // openKey names the one open popover, so opening this one closes another. It is cleared only
  // while it still holds this key; otherwise a closed control would shut the popover of its
  // neighbour.
  if (open) {
    volCtl.openKey = k;
  } else if (volCtl.openKey == k) {
    volCtl.openKey.clear();
  }
  volCtl.shown = !volCtl.openKey.empty();
}

void Panel::outputButton(frame& f, std::string_view key) {
  auto* o = ask<outputSettingsOpener>(cmd);
  // No button is built when the command object cannot open output settings or reports them as
  // unavailable.
  if (!o || !o->OutputSettingsAvailable()) return;
  tk::Ctx& c = f.c;
  float s = 36 * f.k;
  tk::El b = c.Button(key).Size(s, s).Radius(7).Center().Shrink(0);
  b.Label(Translate(f.s.lang, "Output device settings", "Настройки устройства вывода"));
  b.Description(Translate(f.s.lang, "Output", "Вывод"));
  if (b.Hovered()) b.Background(f.pal.Hover);
  if (b.Clicked()) {
    if (auto* again = ask<outputSettingsOpener>(cmd)) again->OpenOutputSettings();
  }
  b.Children([&] { c.Icon(glyph("phones", 1.8f), 20 * f.k).TextColor(f.pal.Text); });
}

// ---- speed ----

tk::El speedWidget(tk::Ctx& c, const strs& s, std::string_view key, speedCtl& ctl, bool enabled,
                   const std::function<void(double)>& set, float scale, double speed,
                   const Palette& pal) {
  std::string k(key);
  // Any speed other than exactly 1 is drawn in the accent colour, text and border alike.
  Color ink = speed == 1 ? pal.Text : pal.Accent;
  std::string label = Translate(s.lang, "Playback speed", "Скорость воспроизведения");
  tk::El b = c.Button(key)
                 .Height(26 * scale)
                 .MinWidth(34 * scale)
                 .Radius(13 * scale)
                 .Padding(0, 8)
                 .Center()
                 .Shrink(0)
                 .Disabled(!enabled);
  b.Label(label).Description(label + " " + speedText(speed));
  if (enabled && b.Hovered()) b.Background(pal.Hover);
  b.Border(1.5f, withAlpha(ink, 0.5f));
  b.Children([&] {
    flatText(c, speedText(speed),
             {.size = 12, .lh = 16, .weight = 700, .color = ink, .natural = true});
  });
  bool wasOpen = ctl.openKey == k;
  // A disabled pill is still drawn, but it builds no popover and leaves ctl as it was.
  if (!enabled) return b;
  bool open = wasOpen;
  // fresh outlives this line only when the popover is already marked open. That lets other code
  // open it with the slider focused by setting openKey and fresh together, as episodeMenu does.
  ctl.fresh = ctl.fresh && wasOpen;
  if (b.Clicked()) {
    open = !wasOpen;
    ctl.fresh = !wasOpen;
  }
  c.Popover(k + "pop", open, b, [&] {
    tk::El box = c.Column(k + "box")
                     .Width(252)
                     .Padding(framework::Insets{12, 12, 10, 12})
                     .Gap(4)
                     .Radius(12)
                     .Background(popoverBack(pal));
    popoverShadows(box, pal);
    box.Children([&] { speedPanel(c, s, key, ctl, set, speed, pal); });
  });
  if (open) {
    ctl.openKey = k;
  } else if (ctl.openKey == k) {
    ctl.openKey.clear();
  }
  return b;
}

// Fills the popover with the speed, the slider and the preset buttons. ctl.val is the slider's own
// value and ctl.last the speed it was last matched to; both change together when the user picks a
// speed.
void speedPanel(tk::Ctx& c, const strs& s, std::string_view key, speedCtl& ctl,
                const std::function<void(double)>& set, double speed, const Palette& pal) {
  std::string k(key);
  flatText(c, speedText(speed),
           {.size = 15, .lh = 20, .weight = 700, .color = pal.Text, .natural = true});
  // Takes over a speed that was changed elsewhere. A val of 0 lies below the slider's range of 0.5
  // to 3, so it can stand for not yet set.
  if (ctl.val == 0 || std::abs(ctl.last - speed) > 1e-9) ctl.val = speed;
  ctl.last = speed;
  bool rtl = c.Rtl();
  float v = float(ctl.val);
  std::string label = Translate(s.lang, "Speed slider", "Ползунок скорости");
  tk::El sl = c.Slider(k + "slider", v, {.min = 0.5f, .max = 3, .step = 0.025f});
  sl.Height(28).Padding(0, 10).Label(label).Description(label + " " + speedText(speed));
  if (ctl.fresh) {
    sl.Focus();
    // Cleared after use, so the focus is requested once and the user can then move it to a preset.
    ctl.fresh = false;
  }
  if (sl.Changed()) {
    ctl.val = v;
    double next;
    // A pointer gives the value it points at, snapped. Any other change counts as a direction only
    // and moves a tenth: at 1.2 a key brings the slider to 1.225, and the speed passed to SnapRate
    // is 1.3.
    if (sl.Pressed() || sl.PressStarted()) {
      next = playback::SnapRate(ctl.val);
    } else {
      double tenth = 0.1 * double(std::llround(speed / 0.1));
      next = playback::SnapRate(tenth + (ctl.val >= speed ? 0.1 : -0.1));
    }
    ctl.val = ctl.last = next;
    if (set) set(next);
  }
  // Maps a speed to its place on the track, mirrored for right-to-left: 1 lies at 0.2, or at 0.8
  // when mirrored.
  auto at = [rtl](double x) {
    double t = (x - 0.5) / 2.5;
    return float(rtl ? 1 - t : t);
  };
  Color track = pal.Press, fill = pal.Accent, mark = withAlpha(pal.Muted, 0.55f);
  // The thumb is placed by the speed passed in, not by ctl.val, so it moves when the caller hands
  // in the new speed.
  float thumbT = at(speed);
  std::vector<float> marks;
  for (double p : playback::kSpeedPresets) marks.push_back(at(p));
  sl.Paint([=](tk::Painter& p, const Rect& r) {
    // The 10 px inset equals the slider's padding. The track starts at 8, which lets it reach 2 px
    // past both end positions and explains the 2 added to the fill's width.
    float left = r.x + 10, width = r.w - 20, cy = r.y + r.h / 2;
    framework::Corners radii = framework::Corners::All(2);
    p.FillRoundRect({r.x + 8, cy - 2, r.w - 16, 4}, radii, track);
    float tx = left + thumbT * width;
    if (rtl) {
      p.FillRoundRect({tx, cy - 2, r.x + r.w - 8 - tx, 4}, radii, fill);
    } else {
      p.FillRoundRect({r.x + 8, cy - 2, tx - left + 2, 4}, radii, fill);
    }
    for (float m : marks) p.FillRect({left + m * width - 0.75f, cy - 5, 1.5f, 10}, mark);
    thumb(p, tx, cy);
  });
  c.Box(k + "marks").Height(24).Shrink(0).Children([&] {
    for (double preset : playback::kSpeedPresets) {
      std::string text = speedText(preset);
      tk::El m = c.Button(k + "mark" + shortest(preset))
                     .Absolute()
                     .Left(10 + at(preset) * 208 - 18)
                     .Top(0)
                     .Size(36, 24)
                     .Radius(6)
                     .Center();
      m.Label(text).Description(text);
      if (m.Hovered()) m.Background(pal.Hover);
      if (m.Clicked()) {
        ctl.val = ctl.last = preset;
        if (set) set(preset);
      }
      // A small tolerance, so that a speed arrived at by arithmetic still lights up its preset.
      bool on = std::abs(speed - preset) < 1e-9;
      m.Children([&] {
        flatText(c, text,
                 {.size = 11.5f,
                  .lh = 15,
                  .weight = 650,
                  .color = on ? pal.Accent : pal.Muted,
                  .natural = true});
      });
    }
  });
}

void Panel::speedControl(frame& f, std::string_view key, double speed) {
  // Whether the command object can set a speed decides if the pill is enabled; the setter is
  // looked up again when a speed is picked.
  bool enabled = ask<speedSetter>(cmd) != nullptr;
  auto set = [this](double v) {
    if (auto* s = ask<speedSetter>(cmd)) s->SetSpeed(v);
  };
  speedWidget(f.c, f.s, key, speedCtl, enabled, set, f.k, speed, f.pal);
}

}  // namespace sonavel::ui
