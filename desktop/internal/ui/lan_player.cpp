// The LAN player's controls and the side page of a LAN track or channel.
#include <cmath>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/lan_library.h"

namespace sonavel::ui {

using framework::Insets;
using playback::ContentKind;
using playback::State;

namespace {

// The colour with its alpha × 0.45, rounded half up.
Color dim(Color c) {
  // The colour channels stay as they are. An alpha of 255 gives 114.75, which becomes 115; 128
  // gives 57.6, which becomes 58.
  c.a = uint8_t(std::floor(std::clamp(c.a / 255.0 * 0.45, 0.0, 1.0) * 255 + 0.5));
  return c;
}

}  // namespace

// Draws the star for the LAN track or channel now playing. It returns false and draws nothing for
// other content, and true otherwise, even when the button is disabled.
bool lanScreens::lanStarButton(Panel& p, frame& f, std::string_view key, float size) {
  const playback::Snapshot& pb = f.m.Playback;
  std::string kind, id;
  if (pb.Kind == ContentKind::kLanTrack) {
    kind = "track";
    id = pb.Track.ID;
  } else if (pb.Kind == ContentKind::kLanChannel) {
    kind = "channel";
    id = pb.Channel.ID;
  } else {
    return false;
  }
  tk::Ctx& c = f.c;
  // The state shown and the toggle below use the same kind and ID, so the star acts on the item it
  // describes.
  bool starred = lanStarred(p, kind, id);
  std::string text(starred ? i18n{"Remove from favorites", "Убрать из избранного"}.in(f.s)
                           : i18n{"Add to favorites", "Добавить в избранное"}.in(f.s));
  auto* b = ask<app::LANBrowser>(p.cmd);
  tk::El btn = c.Button(key).Size(size * f.k, size * f.k).Radius(7).Center().Shrink(0);
  btn.Label(text).Description(text).Disabled(!b);
  if (btn.Hovered()) btn.Background(f.pal.Hover);
  btn.Children([&] {
    c.Icon(icon(starred ? "starf" : "star", 1.8f), 20)
        .TextColor(starred ? f.pal.Accent : f.pal.Text);
  });
  // b is tested again because the button is drawn, though disabled, without a LAN browser.
  if (btn.Clicked() && b) b->LANToggleStar(kind, id);
  return true;
}

// Draws a previous or next button. Any direction below 1 means previous, so lanTransport passes 0
// for previous and 1 for next.
void lanScreens::lanStep(Panel& p, frame& f, std::string_view key, int direction, float size) {
  tk::Ctx& c = f.c;
  bool prev = direction < 1;
  std::string text(prev ? i18n{"Previous track", "Предыдущий трек"}.in(f.s)
                        : i18n{"Next track", "Следующий трек"}.in(f.s));
  auto* sc = ask<lanStepCmds>(p.cmd);
  tk::El btn = c.Button(key).Size(size * f.k, size * f.k).Radius(7).Center().Shrink(0);
  btn.Label(text).Description(text).Disabled(!sc);
  if (btn.Hovered()) btn.Background(f.pal.Hover);
  btn.Children([&] { c.Icon(icon(prev ? "prev" : "next", 1.8f), 14 * f.k).TextColor(f.pal.Text); });
  if (btn.Clicked() && sc) {
    if (prev) {
      sc->LANPrevious();
    } else {
      sc->LANNext();
    }
  }
}

void lanScreens::lanSideButton(Panel& p, frame& f, std::string_view key) {
  ContentKind k = f.m.Playback.Kind;
  // The button appears for LAN content while heroExp is on. It leads to the side page, pager page
  // 1.
  if ((k != ContentKind::kLanTrack && k != ContentKind::kLanChannel) || !p.heroExp.on) return;
  p.ghostIcon(
      f, key, "queue", i18n{"Next and Up next", "Дальше и следующие"}.in(f.s),
      [&p, &f] {
        p.pager.goTo(1, f.now);
        f.c.RequestFrame();
      },
      36, 20, f.pal.Text);
}

// Lays out the large player's controls in three parts: star, transport buttons, then side page,
// output and volume.
void lanScreens::lanTransport(Panel& p, frame& f, const std::string& iconName,
                              const std::string& label, const FileNow&) {
  tk::Ctx& c = f.c;
  c.Row("ffull-transport").Align(tk::Align::Center).Ltr().Children([&] {
    // The two outer parts grow equally from a zero basis, so the play button stays centred however
    // many buttons either side holds. Without the zero basis, the wider right side would push it
    // to the left.
    c.Row().Grow(1).Basis(0).Justify(tk::Justify::Start).Children([&] {
      lanStarButton(p, f, "lanstar-full", 36);
    });
    c.Row().Shrink(0).Gap(16).Align(tk::Align::Center).Children([&] {
      lanStep(p, f, "lanprev-full", 0, 36);
      p.roundPlay(f, "ffull-play", iconName, label, 52);
      lanStep(p, f, "lannext-full", 1, 36);
    });
    c.Row().Grow(1).Basis(0).Justify(tk::Justify::End).Align(tk::Align::Center).Children([&] {
      lanSideButton(p, f, "lanside-full");
      p.outputButton(f, "ffull-output");
      p.volumeControl(f, "fvol");
    });
  });
}

// Starts or stops the current LAN channel. It returns false when the content is no channel or the
// command is missing, so the caller knows that nothing was done.
bool lanScreens::lanChannelToggle(Panel& p, const app::Model& m) {
  const playback::Snapshot& pb = m.Playback;
  auto* cc = ask<lanChannelCmds>(p.cmd);
  if (pb.Kind != ContentKind::kLanChannel || !cc) return false;
  // Connecting, reconnecting and buffering count as running, so a press during a slow start stops
  // the channel. In any other state, such as failed or paused, a press starts the same channel
  // again.
  if (pb.State == State::kConnecting || pb.State == State::kPlaying ||
      pb.State == State::kReconnecting || pb.State == State::kBuffering) {
    cc->StopLANChannel();
  } else {
    cc->PlayLANChannel({pb.Channel.ID, pb.Channel.Name, pb.Channel.Mode});
  }
  return true;
}

void lanScreens::lanChannelMenu(Panel& p, frame& f, tk::Menu& menu) {
  const playback::Snapshot& pb = f.m.Playback;
  // A channel may not report a title; then there is nothing to copy, and the menu holds just the
  // entries shared with LAN files.
  if (!pb.Title.empty()) {
    if (menu.Item(f.s.copyTrack, {.key = "tm:copy", .accel = {'c', tk::kModPrimary}})) {
      f.c.Host().SetClipboard(pb.Title);
      p.copiedToast(f);
    }
    menu.Separator();
  }
  lanFileMenu(p, f, menu);
}

void lanScreens::lanFileMenu(Panel& p, frame& f, tk::Menu& menu) {
  // The sleep submenu needs both the command and an available timer, while the equalizer entry
  // needs just its own command.
  bool sleeper = ask<sleepSetter>(p.cmd) != nullptr;
  if (sleeper && p.sleepAvailable()) {
    menu.Submenu(f.s.np.sleepTimer, [&p, &f](tk::Menu& m) { p.sleepMenu(f, m, false); },
                 {.key = "lanfm:sleep"});
  }
  if (auto* eq = ask<equalizerOpener>(p.cmd)) {
    if (sleeper) menu.Separator();
    if (menu.Item(f.s.np.equalizer, {.key = "lanfm:eq"})) eq->OpenEqualizer();
  }
}

// Builds the line that names the channel's next track, such as "Next: Artist — Title", or "Next:
// Title" without an artist. It is empty for other content and when the channel has announced
// nothing.
std::string lanScreens::lanNextLine(Panel&, const frame& f) {
  const playback::Snapshot& pb = f.m.Playback;
  if (pb.Kind != ContentKind::kLanChannel || pb.Channel.Next.empty()) return {};
  const playback::TrackInfo& t = pb.Channel.Next.front();
  std::string what = t.Artist.empty() ? t.Title : t.Artist + " — " + t.Title;
  return std::string(i18n{"Next:", "Дальше:"}.in(f.s)) + " " + what;
}

// Draws the side page for LAN content and returns whether the content was LAN. A LAN track returns
// true even if both of its lists are empty and nothing is drawn.
bool lanScreens::lanSide(Panel& p, frame& f) {
  ContentKind k = f.m.Playback.Kind;
  if (k == ContentKind::kLanTrack) {
    // Tracks queued by hand are listed before the rest of the context.
    lanUpNext(p, f, false);
    lanNextFrom(p, f, false);
    return true;
  }
  if (k == ContentKind::kLanChannel) {
    lanChannelSide(p, f);
    return true;
  }
  return false;
}

void lanScreens::lanQueueRow(Panel&, frame& f, const std::string& key, bool dimmed,
                             const std::function<void()>& remove, const playback::TrackInfo& t) {
  tk::Ctx& c = f.c;
  // Dimmed rows fade just the text; the layout is the same as for live rows.
  Color ink = dimmed ? dim(f.pal.Text) : f.pal.Text;
  Color muted = dimmed ? dim(f.pal.Muted) : f.pal.Muted;
  std::string label = t.Artist.empty() ? t.Title : t.Artist + " — " + t.Title;
  c.Row(key)
      .MinHeight(32 * f.k)
      .Padding(4, 12)
      .Gap(8)
      .Align(tk::Align::Center)
      .Label(label)
      .Shrink(0)
      .Children([&] {
        c.Column().Grow(1).Basis(0).MinWidth(0).Children([&] {
          flatText(c, t.Title, {.size = 13.5f, .lh = 18, .weight = 500, .color = ink});
          if (!t.Artist.empty()) {
            flatText(c, t.Artist, {.size = 12, .lh = 16, .weight = 400, .color = muted});
          }
        });
        // An empty function means the row cannot be removed, and then it has no button.
        if (remove) {
          std::string rm =
              std::string(i18n{"Remove from queue", "Убрать из очереди"}.in(f.s)) + ": " + t.Title;
          if (iconButton(c, "x", rm, f.pal.Muted, f.pal, key + ":rm").Clicked()) remove();
        }
      });
}

// Lists the tracks queued by hand. Dimmed means the list is for reading: the heading and rows fade
// and cannot be changed.
void lanScreens::lanUpNext(Panel& p, frame& f, bool dimmed) {
  if (!f.m.LAN || f.m.LAN->Queue.UpNext.empty()) return;
  tk::Ctx& c = f.c;
  const std::vector<playback::TrackInfo>& up = f.m.LAN->Queue.UpNext;
  // A null uc turns off both the Clear button and the remove buttons, so a dimmed list needs no
  // further checks.
  auto* uc = dimmed ? nullptr : ask<lanUpNextCmds>(p.cmd);
  c.Row("lanupnexthead")
      .Padding(Insets{14, 12, 4, 12})
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        flatText(
            c, i18n{"Up next", "Следующие"}.in(f.s),
            {.size = 14, .lh = 19, .weight = 700, .color = dimmed ? dim(f.pal.Text) : f.pal.Text})
            .Grow(1)
            .MinWidth(0);
        if (uc) {
          std::string clear(i18n{"Clear", "Очистить"}.in(f.s));
          tk::El b = c.Button("lanupnextclear").Padding(2, 6).Radius(6).Shrink(0).Label(clear);
          if (b.Hovered()) b.Background(f.pal.Hover);
          b.Children([&] {
            flatText(
                c, clear,
                {.size = 12.5f, .lh = 16, .weight = 600, .color = f.pal.Accent, .natural = true});
          });
          if (b.Clicked()) uc->LANClearUpNext();
        }
      });
  for (size_t i = 0; i < up.size(); ++i) {
    std::function<void()> remove;
    // The row is removed by its position, since the same track may be queued twice. The index is
    // captured by value because the loop variable changes before the callback is used elsewhere in
    // the list.
    if (uc) remove = [uc, i] { uc->LANRemoveUpNext(int(i)); };
    lanQueueRow(p, f, "lanup:" + std::to_string(i), dimmed, remove, up[i]);
  }
}

// Lists what follows from the context being played, such as an album. These rows have no remove
// button, dimmed or not.
void lanScreens::lanNextFrom(Panel& p, frame& f, bool dimmed) {
  if (!f.m.LAN || f.m.LAN->Queue.Next.empty()) return;
  const app::LANModel& lm = *f.m.LAN;
  // While a channel plays over a paused queue, the heading is taken from the paused context;
  // otherwise it names the current one.
  std::string ctx = dimmed ? lm.Paused.Context.Title : lm.Queue.Context.Title;
  flatText(f.c, fill(i18n{"Next from «{ctx}»", "Дальше из «{ctx}»"}.in(f.s), {"ctx", ctx}),
           {.size = 14, .lh = 19, .weight = 700, .color = dimmed ? dim(f.pal.Text) : f.pal.Text})
      .Margin(Insets{14, 12, 4, 12});
  for (size_t i = 0; i < lm.Queue.Next.size(); ++i) {
    lanQueueRow(p, f, "lannext:" + std::to_string(i), dimmed, {}, lm.Queue.Next[i]);
  }
}

void lanScreens::lanChannelSide(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  // A paused queue takes the whole side page, and the channel's own upcoming tracks show when
  // nothing is paused.
  if (f.m.LAN && f.m.LAN->Paused.Count > 0) {
    c.Row("lanpaused")
        .Padding(Insets{12, 12, 6, 12})
        .Gap(8)
        .Align(tk::Align::Center)
        .Shrink(0)
        .Children([&] {
          flatText(c,
                   fill(i18n{"Queue paused: {n}", "Очередь на паузе: {n}"}.in(f.s),
                        {"n", std::to_string(f.m.LAN->Paused.Count)}),
                   {.size = 14, .lh = 19, .weight = 700, .color = f.pal.Text})
              .Grow(1)
              .MinWidth(0);
          std::string cont(i18n{"Continue", "Продолжить"}.in(f.s));
          tk::El b = c.Button("lancontinue")
                         .Padding(4, 12)
                         .Radius(14)
                         .Shrink(0)
                         .Background(f.pal.Accent)
                         .Label(cont);
          b.Children([&] {
            flatText(c, cont,
                     {.size = 12.5f,
                      .lh = 16,
                      .weight = 650,
                      .color = f.pal.AccentText,
                      .natural = true});
          });
          if (b.Clicked()) {
            if (auto* rc = ask<lanResumeCmd>(p.cmd)) rc->ResumeLANQueue();
          }
        });
    // Both lists are drawn dimmed, so they can be read but not edited until the queue is
    // continued.
    lanUpNext(p, f, true);
    lanNextFrom(p, f, true);
    return;
  }
  const std::vector<playback::TrackInfo>& next = f.m.Playback.Channel.Next;
  if (next.empty()) return;
  p.sideTitle(f, i18n{"Next on the channel", "Дальше на канале"}.in(f.s));
  // At most five tracks are shown: a channel that announces eight gets rows 0 to 4, and one that
  // announces three gets three.
  for (size_t i = 0; i < next.size() && i < 5; ++i) {
    // The channel decides this order, so the rows are dimmed and have no remove button.
    lanQueueRow(p, f, "lanchnext:" + std::to_string(i), true, {}, next[i]);
  }
}

}  // namespace sonavel::ui
