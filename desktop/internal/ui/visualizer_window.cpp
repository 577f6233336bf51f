/*
 * Builds the visualizer window from one model snapshot per build and sends the user's actions back
 * as commands, without writing to the model. View handles shortcuts and announcements first, then
 * settles the guard and the still, and last lays out the canvas, a card if the phase has one, and
 * either the control bar or its hidden form. The canvas is painted with a copy of the same
 * snapshot, through the guard and the still that View left in place. The time of the last input,
 * renewed by keys, the pointer and visible focus, decides when the full-screen controls hide.
 */
#include "ui/visualizer_window.h"

#include <algorithm>
#include <chrono>

#include "ui/flat_text.h"
#include "ui/palette.h"
#include "ui/texts.h"
#include "ui/visualizer/paint_canvas.h"

namespace sonavel::ui {

namespace {

using namespace std::chrono_literals;
using framework::Rect;

// F11 has no character: the toolkit's scancode key.
constexpr int32_t kF11 = tk::key::kScancodeBit | 68;

const Color kBlack = Color::Rgba(0, 0, 0, 255);
const Color kWhite = Color::Rgba(255, 255, 255, 255);
const Color kVeil = Color::Rgba(0, 0, 0, 184);

// One text in English and Russian. Names in braces, such as {id}, are placeholders that fill
// replaces by name, so both languages must use the same ones.
struct pair {
  std::string_view en, ru;
};

constexpr pair tTitle{"Visualizer", "Визуализатор"};
constexpr pair tFrom{"From {id}", "Из {id}"};
constexpr pair tFromStyle{"From {id} · {style}", "Из {id} · {style}"};
constexpr pair tCanvas{"Visualization from {id}", "Визуализация из {id}"};
constexpr pair tCanvasStyle{"Visualization from {id}: {style}", "Визуализация из {id}: {style}"};
constexpr pair tCanvasDesc{"Colored shapes that move with the sound. Decoration only.",
                           "Цветные фигуры, которые движутся под звук. Только украшение."};
constexpr pair tWarning{"Visualizations can show fast changes of light and color.",
                        "Визуализации могут показывать быстрые смены света и цвета."};
constexpr pair tContinue{"Continue", "Продолжить"};
constexpr pair tStopped{"This visualizer is too slow or broken and was stopped.",
                        "Этот визуализатор слишком медленный или неисправен и был остановлен."};
constexpr pair tTryAgain{"Try again", "Попробовать снова"};
constexpr pair tOff{
    "This visualizer stopped three times and is off. Turn it on again in Settings > Plugins.",
    "Этот визуализатор останавливался три раза и выключен. Включите его снова в Настройки > "
    "Плагины."};
constexpr pair tNone{
    "No visualizer is on. Add or turn on a visualizer plugin in Settings > Plugins.",
    "Визуализатор не включён. Добавьте или включите плагин визуализации в Настройки > Плагины."};
constexpr pair tFull{"Full Screen", "Во весь экран"};
constexpr pair tExitFull{"Exit Full Screen", "Выйти из полноэкранного режима"};
constexpr pair tPause{"Pause", "Пауза"};
constexpr pair tResume{"Resume", "Продолжить"};
constexpr pair tClose{"Close", "Закрыть"};
constexpr pair tPicker{"Visualizer: {id}", "Визуализатор: {id}"};
constexpr pair tPickerStyle{"Visualizer style: {id} · {style}",
                            "Стиль визуализатора: {id} · {style}"};
constexpr pair tPlay{"Play animation", "Воспроизвести анимацию"};
constexpr pair tReduced{"Animation is off because the system reduces motion.",
                        "Анимация выключена, потому что система уменьшает движение."};
constexpr pair tShowControls{"Show controls", "Показать элементы управления"};
constexpr pair tPaused{"Paused", "Пауза"};
constexpr pair tResumed{"Resumed", "Воспроизведение продолжено"};
constexpr pair tPausePlayback{"Pause playback", "Приостановить воспроизведение"};
constexpr pair tResumePlayback{"Resume playback", "Продолжить воспроизведение"};
constexpr pair tTrying{"Trying again", "Повторная попытка"};
constexpr pair tRunsAgain{"The visualizer runs again.", "Визуализатор снова работает."};
constexpr pair tPackageID{"Package ID: {id}", "ID пакета: {id}"};

std::string T(std::string_view lang, const pair& p) { return Translate(lang, p.en, p.ru); }

// View, controls and paint share this test, so the still, the Play button and the repaint rate
// agree on whether motion is reduced.
bool reducedStill(const VisualizerModel& m) { return m.ReducedMotion && !m.PlayAnimation; }

}  // namespace

std::string VisualizerTitle(std::string_view lang) { return T(lang, tTitle); }

std::string visCaption(const VisualizerModel& m, std::string_view lang) {
  if (!m.Provider.empty()) return fill(T(lang, tFromStyle), {"id", m.Package, "style", m.Provider});
  return fill(T(lang, tFrom), {"id", m.Package});
}

std::string visCanvasText(const VisualizerModel& m, std::string_view lang) {
  if (!m.Provider.empty())
    return fill(T(lang, tCanvasStyle), {"id", m.Package, "style", m.Provider});
  return fill(T(lang, tCanvas), {"id", m.Package});
}

// Names the style only when the package has a provider and the current choice was found in the
// list. Otherwise {id} takes the label, not the package: "Visualizer: Blobs".
std::string visPickerName(const VisualizerModel& m, std::string_view label, std::string_view lang) {
  if (!m.Provider.empty() && !label.empty())
    return fill(T(lang, tPickerStyle), {"id", m.Package, "style", m.Provider});
  return fill(T(lang, tPicker), {"id", label});
}

void Visualizer::View(tk::Ctx& c) {
  // Taken once, so shortcuts, cards, controls and the canvas of one build agree even if the host
  // changes its state meanwhile.
  VisualizerModel m = model_();
  lang_ = c.Language();
  const Time now = c.Now();
  const Palette pal = BasePalette(c.Theme().dark);
  const float s = textScale(c);
  const bool running = m.Phase == kVisRunning;

  c.Root().Background(kBlack).TextColor(kWhite).FontSize(13 * s).Label(T(lang_, tTitle));

  // Shortcuts. Escape outside full screen does nothing but still counts
  // as the user's activity.
  bool fired = false;
  // Both shortcuts only send a command; m.FullScreen keeps its value for the rest of this build
  // and changes when the host serves a new model.
  if (c.KeyPressed(tk::key::Escape)) {
    fired = true;
    if (m.FullScreen) cmd_.ExitFullScreen();
  }
  if (c.KeyPressed(kF11)) {
    fired = true;
    cmd_.ToggleFullScreen();
  }

  // Activity keeps the full-screen controls on show.
  if (fired || focusHeld_ || (m.FullScreen && !wasFull_) || !started_) lastInput_ = now;
  const bool first = !started_;
  started_ = true;
  wasFull_ = m.FullScreen;
  // Cleared here so that the buttons laid out below must claim it again; controls that have lost
  // focus can then hide.
  focusHeld_ = false;

  // lastPhase_ starts at -1, which is no phase, so the first build announces its phase too. A
  // window without a visualizer shows its card but announces nothing.
  if (m.Phase != lastPhase_) {
    if (m.Phase == kVisWarning) c.Announce(T(lang_, tWarning));
    if (m.Phase == kVisStopped) c.Announce(T(lang_, tStopped));
    if (m.Phase == kVisOff) c.Announce(T(lang_, tOff));
    lastPhase_ = m.Phase;
  }
  // havePause_ keeps the first build silent when the window opens on an already paused visualizer.
  // lastPause_ follows the model in every phase, so a change made while nothing runs is not
  // announced late.
  if (running && havePause_ && m.Paused != lastPause_)
    c.Announce(T(lang_, m.Paused ? tPaused : tResumed));
  lastPause_ = m.Paused;
  havePause_ = true;

  // A retry that leaves the plugin stopped is told again after 1.5 s.
  if (retryAt_ != Time{}) {
    if (running) {
      c.Announce(T(lang_, tRunsAgain));
      retryAt_ = {};
    } else if (m.Phase == kVisStopped) {
      if (now - retryAt_ < 1500ms) {
        c.RequestFrameAt(retryAt_ + 1500ms);
      } else {
        c.Announce(T(lang_, tStopped));
        retryAt_ = {};
      }
    } else {
      retryAt_ = {};
    }
  }

  // A guard belongs to one running package: a new plugin starts with a
  // clean flash history.
  if (!running || m.Package != guardPkg_) {
    guard_.reset();
    guardPkg_ = m.Package;
  }

  if (running && reducedStill(m)) {
    if (!still_) still_.emplace();
    // Compared by pointer: a rebuild with the same list must not offer it again, or the fade would
    // restart at every build.
    if (m.Draw && m.Draw != offered_) {
      still_->Offer(now, m.Draw);
      offered_ = m.Draw;
      // paint uses this to know when the fade is over, so it must be the same time that Offer was
      // given.
      offeredAt_ = now;
    }
    // A true answer starts the next 2 s wait, so each one must lead to a request.
    if (still_->Due(now)) cmd_.RequestStill();
    // Outside a fade no repaint is pending, so without this timer no build would come to ask for
    // the next still.
    c.RequestFrameAfter(2s);
  } else {
    // A later return to reduced motion gets a new Still, whose first Due is true, so it asks at
    // once.
    still_.reset();
  }

  c.Box("viswin").Grow(1).Children([&] {
    // The canvas comes first and fills the window; cards and controls are laid over it. Its paint
    // callback holds the model by value because m is a local of View.
    tk::El canvas =
        c.Box("viscanvas")
            .Absolute()
            .Left(0)
            .Top(0)
            .Right(0)
            .Bottom(0)
            .Role(tk::Role::Image)
            .Label(visCanvasText(m, lang_))
            .Description(T(lang_, tCanvasDesc))
            .Paint([this, m](tk::Painter& p, const Rect& r) { paint(p, r.x, r.y, r.w, r.h, m); });
    if (canvas.DoubleClicked()) cmd_.ToggleFullScreen();
    bool clicked = canvas.Clicked();
    if (auto ptr = canvas.PointerPos()) {
      // A resting pointer reports its position in every build, so only a changed position or a
      // click counts as input. Otherwise a pointer left on the canvas would keep the controls on
      // show for good.
      bool moved = !hasPtr_ || ptr->x != px_ || ptr->y != py_;
      if ((clicked || moved) && !first) lastInput_ = now;
      px_ = ptr->x, py_ = ptr->y, hasPtr_ = true;
    } else if (clicked && !first) {
      lastInput_ = now;
    }

    switch (m.Phase) {
      case kVisWarning:
        card(c, T(lang_, tWarning), T(lang_, tContinue), "viscontinue", s, pal.Dark,
             [&] { cmd_.Continue(); });
        break;
      case kVisStopped:
        // The retry check ran earlier in this build, so it first sees this retryAt_ in the next
        // one. The 1.5 s count from the click.
        card(c, T(lang_, tStopped), T(lang_, tTryAgain), "vistryagain", s, pal.Dark, [&] {
          cmd_.TryAgain();
          retryAt_ = now;
          c.Announce(T(lang_, tTrying));
        });
        break;
      case kVisOff:
        card(c, T(lang_, tOff), {}, {}, s, pal.Dark, {});
        break;
      case kVisNone:
        card(c, T(lang_, tNone), {}, {}, s, pal.Dark, {});
        break;
      default:
        break;
    }

    // Judged after the pointer was read, so a move brings the controls back in the same build. At
    // 2999 ms after the last input they are still shown, at 3000 ms they are gone.
    const bool hidden = running && m.FullScreen && now - lastInput_ >= 3s;
    // Asks for the build that hides the controls; a paused canvas requests no repaints that could
    // bring it about.
    if (running && m.FullScreen && !hidden) c.RequestFrameAt(lastInput_ + 3s);
    if (hidden) {
      std::string reveal = T(lang_, tShowControls);
      // One pixel in size, but still reachable with Tab and by screen readers, which could
      // otherwise find no controls here.
      tk::El b = c.Button("visreveal")
                     .Absolute()
                     .Left(0)
                     .Top(0)
                     .Size(1, 1)
                     .Label(reveal)
                     .Description(reveal);
      // hidden is already decided for this build, so the bar returns in the next one. There
      // focusHeld_ renews the last input once more.
      if (b.Focused()) {
        lastInput_ = now;
        focusHeld_ = true;
      }
      // Shown only while the bar is hidden; with the bar on show, its Resume button already tells
      // that playback is paused.
      if (m.Paused) {
        c.Box("visbadge")
            .Absolute()
            .Right(12)
            .Top(10)
            .Padding(3 * s, 8)
            .Radius(6)
            .Background(kVeil)
            .Children([&] { c.Text(T(lang_, tPaused)).FontSize(12 * s).TextColor(kWhite); });
      }
    } else {
      controls(c, m, s, now);
    }
  });
}

void Visualizer::controls(tk::Ctx& c, const VisualizerModel& m, float s, Time now) {
  (void)now;
  const bool running = m.Phase == kVisRunning;
  c.Column("viscontrols")
      .Absolute()
      .Left(0)
      .Right(0)
      .Top(0)
      .Padding(8 * s, 12)
      .Gap(6)
      .Background(kVeil)
      .Children([&] {
        c.Row("visbar").Gap(8).Align(tk::Align::Center).Children([&] {
          c.Text(visCaption(m, lang_))
              .Key("viscaption")
              .FontFamily("monospace")
              .Ltr()
              .FontSize(12 * s)
              .TextColor(kWhite)
              .Grow(1)
              .Shrink(1)
              .MinWidth(0)
              .Lines(1)
              .Ellipsis(true)
              .Description(fill(T(lang_, tPackageID), {"id", m.Package}));

          if (m.Choices.size() > 1) {
            std::vector<std::string> labels;
            // Stays -1 when no choice matches the model's package and provider; the picker then
            // has no selection and an empty current label.
            int sel = -1;
            for (size_t i = 0; i < m.Choices.size(); ++i) {
              const VisualizerChoice& ch = m.Choices[i];
              labels.push_back(ch.Label);
              if (sel < 0 && ch.Package == m.Package && ch.Provider == m.Provider) sel = int(i);
            }
            // Copied before the Select runs, because the Select writes a newly picked index into
            // sel.
            std::string current = sel >= 0 ? labels[size_t(sel)] : std::string();
            // The bar is black in either theme: the picker takes the dark one.
            static const tk::Theme dark = tk::Theme::Dark();
            bool changed = false;
            c.WithTheme(dark, [&] {
              tk::El p = c.Select("vispicker", sel, labels);
              p.Label(visPickerName(m, current, lang_));
              changed = p.Changed();
            });
            if (changed && sel >= 0) {
              // With "Warm" current at index 0, picking "Bars" at index 2 sets sel to 2, and the
              // label leads back to the choice. Picking the current entry again sends no command.
              const std::string& picked = labels[size_t(sel)];
              for (const VisualizerChoice& ch : m.Choices) {
                if (ch.Label != picked) continue;
                if (ch.Package != m.Package || ch.Provider != m.Provider)
                  cmd_.Choose(ch.Package, ch.Provider);
                break;
              }
            }
          }

          bool clicked = false;
          if (running && reducedStill(m)) {
            ctlButton(c, "visplay", T(lang_, tPlay), {}, s, false, clicked);
            if (clicked) {
              cmd_.PlayAnimation();
              // The Play button disappears once the animation plays, which would leave the
              // keyboard focus nowhere. The flag is read by the Pause button just below, so focus
              // moves there in this same build.
              focusPlay_ = true;
            }
          }
          if (running) {
            ctlButton(c, "vispause", T(lang_, m.Paused ? tResume : tPause),
                      T(lang_, m.Paused ? tResumePlayback : tPausePlayback), s, focusPlay_,
                      clicked);
            // Cleared after one use, or Pause would take the focus back in every build.
            focusPlay_ = false;
            // Asks for the opposite of the snapshot; the button's text changes only when the model
            // does.
            if (clicked) cmd_.SetPaused(!m.Paused);
          }
          ctlButton(c, "visfull", T(lang_, m.FullScreen ? tExitFull : tFull), {}, s, false,
                    clicked);
          if (clicked) cmd_.ToggleFullScreen();
          ctlButton(c, "visclose", T(lang_, tClose), {}, s, false, clicked);
          if (clicked) cmd_.Close();
        });
        if (running && reducedStill(m)) {
          // Platform is always the Linux family here.
          c.Text(T(lang_, tReduced))
              .Key("visreduced")
              .FontSize(12 * s)
              .TextColor(Color::Rgba(255, 255, 255, 204))
              .Lines(0);
        }
      });
}

// Sets clicked on every call, so callers can reuse one variable but must read it before the next
// button. An empty name makes the visible text the accessible label as well.
tk::El Visualizer::ctlButton(tk::Ctx& c, std::string_view key, std::string_view text,
                             std::string_view name, float s, bool focus, bool& clicked) {
  tk::El b = c.Button(key)
                 .Label(name.empty() ? text : name)
                 .Description(text)
                 .Padding(4 * s, 10)
                 .Radius(6)
                 .Background(Color::Rgba(255, 255, 255, 36));
  if (focus) b.Focus();
  clicked = b.Clicked();
  bool ring = b.FocusVisible();
  // Makes the next View renew the last input, so the bar does not hide under a keyboard user.
  if (ring) focusHeld_ = true;
  b.Children([&] { c.Text(text).FontSize(13 * s).TextColor(kWhite).Underline(ring); });
  return b;
}

void Visualizer::card(tk::Ctx& c, std::string_view message, std::string_view button,
                      std::string_view key, float s, bool dark,
                      const std::function<void()>& action) {
  // Cards follow the theme, unlike the bar, which keeps white text on a dark veil.
  const Palette pal = BasePalette(dark);
  c.Column("viscard")
      .Absolute()
      .Left(40)
      .Right(40)
      .Top(120 * s)
      .Padding(18 * s, 20)
      .Gap(14)
      .Align(tk::Align::Center)
      .Radius(12)
      .Background(pal.PanelSolid)
      .Children([&] {
        c.Text(message)
            .Key("viscardtext")
            .FontSize(15 * s)
            .TextColor(pal.Text)
            .TextAlign(framework::text::Align::Center)
            .Lines(0)
            .AlignSelf(tk::Align::Stretch);
        // An empty button text makes a card that only informs, as for the off and none phases.
        if (button.empty()) return;
        // No last bounds means that the button was not there before. Focus is taken only then;
        // taking it in each build would pull it away from wherever the user has moved it.
        bool fresh = !c.LastBounds(key).has_value();
        tk::El b =
            c.Button(key).Label(button).Description(button).Padding(6 * s, 16).Radius(8).Background(
                pal.Accent);
        if (fresh) b.Focus();
        bool ring = b.FocusVisible();
        b.Children([&] {
          c.Text(button)
              .FontSize(14 * s)
              .TextColor(pal.AccentText)
              .TextAlign(framework::text::Align::Center)
              .Underline(ring);
        });
        // The action runs during the build, so it can use View's locals by reference.
        if (b.Clicked() && action) action();
      });
}

void Visualizer::paint(tk::Painter& p, float x, float y, float w, float h,
                       const VisualizerModel& m) {
  // Fractions are cut off: 640.7 × 480.2 is reported as 640 × 480. An empty canvas is not
  // reported, and the same whole size is sent only once.
  const int W = int(w), H = int(h);
  if (W > 0 && H > 0 && (W != w_ || H != h_)) {
    w_ = W, h_ = H;
    cmd_.CanvasSize(W, H);
  }
  // The size was reported above this return, so the host learns it even before there is a frame to
  // draw.
  if (m.Phase != kVisRunning || !m.Draw) {
    p.FillRect({x, y, w, h}, kBlack);
    return;
  }
  const Time now = p.Now();
  // View drops the guard when the visualizer stops or the package changes; the first paint after
  // that makes a new one here.
  if (!guard_) guard_.emplace();
  std::vector<visualizer::Layer> frame{{1, m.Draw}};
  bool fading = false;
  const bool still = reducedStill(m) && still_;
  if (still) {
    frame = still_->Frame(now).Layers;
    // This second must match kStillFade: shorter, and repaints would stop in mid-fade; longer, and
    // they would go on for nothing.
    fading = now - offeredAt_ < 1s;
  }
  // Stills pass through the guard too, so a cross-fade is held to the same limits as the
  // animation.
  visualizer::Scene sc = guard_->Step(now, frame, W, H);
  visualizer::PaintCanvas vc(p);
  visualizer::Paint(vc, {x, y, w, h}, sc.Background, sc.Items);
  ++painted_;
  // The current frame is painted before this return, so a paused window still redraws properly
  // when exposed or resized; it just asks for no further frames.
  if (m.Paused) return;
  // Rate 40 repaints every 25 ms, and rate 0 falls back to 20 frames per second, every 50 ms. In
  // reduced motion each paint within the fade asks for another, until one lands at or past its end
  // and shows the new still alone.
  if (!reducedStill(m))
    p.KeepAnimating(m.Rate > 0 ? m.Rate : 20);
  else if (fading)
    p.KeepAnimating(30);
}

}  // namespace sonavel::ui
