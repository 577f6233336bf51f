// The hero's top line: dark translucent pills over the picture's top edge.
// On the left the status pill (a status change for three seconds, then the
// action the user can take; red while the station fails or reconnects) with
// the live dot and the sleep pill; in the middle the chip of the music store
// the cover comes from; on the right the share button. The expanded hero
// shows a small corner picture in place of the pills.
#include <algorithm>

#include "plugins/player/player.h"
#include "ui/flat_text.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using playback::State;

float pillTextWidth(std::string_view s, float k) { return shapeTextK(s, 600, 11, 0, k)->width; }

}  // namespace

tk::Duration heroStatusNotice::remaining(const std::string& b, const std::string& st, uint64_t g,
                                         tk::Time now) {
  if (!seen || b != badge || st != station || g != gen) {
    badge = b;
    station = st;
    gen = g;
    since = now;
    seen = true;
  }
  tk::Duration left = std::chrono::seconds(3) - (now - since);
  return std::max(left, tk::Duration::zero());
}

std::optional<Bitmap> Panel::cornerBitmap(frame& f) {
  if (f.m.Playback.Kind == playback::ContentKind::kEpisode) {
    if (!File || !PodArt) return std::nullopt;
    std::optional<FileNow> file = File();
    if (!file || file->ArtURL.empty() || file->EpisodeArt.empty() ||
        file->ArtURL == file->EpisodeArt) {
      return std::nullopt;
    }
    return decodeCached(podArtCache(), file->ArtURL, PodArt);
  }
  if (f.cover && f.logo) return f.logo;
  return std::nullopt;
}

void Panel::heroPill(frame& f, std::string_view key, float x, float width, const std::string& text,
                     const std::string& action, bool dot, bool alert) {
  tk::Ctx& c = f.c;
  float k = f.k;
  float h = std::max(24 * k, 28.0f);
  tk::El pill = action.empty() ? c.Box(key) : c.Button(key);
  if (!action.empty()) {
    pill.Label(action).Description(action);
  } else {
    // The status itself ("LIVE", "Connecting…") is read as the hero's text.
    pill.Role(alert ? tk::Role::Alert : tk::Role::Text).Label(text);
  }
  pill.Absolute().Left(x).Top(12 - (h - 24 * k) / 2).Size(width, h).Clip();
  bool hovered = !action.empty() && pill.Hovered();
  Color bg = alert ? Color::Rgba(0xC4, 0x26, 0x2E, 0xE6)
                   : withAlpha(Color::Rgba(0, 0, 0, 255), hovered ? 0.72f : 0.56f);
  if (!action.empty() && pill.Clicked()) {
    if (key == "applechip") {
      openLink(f.img.StoreURL);
    } else {
      runAction(f, action);
    }
    c.RequestFrame();
  }
  pill.Children([&] {
    c.Row()
        .Width(width)
        .Height(24 * k)
        .Margin(framework::Insets{(h - 24 * k) / 2, 0, 0, 0})
        .Radius(12)
        .Padding(0, 9)
        .Gap(4)
        .Align(tk::Align::Center)
        .Background(bg)
        .Children([&] {
          if (dot) c.Box().Size(7, 7).Radius(3.5f).Shrink(0).Background(f.pal.Live);
          flatText(c, text,
                   {.size = 11, .lh = 24, .weight = 600, .color = Color::Rgba(255, 255, 255, 255)})
              .Grow(1)
              .MinWidth(0);
        });
  });
}

void Panel::heroTop(frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k, w = f.w;
  const playback::Snapshot& pb = f.m.Playback;
  const status& st = f.st;
  const xstrs& x = xstrsOf(f.s.lang);
  bool share = shareShown(f);
  // The panel's close button sits over the hero's top right corner (6 from
  // the top and the right) and over everything else: with it, the line's
  // right end moves in by the button's width, so that the share button
  // stands beside it, 6 px apart, rather than underneath where no click
  // could reach it, and the pills stop short of both.
  float closeW = OnClose ? 28 * textScale(c) : 0;
  float room = w - 24 - closeW - (share ? 8 + 28 * k : 0);

  std::string chip;
  float chipW = 0, chipX = 0;
  if (f.cover && f.img.Badge && secureURL(f.img.StoreURL)) {
    chip = f.s.np.appleMusic + " ↗";
    chipW = std::min(18 + pillTextWidth(chip, k), w - 24);
    chipX = (w - chipW) / 2;
    // Centred, unless the share button, moved in beside the close button,
    // would cover its end: then it keeps 8 px from the share button.
    if (closeW > 0 && share) {
      chipX = std::max(12.0f, std::min(chipX, w - 20 - closeW - 28 * k - chipW));
    }
    room = std::min(room, chipX - 20);
  }
  room = std::max(room, 0.0f);

  std::string action;
  if (pb.State == State::kFailed && sheetClosed == failureKey{pb.Gen, pb.StationID}) {
    action = x.details;
  } else if ((st.Action == playback::Action::kRetry && pb.State == State::kReconnecting) ||
             (st.Action == playback::Action::kGoLive && pb.State == State::kPlaying)) {
    action = st.ActionLabel;
  }
  bool behind = !pb.Local && pb.State == State::kPlaying && pb.Delay >= std::chrono::seconds(3);
  if (behind) action = x.goLive;
  bool liveDot = !behind && st.Live;

  tk::Duration r = heroNotice.remaining(st.Badge, pb.StationID, pb.Gen, f.now);
  std::string text;
  if (r > tk::Duration::zero()) {
    text = st.Badge;
    c.RequestFrameAfter(r);
  } else {
    text = action;
  }
  bool alert = false;
  if (behind) {
    text = "−" + plugins::player::SleepCountdown(pb.Delay) + " · " + x.goLive + " ⏭";
    action = x.goLive;
  } else if (pb.State == State::kReconnecting && st.Action == playback::Action::kRetry &&
             !st.ActionLabel.empty()) {
    text = st.Badge + " · " + st.ActionLabel;
    action = st.ActionLabel;
    alert = true;
  } else if (pb.State == State::kFailed && !st.Short.empty()) {
    text = "⚠ " + st.Short + " · " + x.details;
    action = x.details;
    alert = true;
  }
  if (!f.m.Current && pb.State == State::kIdle) text.clear();

  bool expanded = f.heroBand > 0;
  c.Box("htop")
      .Absolute()
      .Left(0)
      .Top(0)
      .Size(w, f.heroX + heroBase(k))
      .PassThrough()
      .Children([&] {
        if (expanded) {
          room = 0;
          if (std::optional<Bitmap> bm = cornerBitmap(f)) {
            c.Image(*bm)
                .Key("hcorner")
                .Absolute()
                .Left(12)
                .Top(12)
                .Size(36 * k, 36 * k)
                .Radius(8)
                .Fit(paint::Fit::Cover)
                .Border(1, Color::Rgba(255, 255, 255, 128))
                .PassThrough();
          }
        }
        float d = 0;
        if (!text.empty() && room > 18) {
          float width = std::min(pillTextWidth(text, k) + 18 + (liveDot ? 11 : 0), room);
          heroPill(f, "badge", 12, width, text, action, liveDot, alert);
          d = 8 + width;
        } else if (liveDot && !expanded) {
          c.Box("live-dot")
              .Absolute()
              .Left(21)
              .Top(12 + (24 * k - 9) / 2)
              .Size(9, 9)
              .Radius(4.5f)
              .Background(f.pal.Live)
              .Role(tk::Role::Text)
              .Label(f.s.live)
              .Description(f.s.live);
          d = 26;
        }
        if (!st.Sleep.empty() && room - d > 28) {
          float width = std::min(room - d, pillTextWidth(st.Sleep, k) + 18);
          heroPill(f, "sleep", 12 + d, width, st.Sleep, "", false, false);
        }
        if (!chip.empty()) {
          heroPill(f, "applechip", chipX, chipW, chip, f.s.np.appleMusic, false, false);
        }
        if (share) {
          Palette ink = f.pal;
          ink.Text = Color::Rgba(255, 255, 255, 255);
          ink.Hover = withAlpha(Color::Rgba(0, 0, 0, 255), 0.55f);
          tk::El b = stationShareButton(f, f.nameOf(*f.m.Current), "hshare", ink.Text, ink);
          b.Absolute().Top(12).Right(12 + closeW);
          if (!b.Hovered()) b.Background(withAlpha(Color::Rgba(0, 0, 0, 255), 0.38f));
        }
      });
}

}  // namespace sonavel::ui
