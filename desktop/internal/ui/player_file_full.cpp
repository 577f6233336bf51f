// The file player: what has a position and a length (a local file, a
// podcast episode, a LAN track), in full over the expanded cover with the
// seek slider, its hover tip and the transport, and as the 72 px compact
// bar with a thin seek edge. The seek slider sends nothing while it is
// dragged, one generation-guarded seek on release or at once for a key, and
// holds the target on screen until playback catches up.
#include <algorithm>
#include <cmath>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using std::chrono::duration;

double seconds(base::Duration d) { return duration<double>(d).count(); }

// Draws the knob of both seek bars around its centre; its radius of 8 is the inset that their
// geometry uses.
void paintKnob(tk::Painter& p, float x, float cy) {
  Rect knob{x - 8, cy - 8, 16, 16};
  p.DropShadow(knob, framework::Corners::All(8),
               {.x = 0, .y = 1, .blur = 3, .color = Color::Rgba(0, 0, 0, 77)});
  p.FillCircle({x, cy}, 8, Color::Rgba(255, 255, 255, 255));
  p.StrokeCircle({x, cy}, 8, 0.5f, Color::Rgba(0, 0, 0, 77));
}

}  // namespace

std::pair<double, double> seekStepMax(double total) {
  // The step is a twentieth of the length in whole seconds, held between 1 and 5. A length of 65 s
  // gives 3, a length of an hour gives 5.
  double step = std::max(1.0, std::min(5.0, std::floor(total / 20)));
  // The end is rounded up to a whole number of steps, so the slider can reach the last second: 65
  // s with step 3 gives 66. commitSeek cuts the excess off again.
  double max = std::ceil(total / step) * step;
  return {step, std::max(max, 0.0)};
}

// The fraction must already be mirrored for right-to-left, as seekSliderFor returns it; rtl here
// only picks the side that counts as played. The colours are copied into the returned function, so
// it does not depend on the palette's lifetime.
tk::PaintFn drawSeekTrack(float fraction, const Palette& pal, bool rtl, bool empty) {
  Color track = pal.Press, played = pal.Accent;
  return [=](tk::Painter& p, const Rect& r) {
    float cy = r.y + r.h / 2;
    framework::Corners radii = framework::Corners::All(2);
    p.FillRoundRect({r.x, cy - 2, r.w, 4}, radii, track);
    // At a width of 300 and a fraction of 0.25 the knob's centre is at 8 + 0.25 * 284 = 79, and at
    // both ends the knob stays inside the bar.
    float knob = r.x + 8 + fraction * (r.w - 16);
    if (!empty) {
      float l = rtl ? knob : r.x, right = rtl ? r.x + r.w : knob;
      if (right > l) p.FillRoundRect({l, cy - 2, right - l, 4}, radii, played);
    }
    paintKnob(p, knob, cy);
  };
}

// ---- the seek slider ----

double Panel::seekShownAt(const frame& f, base::Duration position) {
  double p = seconds(position);
  // A drag goes before everything else, so incoming positions cannot pull the knob away from the
  // pointer.
  if (seek.down || seek.released) return seek.pos;
  if (!seek.holding) return p;
  // The hold ends when playback is within 1.5 s of the target or more than a second has passed
  // since the seek. After a seek to 120 s, a position of 40 still shows 120, while 119 ends the
  // hold. This changes seek.holding, so the call is more than a read.
  if (std::abs(p - seek.hold) < 1.5 || f.now - seek.holdAt > std::chrono::seconds(1)) {
    seek.holding = false;
    return p;
  }
  return seek.hold;
}

void Panel::commitSeek(frame& f, double target) {
  double bound = seek.total > 0 ? seek.total : seconds(f.m.Playback.Duration);
  // The inner max keeps the upper bound at 0 or more, because std::clamp needs bounds in order.
  double t = std::clamp(target, 0.0, std::max(bound, 0.0));
  // The target is held before the command is sent, so the next frame shows it and not the old
  // position.
  seek.pos = seek.hold = t;
  seek.holdAt = f.now;
  seek.holding = true;
  if (auto* s = ask<seekAter>(cmd)) {
    auto ns = std::chrono::duration_cast<base::Duration>(duration<double>(t));
    // The playback generation goes along with the target, which ties the seek to the playback it
    // was made for.
    s->SeekAt(f.m.Playback.Gen, ns);
  }
  f.c.RequestFrame();
}

// Chooses the position to show, lets the slider edit it, and turns the result into a drag state or
// a seek. Returns the slider for the caller to place and paint, and the knob's fraction. The state
// lives in seek, which the full and the compact player share.
std::pair<tk::El, float> Panel::seekSliderFor(frame& f, std::string_view key,
                                              base::Duration position, base::Duration dur,
                                              float height, float padX) {
  tk::Ctx& c = f.c;
  double total = seconds(dur);
  // Stored before anything can be committed, because commitSeek uses it as the upper bound.
  seek.total = total;
  auto [step, max] = seekStepMax(total);
  // An unknown length: a seek to 0 would restart the episode, so the slider
  // stays at its start and sends nothing.
  bool empty = total <= 0;
  seek.pos = empty ? 0 : seekShownAt(f, position);
  float value = float(seek.pos);
  std::string shown = clock(std::chrono::duration_cast<base::Duration>(duration<double>(seek.pos)));
  std::string label = Translate(f.s.lang, "Position", "Позиция");
  tk::El s =
      c.Slider(key, value, {.min = 0, .max = float(max), .step = float(step), .moves = true});
  s.Height(height).Padding(0, padX).Label(label).Description(shown + " / " + clock(dur));
  if (empty) {
    s.Disabled();
    // Forgets a drag in progress, so it cannot turn into a seek when a length becomes known.
    seek.down = seek.released = false;
    return {s, 0};
  }
  // Takes back the value the slider may have changed; the press and release steps below rely on
  // it.
  seek.pos = value;
  if (s.PressStarted()) seek.down = true;
  if (s.Released() && seek.down) {
    seek.down = false;
    seek.released = true;
  }
  // Nothing is sent during a drag. A release sends one seek even if the value did not change in
  // that frame, and a change without a press, such as a key, sends at once.
  if (!seek.down) {
    if (seek.released) {
      seek.released = false;
      commitSeek(f, seek.pos);
    } else if (s.Changed()) {
      commitSeek(f, seek.pos);
    }
  }
  // Measured against the slider's rounded end, not the length: at the end of 65 s the knob stands
  // at 65/66. It is computed after the commit, so it uses the clamped position.
  float fraction = max > 0 ? float(std::clamp(seek.pos / max, 0.0, 1.0)) : 0;
  if (c.Rtl()) fraction = 1 - fraction;
  return {s, fraction};
}

void Panel::fileSeek(frame& f, const FileNow& file) {
  tk::Ctx& c = f.c;
  bool rtl = c.Rtl();
  c.Column("ffull-seekcol").Children([&] {
    // The tip is built before the slider, to stand above it, and therefore uses the hover state
    // and bounds saved by the previous frame.
    seekTip(f, file);
    auto [s, fraction] = seekSliderFor(f, "ffull-seek", file.Position, file.Duration, 16 * f.k, 8);
    // The 28 are the 14 px of side padding that fileFull gives its column, taken twice.
    s.Width(f.w - 28).Paint(drawSeekTrack(fraction, f.pal, rtl, file.Duration <= base::Duration{}));
    seekHover = s.Hovered();
    if (std::optional<Rect> b = c.LastBounds("ffull-seek")) seekBounds = *b;
  });
  // Read after the slider has run, so both times follow a drag: at 150 s of 200 they show 150 s
  // played and 50 s left. The max below keeps the rest from going negative.
  double shown = seek.pos;
  double left = std::max(seconds(file.Duration) - shown, 0.0);
  auto dur = [](double s) {
    return std::chrono::duration_cast<base::Duration>(duration<double>(s));
  };
  textStyle st{.size = 11, .lh = 14, .weight = 500, .color = f.pal.Muted, .natural = true};
  c.Row("ffull-times").Justify(tk::Justify::SpaceBetween).Children([&] {
    flatText(c, clock(dur(shown)), st).Key("ffull-pos");
    flatText(c, "−" + clock(dur(left)), st).Key("ffull-left");
  });
}

void Panel::seekTip(frame& f, const FileNow& file) {
  tk::Ctx& c = f.c;
  // The box has no height and is built even without a tip, so showing one does not move the
  // slider.
  tk::El anchor = c.Box("seektipbox").Height(0).Shrink(0);
  std::optional<framework::Point> ptr = c.Pointer();
  // A width of 16 or less would make the division below meaningless, since 16 is the inset of both
  // ends.
  if (!seekHover || file.Duration <= base::Duration::zero() || seekBounds.w <= 16 || !ptr) return;
  // Uses the same 8 px inset as the track. Over a slider 216 wide, a pointer 58 px from its left
  // edge gives 50 / 200 = 0.25.
  float fraction = std::clamp((ptr->x - seekBounds.x - 8) / (seekBounds.w - 16), 0.0f, 1.0f);
  std::string text = clock(std::chrono::duration_cast<base::Duration>(
      duration<double>(seconds(file.Duration) * fraction)));
  float tw = 14 + shapeTextK(text, 600, 11, 0, f.k)->width;
  float left = ptr->x - tw / 2 - seekBounds.x;
  // The tip is centred on the pointer but kept 2 px inside the panel, with both limits expressed
  // relative to the slider's left edge. The max keeps the limits in order when the tip is wider
  // than the panel.
  left =
      std::clamp(left, 2 - seekBounds.x, std::max(2 - seekBounds.x, f.w - tw - 2 - seekBounds.x));
  anchor.Children([&] {
    c.Box("seektip")
        .Absolute()
        .Left(left)
        .Top(-22)
        .Size(tw, 20)
        .Radius(6)
        .Background(withAlpha(f.pal.Text, 0.92f))
        .Center()
        .PassThrough()
        .Children([&] {
          flatText(
              c, text,
              {.size = 11, .lh = 16, .weight = 600, .color = f.pal.PanelSolid, .natural = true});
        });
  });
}

void Panel::seekEdgeIn(frame& f, const std::string& key, float bottom, const FileNow& file) {
  // For an unknown length no slider is built at all, unlike in the full player, which shows a
  // disabled one.
  if (file.Duration <= base::Duration::zero()) return;
  tk::Ctx& c = f.c;
  auto [s, fraction] = seekSliderFor(f, key, file.Position, file.Duration, 16, 8);
  Color track = f.pal.Press, played = f.pal.Accent;
  bool rtl = c.Rtl();
  s.Absolute().Left(0).Bottom(bottom).Width(f.w).Paint([=](tk::Painter& p, const Rect& r) {
    // The line is 4 px high in the middle of a 16 px slider, which leaves a taller area to grab
    // than is visible.
    Rect bar{r.x, r.y + 6, r.w, 4};
    p.FillRect(bar, track);
    float knob = r.x + 8 + fraction * (r.w - 16);
    float l = rtl ? knob : r.x, right = rtl ? r.x + r.w : knob;
    if (right > l) p.FillRect({l, bar.y, right - l, 4}, played);
    paintKnob(p, knob, r.y + r.h / 2);
  });
}

void Panel::seekEdge(frame& f, const std::string& key, const FileNow& file) {
  seekEdgeIn(f, key, 3, file);
}

// ---- the full player ----

tk::El Panel::twoLines(frame& f, std::string_view key, std::string_view text, float size, float lh,
                       int weight, Color col) {
  return f.c.Text(text)
      .Key(key)
      .FontSize(f.k * size)
      .FontWeight(weight)
      .LineHeight(framework::text::LineHeight::Times(lh / size))
      .TextColor(col)
      .Lines(2)
      .Label(text);
}

void Panel::fileFull(frame& f, const FileNow& file) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  bool active = file.Active();
  auto [iconName, label] = filePlayIcon(f, file);
  std::string date = fileDate(f.s, wallNow(), file.Published);
  // Anchored to the panel's bottom, so a second title line makes the block grow upwards.
  c.Column("ffull").Absolute().Left(0).Right(0).Bottom(10).Padding(0, 14).Gap(8).Children([&] {
    c.Row().Align(tk::Align::End).Gap(8).Translate(0, -25 * f.k).Children([&] {
      // A zero basis and minimum width let the texts shrink, so a long title does not push the
      // menu button out of the row.
      c.Column().Grow(1).Basis(0).MinWidth(0).Children([&] {
        if (!date.empty()) {
          flatText(c, date, {.size = 12, .lh = 16, .weight = 400, .color = p.Muted})
              .Key("ffull:date");
        }
        twoLines(f, "ffull:title", file.Title, 16, 21, 650, p.Text);
        marqueeText(c, &marq.of("ffull:show"), file.Show, active, 0,
                    {.size = 12.5f, .lh = 16, .weight = 400, .color = p.Muted})
            .Key("ffull:show");
      });
      auto [moreLabel, menu] = fileMenu(f, file);
      tk::El more = iconButton(c, "more", moreLabel, p.Text, p, "ffull-more");
      menuOn(c, more, menu);
    });
    fileSeek(f, file);
    fileTransport(f, iconName, label, file);
  });
}

void Panel::fileTransport(frame& f, const std::string& iconName, const std::string& label,
                          const FileNow& file) {
  // A LAN track has its whole transport built by screens; what follows serves the other kinds.
  if (file.Kind == fileLAN) return screens->lanTransport(*this, f, iconName, label, file);
  tk::Ctx& c = f.c;
  c.Row("ffull-transport").Ltr().Align(tk::Align::Center).Children([&] {
    // This row and the last one share the free width equally, which keeps the play button in the
    // middle even when speedPill adds nothing here.
    c.Row().Grow(1).Basis(0).Justify(tk::Justify::Start).Align(tk::Align::Center).Children([&] {
      speedPill(f, file);
    });
    c.Row().Shrink(0).Gap(16).Align(tk::Align::Center).Children([&] {
      skipButton(f, "ffull-back", false, 44, 30);
      roundPlay(f, "ffull-play", iconName, label, 52);
      skipButton(f, "ffull-fwd", true, 44, 30);
    });
    c.Row().Grow(1).Basis(0).Justify(tk::Justify::End).Align(tk::Align::Center).Children([&] {
      outputButton(f, "ffull-output");
      volumeControl(f, "fvol");
    });
  });
}

void Panel::speedPill(frame& f, const FileNow& file) {
  if (speedAdjustable(file)) speedControl(f, "ffull-speed", file.Rate());
}

std::pair<std::string, tk::MenuFn> Panel::fileMenu(frame& f, const FileNow& file) {
  const std::string& actions = xstrsOf(f.s.lang).trackActions;
  // The menu functions hold f by reference, so they must run while this frame object exists.
  if (file.Kind == fileLocal) return {actions, [this, &f](tk::Menu& m) { trackMenu(f, m); }};
  if (file.Kind == fileLAN) {
    return {actions, [this, &f](tk::Menu& m) { screens->lanFileMenu(*this, f, m); }};
  }
  return {Translate(f.s.lang, "Episode actions", "Действия с выпуском"),
          [this, &f, copy = file](tk::Menu& m) { episodeMenu(f, m, copy); }};
}

// Items depend on what the command object can do and on the episode's data; an entry that would
// have nothing to act on is left out.
void Panel::episodeMenu(frame& f, tk::Menu& menu, const FileNow& file) {
  const std::string& lang = f.s.lang;
  if (ask<podCommands>(cmd) && !file.ShowKey.empty()) {
    if (menu.Item(Translate(lang, "Open podcast page", "Открыть страницу подкаста"),
                  {.key = "ep:show"})) {
      // The pager goes back to its first page before the podcast page is pushed.
      pager.goTo(0, f.now);
      screens->pushShow(*this, f, file.ShowKey);
    }
  }
  if (menu.Item(Translate(lang, "Episode notes", "Описание выпуска"), {.key = "ep:notes"})) {
    pager.goTo(1, f.now);
    f.c.RequestFrame();
  }
  if (ask<speedSetter>(cmd)) {
    if (menu.Item(Translate(lang, "Playback speed", "Скорость воспроизведения") + "…",
                  {.key = "ep:speed"})) {
      // The key must be the one speedPill uses: speedWidget then finds its popover marked open
      // when it is next built, and fresh gives the slider the focus.
      speedCtl.openKey = "ffull-speed";
      speedCtl.fresh = true;
      f.c.RequestFrame();
    }
  }
  if (ask<sleepSetter>(cmd) && sleepAvailable()) {
    menu.Submenu(f.s.np.sleepTimer, [this, &f](tk::Menu& m) { sleepMenu(f, m); },
                 {.key = "ep:sleep"});
  }
  if (auto* pc = ask<podCommands>(cmd)) {
    // The separators are added inside the checks, so a missing group leaves no stray line.
    menu.Separator();
    if (menu.Item(Translate(lang, "Mark as played", "Отметить прослушанным"),
                  {.key = "ep:played"})) {
      pc->MarkEpisodePlayed(file.ID, true);
    }
    queueItems(f, menu, file.ID);
  }
  if (auto* eq = ask<equalizerOpener>(cmd)) {
    menu.Separator();
    if (menu.Item(f.s.np.equalizer, {.key = "ep:eq"})) eq->OpenEqualizer();
  }
}

// ---- the compact player ----

void Panel::fileCompact(frame& f, const std::string& key, const std::function<void()>& lead,
                        const FileNow& file) {
  tk::Ctx& c = f.c;
  bool active = file.Active();
  auto [first, second] = fileLines(f, file);
  auto [iconName, label] = filePlayIcon(f, file);
  const float right = compactRight(f, key);
  // The height of 72 is made up of the 53 px row, the 16 px seek slider and the 3 px that seekEdge
  // leaves below it. A change to one needs the others adjusted.
  c.Column(key).Width(f.w).Height(72).Shrink(0).Children([&] {
    c.Row()
        .Width(f.w)
        .Height(53)
        .Padding(framework::Insets{1, right, 0, 10})
        .Align(tk::Align::Center)
        .Children([&] {
          // lead may be an empty function, and calling an empty std::function would throw.
          if (lead) lead();
          compactLines(f, key, first, second, active);
          roundPlay(f, key + "-play", iconName, label, 36);
          // A LAN track gets a step to another track in this place, while the other kinds skip
          // forward within the file.
          if (file.Kind == fileLAN) {
            screens->lanStep(*this, f, key + "-next", 1, 38);
          } else {
            skipButton(f, key + "-fwd", true, 38, 26);
          }
        });
    seekEdge(f, key + "-seek", file);
  });
}

}  // namespace sonavel::ui
