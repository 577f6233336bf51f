// The stream player: everything that is not a file (a live station, a LAN
// server's radio channel), in full over the expanded cover with its live
// line, status chip and transport, and as the 72 px compact bar.
#include <algorithm>

#include "plugins/player/player.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using playback::State;

}  // namespace

float heroProgress(const playback::Snapshot& snap, int bufferPercent) {
  if (snap.State == State::kIdle || snap.State == State::kFailed) return 0;
  if (snap.Local && snap.Duration > base::Duration::zero()) {
    double p =
        std::chrono::duration<double>(snap.Position) / std::chrono::duration<double>(snap.Duration);
    return float(std::clamp(p, 0.0, 1.0));
  }
  if (snap.State != State::kConnecting && snap.State != State::kReconnecting) return 1;
  if (snap.Stage == playback::Stage::kBuffering) {
    return 0.3f + 0.7f * float(std::clamp(bufferPercent, 0, 100)) / 100;
  }
  return 0.15f;
}

void Panel::streamFull(frame& f) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  bool active = nowLive(f);
  auto [first, second] = streamLines(f);
  auto [artist, title] = trackParts(f.m.Playback.Title);
  const xstrs& x = xstrsOf(f.s.lang);
  c.Column("sfull").Absolute().Left(0).Right(0).Bottom(10).Padding(0, 14).Gap(8).Children([&] {
    c.Row().Align(tk::Align::End).Gap(8).Children([&] {
      c.Column().Grow(1).Basis(0).MinWidth(0).Children([&] {
        marqueeText(c, &marq.of("sfull:title"), first, active, 0,
                    {.size = 17, .lh = 22, .weight = 650, .color = p.Text})
            .Key("sfull:title")
            .Role(readableRole(first));
        if (!artist.empty() && !title.empty() && active) {
          marqueeText(c, &marq.of("sfull:artist"), artist, true, 0,
                      {.size = 12, .lh = 16, .weight = 400, .color = p.Muted})
              .Key("sfull:artist")
              .Role(tk::Role::Text);
          marqueeText(c, &marq.of("sfull:station"), f.nameOf(*f.m.Current), true, 0,
                      {.size = 12.5f, .lh = 16, .weight = 400, .color = p.Muted})
              .Key("sfull:station")
              .Role(tk::Role::Text);
        } else {
          marqueeText(c, &marq.of("sfull:sub"), second, active, 0,
                      {.size = 12.5f, .lh = 16, .weight = 400, .color = p.Muted})
              .Key("sfull:sub")
              .Role(readableRole(second));
        }
        if (f.m.Playback.Kind == playback::ContentKind::kLanChannel) {
          std::string next = screens->lanNextLine(*this, f);
          if (!next.empty()) {
            flatText(c, next, {.size = 12, .lh = 16, .weight = 400, .color = p.Muted}).MinWidth(0);
          }
        }
      });
      tk::El more = iconButton(c, "more", x.trackActions, p.Text, p, "sfull-more");
      menuOn(c, more, [this, &f](tk::Menu& m) { trackMenu(f, m); });
    });
    liveLine(f);
    streamTransport(f);
  });
}

void Panel::liveLine(frame& f) {
  tk::Ctx& c = f.c;
  float fill = heroProgress(f.m.Playback, f.info.BufferPercent);
  Color sep = f.pal.Sep, accent = f.pal.Accent;
  bool rtl = c.Rtl();
  c.Box("sfull-live")
      .Height(28 * f.k)
      .MinWidth(0)
      .Paint([fill, sep, accent, rtl](tk::Painter& p, const Rect& r) {
        Rect bar{r.x, r.y + (r.h - 4) / 2, r.w, 4};
        framework::Corners radii = framework::Corners::All(2);
        p.FillRoundRect(bar, radii, sep);
        float w = fill * r.w;
        if (w <= 0) return;
        Rect part{rtl ? r.x + r.w - w : r.x, bar.y, w, 4};
        p.FillRoundRect(part, radii, accent);
      })
      .Children([&] {
        c.Row().Absolute().Left(0).Top(0).Right(0).Bottom(0).Center().PassThrough().Children(
            [&] { statusChip(f); });
      });
}

void Panel::statusChip(frame& f) {
  tk::Ctx& c = f.c;
  const playback::Snapshot& pb = f.m.Playback;
  const status& st = f.st;
  const xstrs& x = xstrsOf(f.s.lang);
  std::string text, action;
  bool timeShift = !pb.Local && pb.State == State::kPlaying && pb.Delay >= std::chrono::seconds(3);
  if (timeShift) {
    text = "−" + plugins::player::SleepCountdown(pb.Delay) + " · " + x.goLive;
    action = x.goLive;
  } else if (pb.State == State::kFailed && sheetClosed == failureKey{pb.Gen, pb.StationID}) {
    text = st.Badge + " · " + x.details;
    action = x.details;
  } else if (st.Action == playback::Action::kRetry && pb.State == State::kReconnecting) {
    text = st.Badge;
    action = st.ActionLabel;
  } else {
    text = st.Badge;
  }
  if (text.empty()) return;
  tk::El chip = action.empty() ? c.Row("sfull-chip") : c.Button("sfull-chip").AsRow();
  // The status itself ("LIVE", "Connecting…") is read as a text of the player.
  if (action.empty()) chip.Role(tk::Role::Text);
  chip.Label(text).Description(text);
  chip.Gap(5)
      .Align(tk::Align::Center)
      .Padding(3, 10)
      .Radius(11)
      .Background(f.pal.PanelSolid)
      .PassThrough();
  if (!action.empty() && chip.Clicked()) {
    runAction(f, action);
    c.RequestFrame();
  }
  chip.Children([&] {
    if (st.Live && !timeShift) c.Box().Size(7, 7).Radius(3.5f).Shrink(0).Background(f.pal.Live);
    flatText(
        c, text,
        {.size = 11, .lh = 15, .weight = 600, .ls = 0.44f, .color = f.pal.Text, .natural = true});
  });
}

void Panel::streamTransport(frame& f) {
  tk::Ctx& c = f.c;
  auto [iconName, label] = streamPlayIcon(f);
  c.Row("sfull-transport").Ltr().Align(tk::Align::Center).Children([&] {
    c.Row().Grow(1).Basis(0).Justify(tk::Justify::Start).Align(tk::Align::Center).Children([&] {
      sleepButton(f);
    });
    c.Row().Shrink(0).Gap(16).Align(tk::Align::Center).Children([&] {
      stepButton(f, "sfull-prev", -1, 36, f.pal.Text);
      roundPlay(f, "sfull-play", iconName, label, 52);
      stepButton(f, "sfull-next", 1, 36, f.pal.Text);
    });
    c.Row().Grow(1).Basis(0).Justify(tk::Justify::End).Align(tk::Align::Center).Children([&] {
      screens->lanSideButton(*this, f, "lanside-stream");
      outputButton(f, "sfull-output");
      starButton(f, "sfull-star", 36);
    });
  });
}

void Panel::streamCompact(frame& f, const std::string& key, const std::function<void()>& lead) {
  tk::Ctx& c = f.c;
  bool active = nowLive(f);
  auto [first, second] = streamLines(f);
  auto [iconName, label] = streamPlayIcon(f);
  const float right = compactRight(f, key);
  c.Row(key)
      .Width(f.w)
      .Height(72)
      .Padding(framework::Insets{0, right, 0, 10})
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        if (lead) lead();
        compactLines(f, key, first, second, active);
        roundPlay(f, key + "-play", iconName, label, 36);
        stepButton(f, key + "-next", 1, 30, f.pal.Text);
      });
}

}  // namespace sonavel::ui
