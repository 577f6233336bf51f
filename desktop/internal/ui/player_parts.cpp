// The small parts every player layout shares: the round play button and its
// icon rules, the borderless icon button, the skip buttons, the favourite
// star, the sleep-timer button and menu, the small cover that leads the
// compact players, and the text lines of a stream and of a file.
#include <algorithm>

#include "plugins/player/player.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using playback::State;

}  // namespace

std::pair<std::string, std::string> Panel::streamPlayIcon(const frame& f) const {
  const playback::Snapshot& pb = f.m.Playback;
  if (pb.Kind == playback::ContentKind::kLanChannel && pb.State == State::kPlaying) {
    return {"stop", f.s.stop};
  }
  if (pb.State == State::kConnecting || pb.State == State::kReconnecting) {
    return {"stop", f.s.stop};
  }
  if (pb.State == State::kPlaying) return {"pause", f.s.pause};
  return {"play", f.s.play};
}

std::pair<std::string, std::string> Panel::filePlayIcon(const frame& f, const FileNow& file) const {
  if (file.Active()) return {"pause", f.s.pause};
  return {"play", f.s.play};
}

void Panel::roundPlay(frame& f, std::string_view key, std::string_view iconName,
                      std::string_view label, float size) {
  tk::Ctx& c = f.c;
  float d = size * f.k;
  tk::El b = c.Button(key).Size(d, d).Radius(d / 2).Center().Shrink(0).Background(f.pal.Text);
  b.Label(label).Description(label);
  if (b.Hovered()) b.Opacity(0.88f);
  if (b.Clicked()) {
    toggle(f.m.Playback.Gen);
    c.RequestFrame();
  }
  b.Children([&] { c.Icon(icon(iconName, 1.8f), d * 0.42f).TextColor(f.pal.PanelSolid); });
}

tk::El Panel::ghostIcon(frame& f, std::string_view key, std::string_view iconName,
                        std::string_view label, const std::function<void()>& click, float size,
                        float iconSize, Color col) {
  tk::Ctx& c = f.c;
  float s = size * f.k;
  tk::El b = c.Button(key).Size(s, s).Radius(7).Center().Shrink(0);
  b.Label(label).Description(label);
  if (b.Hovered()) b.Background(f.pal.Hover);
  if (click && b.Clicked()) {
    click();
    c.RequestFrame();
  }
  b.Children([&] { c.Icon(icon(iconName, 1.8f), iconSize * f.k).TextColor(col); });
  return b;
}

tk::El Panel::skipButton(frame& f, std::string_view key, bool forward, float size, float iconSize) {
  tk::Ctx& c = f.c;
  float k = f.k;
  std::string label = forward ? Translate(f.s.lang, "Forward 30 seconds", "Вперёд на 30 секунд")
                              : Translate(f.s.lang, "Back 15 seconds", "Назад на 15 секунд");
  tk::El b = c.Button(key).Size(size * k, size * k).Radius(7).Center().Shrink(0);
  b.Label(label).Description(label);
  if (b.Hovered()) b.Background(f.pal.Hover);
  if (b.Clicked()) {
    if (auto* sk = ask<fileSkipper>(cmd)) {
      sk->SkipBy(forward ? std::chrono::seconds(30) : -std::chrono::seconds(15));
    }
    c.RequestFrame();
  }
  // The skip icons carry their digits ("15", "30") in their drawing.
  b.Children(
      [&] { c.Icon(icon(forward ? "ff30" : "rw15", 1.8f), iconSize * k).TextColor(f.pal.Text); });
  return b;
}

void Panel::starButton(frame& f, std::string_view key, float size) {
  if (screens->lanStarButton(*this, f, key, size)) return;
  tk::Ctx& c = f.c;
  const playback::Snapshot& pb = f.m.Playback;
  bool starred = false;
  std::string label;
  int row = -1;
  std::string id;
  if (pb.Local) {
    row = localPlaying(f.local.Items());
    starred = row >= 0 && f.local[size_t(row)].Favorite;
    label = starred
                ? Translate(f.s.lang, "Remove track from favorites", "Убрать трек из избранного")
                : Translate(f.s.lang, "Add track to favorites", "Добавить трек в избранное");
  } else {
    id = f.m.Current ? f.m.Current->ID : "";
    starred = !id.empty() && f.m.IsFavorite(id);
    label = std::string(f.s.t(starred ? "favStationRemove" : "favStationAdd"));
  }
  float s = size * f.k;
  tk::El b = c.Button(key).Size(s, s).Radius(7).Center().Shrink(0);
  // A toggle: screen readers say whether the station is a favourite.
  b.Role(tk::Role::Switch).Label(label).Description(label).Checked(starred);
  if (b.Hovered()) b.Background(f.pal.Hover);
  if (b.Clicked()) {
    if (pb.Local) {
      if (auto* lf = ask<localFavoriter>(cmd); lf && row >= 0) lf->ToggleLocalFavorite(row);
    } else if (!id.empty()) {
      removeOrToggle(f, id, starred);
    }
    c.RequestFrame();
  }
  b.Children([&] {
    c.Icon(icon(starred ? "starf" : "star", 1.8f), 20)
        .TextColor(starred ? f.pal.Accent : f.pal.Text);
  });
}

void Panel::sleepButton(frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k;
  const playback::Snapshot& pb = f.m.Playback;
  bool enabled = ask<sleepSetter>(cmd) != nullptr && sleepAvailable();
  std::string label = f.s.np.sleepTimer;
  tk::El b = c.Button("fsleep")
                 .Height(36 * k)
                 .MinWidth(36 * k)
                 .Radius(7)
                 .Padding(0, 8)
                 .Center()
                 .Shrink(0)
                 .Disabled(!enabled);
  b.Label(label).Description(label);
  if (enabled && b.Hovered()) b.Background(f.pal.Hover);
  bool running = pb.SleepIn > base::Duration::zero();
  Color ink = running ? f.pal.Accent : f.pal.Text;
  if (!enabled) ink = withAlpha(ink, 0.4f);
  b.Children([&] {
    c.Row().Gap(5).Align(tk::Align::Center).Children([&] {
      c.Icon(icon("moon", 1.8f), 18 * k).TextColor(ink);
      if (running) {
        flatText(c, plugins::player::SleepCountdown(pb.SleepIn),
                 {.size = 12, .lh = 16, .weight = 600, .color = ink, .natural = true});
      }
    });
  });
  if (enabled) menuOn(c, b, [this, &f](tk::Menu& m) { sleepMenu(f, m); });
}

void Panel::sleepMenu(frame& f, tk::Menu& menu, bool episodeEnd) {
  auto* setter = ask<sleepSetter>(cmd);
  if (!setter) return;
  const npStrings& np = f.s.np;
  bool off = f.m.Playback.SleepIn <= base::Duration::zero();
  if (menu.Check(np.off, off, {.key = "sleep:off"})) {
    setter->SetSleepTimer(base::Duration::zero());
  }
  for (base::Duration d : plugins::player::SleepPresets()) {
    if (d <= base::Duration::zero()) continue;
    int64_t n = std::chrono::duration_cast<std::chrono::minutes>(d).count();
    if (menu.Item(fill(np.minutes, {"n", std::to_string(n)}),
                  {.key = "sleep:" + std::to_string(n)})) {
      // Asked again: the shell may have changed since the menu opened.
      if (auto* s = ask<sleepSetter>(cmd)) s->SetSleepTimer(d);
    }
  }
  if (!episodeEnd) return;
  if (ask<sleepEnder>(cmd) && fileNow(f)) {
    menu.Separator();
    bool atEnd = f.m.Playback.SleepAtEnd;
    if (menu.Check(Translate(f.s.lang, "Until the end of the episode", "До конца выпуска"), atEnd,
                   {.key = "sleep:end"})) {
      // Choosing it again keeps it on: it never turns the stop off.
      if (auto* e = ask<sleepEnder>(cmd)) e->SetSleepAtEndOfEpisode(true);
    }
  }
}

void Panel::artLead(frame& f) {
  tk::Ctx& c = f.c;
  float s = 36 * f.k;
  const frame* fp = &f;
  // The paint step runs after the frame is built: it keeps the images, not
  // the frame.
  heroImage cur = fp->image();
  cur.show = false;
  std::optional<heroImage> prev = f.fadePrev;
  if (prev) prev->show = false;
  float t = f.fadeT;
  c.Box("clead")
      .Size(s, s)
      .Shrink(0)
      .Radius(7)
      .Shadow({.x = 0, .y = 1, .blur = 3, .color = Color::Rgba(0, 0, 0, 77)})
      .PassThrough()
      .Paint([cur, prev, t](tk::Painter& p, const Rect& r) {
        p.Clipped(r, framework::Corners::All(7), [&] { paintHeroImage(p, prev, r, t, cur); });
      });
}

std::pair<std::string, std::string> Panel::streamLines(frame& f) {
  if (auto [name, shown] = stepTitle(f); shown) return {name, ""};
  if (!f.m.Current) return {"", ""};
  const catalog::Station& st = *f.m.Current;
  std::string display = f.nameOf(st);
  const playback::Snapshot& pb = f.m.Playback;
  auto [artist, title] = trackParts(pb.Title);
  if (!title.empty() && (pb.State == State::kPlaying || pb.State == State::kPaused)) {
    if (artist.empty()) return {title, display};
    return {title, artist + " · " + display};
  }
  if (pb.State == State::kFailed && !f.st.Short.empty()) return {display, f.st.Short};
  return {display, st.Tagline(f.s.lang)};
}

std::pair<std::string, std::string> Panel::fileLines(const frame& f, const FileNow& file) const {
  if (file.State == State::kBuffering) return {file.Title, xstrsOf(f.s.lang).buffering};
  return {file.Title, file.Show};
}

void Panel::compactLines(frame& f, const std::string& key, std::string_view first,
                         std::string_view second, bool active) {
  tk::Ctx& c = f.c;
  c.Column()
      .Grow(1)
      .Basis(0)
      .MinWidth(0)
      .Margin(framework::Insets{0, 6, 0, 8})
      .Justify(tk::Justify::Center)
      .Children([&] {
        marqueeText(c, &marq.of(key + ":title"), first, active, 0,
                    {.size = 13, .lh = 17, .weight = 600, .color = f.pal.Text})
            .Key(key + ":title")
            .Role(readableRole(first));
        marqueeText(c, &marq.of(key + ":sub"), second, active, 0,
                    {.size = 11.5f, .lh = 15, .weight = 400, .color = compactSubInk(f.pal)})
            .Key(key + ":sub")
            .Role(readableRole(second));
      });
}

}  // namespace sonavel::ui
