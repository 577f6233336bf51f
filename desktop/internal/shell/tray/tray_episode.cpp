/*
 * Builds the tray entries for podcasts and LAN from a model snapshot and the caller's actions
 * object. Each group function returns a list that may be empty, and episodeBuildMenu puts its
 * groups together through joinGroups, which sets the separators; lanGroup is not among them.
 * Optional features are found by dynamic_cast from menuActions to a capability interface. The
 * click handlers keep a reference or pointer to that same object, so it must outlive the entries,
 * while the model's values are copied into them.
 */
#include "shell/tray/tray_episode.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "ui/texts.h"

namespace sonavel::shell {

using playback::ContentKind;
using playback::State;
using namespace std::chrono_literals;

namespace {

std::string tr(std::string_view locale, std::string_view en, std::string_view ru) {
  return std::string(ui::Translate(locale, en, ru));
}

// Asks the translator which of two words it picks, so the Russian grammar below is used exactly
// where the Russian labels are.
bool russian(std::string_view locale) { return tr(locale, "en", "ru") == "ru"; }

// Puts a separator only between groups that have entries: {A, B}, {}, {C} becomes A, B, separator,
// C. Groups can therefore come back empty without leaving a double or trailing line.
std::vector<menuEntry> joinGroups(std::vector<std::vector<menuEntry>> groups) {
  std::vector<menuEntry> out;
  for (auto& g : groups) {
    if (g.empty()) continue;
    if (!out.empty()) out.push_back(separatorEntry());
    for (auto& e : g) out.push_back(std::move(e));
  }
  return out;
}

// Names what the first entry offers. States on the way to sound count as playing and offer Pause;
// paused and idle fall to the default. The word changes only the label: the click is Toggle in
// each case.
std::string actionWord(const menuInput& in) {
  switch (in.M.Playback.State) {
    case State::kConnecting:
    case State::kPlaying:
    case State::kReconnecting:
    case State::kBuffering:
      return in.L.Pause;
    case State::kFailed:
      return tr(in.L.Locale, "Retry", "Повторить");
    default:
      return tr(in.L.Locale, "Continue", "Продолжить");
  }
}

// Minutes rounded half up; a negative duration counts as zero.
std::string podDuration(std::string_view locale, base::Duration d) {
  if (d < base::Duration::zero()) d = base::Duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Adding 30 before the division rounds: 29 s gives 0 min, 30 s gives 1. Hours are split off
  // after rounding, so 59 min 30 s reads "1 h 0 min" and not "60 min".
  long long mins = (secs + 30) / 60;
  std::string min = tr(locale, "min", "мин");
  if (mins < 60) return fmt::format("{} {}", mins, min);
  return fmt::format("{} {} {} {}", mins / 60, tr(locale, "h", "ч"), mins % 60, min);
}

}  // namespace

// The Russian word goes before the time and the English one after it, so a translated suffix would
// not do.
std::string podLeftText(std::string_view locale, base::Duration left) {
  if (russian(locale)) return "осталось " + podDuration(locale, left);
  return podDuration(locale, left) + " left";
}

std::string rateLabel(std::string_view locale, double rate) {
  std::string s = fmt::format("{}", rate);
  // Whole rates print without a point (1.0 as "1"), so there may be nothing to replace.
  if (auto dot = s.find('.'); dot != std::string::npos) s.replace(dot, 1, tr(locale, ".", ","));
  return s + "×";
}

std::string lanServerRow(std::string_view locale, int clients, int streams) {
  if (russian(locale)) {
    auto noun = [](int n, const char* one, const char* few, const char* many) {
      // The sign is dropped first, as the remainder of a negative number is negative in C++ and
      // would match none of the cases.
      int a = std::abs(n);
      // Must come before the last-digit tests: 11 to 14 take the "many" form although they end in
      // 1 to 4. So 111 takes many, while 21 takes one and 104 takes few.
      if (a % 100 >= 11 && a % 100 <= 14) return many;
      if (a % 10 == 1) return one;
      if (a % 10 >= 2 && a % 10 <= 4) return few;
      return many;
    };
    return fmt::format("Сервер: {} {}, {} {}", clients,
                       noun(clients, "клиент", "клиента", "клиентов"), streams,
                       noun(streams, "поток", "потока", "потоков"));
  }
  return fmt::format("Server: {} {}, {} {}", clients, clients == 1 ? "client" : "clients", streams,
                     streams == 1 ? "stream" : "streams");
}

std::vector<menuEntry> episodePlaybackGroup(menuActions& a, const menuInput& in) {
  const auto& p = in.M.Playback;
  const std::string& loc = in.L.Locale;
  std::vector<menuEntry> g;
  g.push_back({.Label = actionWord(in) + " · " + p.Episode.Title, .Click = [&a] { a.Toggle(); }});
  base::Duration left = p.Duration - p.Position;
  // A position past the end, or a duration still at zero, shows as 0 min left.
  if (left < base::Duration::zero()) left = base::Duration::zero();
  g.push_back({.Label = p.Episode.Show + " · " + podLeftText(loc, left), .Disabled = true});
  if (auto* e = dynamic_cast<episodeActions*>(&a)) {
    g.push_back({.Label = tr(loc, "Back 15 seconds", "Назад на 15 секунд"),
                 .Click = [e] { e->SkipBy(-15s); }});
    g.push_back({.Label = tr(loc, "Forward 30 seconds", "Вперёд на 30 секунд"),
                 .Click = [e] { e->SkipBy(30s); }});
    menuEntry speed{.Label = tr(loc, "Speed", "Скорость")};
    // An unset or negative rate counts as normal speed, so 1× gets the check.
    double current = p.Rate <= 0 ? 1.0 : p.Rate;
    for (double r : {0.5, 1.0, 1.5, 2.0, 3.0}) {
      speed.Sub.push_back({.Label = rateLabel(loc, r),
                           .Kind = entryKind::kCheck,
                           .Checked = current == r,
                           .Click = [e, r] { e->SetSpeed(r); }});
    }
    g.push_back(std::move(speed));
  }
  return g;
}

// Gives one entry with a submenu, or nothing when the actions cannot open podcasts. "Open
// podcasts" is in the submenu even when no episode is offered and nothing is followed.
std::vector<menuEntry> podcastsMenuGroup(menuActions& a, const menuLabels& l) {
  auto* pm = dynamic_cast<podMenuActions*>(&a);
  if (!pm) return {};
  menuEntry pods{.Label = tr(l.Locale, "Podcasts", "Подкасты")};
  auto offered = pm->PodMenu();
  if (offered.size() > 4) offered.resize(4);
  for (const auto& it : offered) {
    pods.Sub.push_back(
        {.Label = it.Title, .Click = [pm, key = it.Key] { pm->PlayEpisode(key); }, .Target = it.Key});
  }
  if (!offered.empty()) pods.Sub.push_back(separatorEntry());
  auto* pr = dynamic_cast<podRefreshActions*>(&a);
  if (pr && pr->PodSubscriptions()) {
    pods.Sub.push_back({.Label = tr(l.Locale, "Refresh podcasts", "Обновить подкасты"),
                        .Click = [pr] { pr->RefreshPodcasts(); }});
  }
  pods.Sub.push_back({.Label = tr(l.Locale, "Open podcasts", "Открыть подкасты"),
                      .Click = [pm] { pm->OpenPodcasts(); }});
  return {std::move(pods)};
}

// Stricter than podcastsMenuGroup: the actions must also be able to refresh, and a podcast must be
// followed.
std::vector<menuEntry> stationPodcastsGroup(menuActions& a, const menuLabels& l) {
  auto* pr = dynamic_cast<podRefreshActions*>(&a);
  if (!pr || !pr->PodSubscriptions()) return {};
  return podcastsMenuGroup(a, l);
}

std::vector<menuEntry> episodeSleepGroup(menuActions& a, const menuInput& in) {
  const auto& p = in.M.Playback;
  const menuLabels& l = in.L;
  base::Duration left = p.SleepIn;
  std::string label = l.SleepTimer;
  if (left > base::Duration::zero()) {
    // Rounds up, so a running timer never reads 0: 61 s shows 2 min and 1 s shows 1.
    auto mins = std::chrono::ceil<std::chrono::minutes>(left).count();
    label = fmt::format("{} · {} {}", l.SleepTimer, mins, l.Min);
  }
  menuEntry sleep{.Label = label};
  sleep.Sub.push_back({.Label = l.Off,
                       .Kind = entryKind::kCheck,
                       .Checked = left <= base::Duration::zero() && !p.SleepAtEnd,
                       .Click = [&a] { a.SetSleepTimer(base::Duration::zero()); }});
  // These carry no check even while a timer runs; the time left is in the submenu's title instead.
  for (int mins : {15, 30, 60}) {
    sleep.Sub.push_back({.Label = fmt::format("{} {}", mins, l.Min),
                         .Kind = entryKind::kCheck,
                         .Click = [&a, mins] { a.SetSleepTimer(std::chrono::minutes(mins)); }});
  }
  if (auto* e = dynamic_cast<episodeActions*>(&a)) {
    sleep.Sub.push_back(separatorEntry());
    sleep.Sub.push_back({.Label = tr(l.Locale, "Until the end of the episode", "До конца выпуска"),
                         .Kind = entryKind::kCheck,
                         .Checked = p.SleepAtEnd,
                         .Click = [e] { e->SetSleepAtEndOfEpisode(true); }});
  }
  return {std::move(sleep)};
}

// Holds two independent parts: the channel submenu depends on the LAN connection and the
// capability, the status line only on the own server's settings. Either can appear alone.
std::vector<menuEntry> lanGroup(menuActions& a, const menuInput& in) {
  const app::Model& m = in.M;
  std::vector<menuEntry> g;
  const std::string server = m.LAN ? m.LAN->Server : std::string();
  auto* lc = dynamic_cast<lanChannelActions*>(&a);
  if (lc && (server == "ok" || server == "updating") && m.LANSettings &&
      !m.LANSettings->Client.Channels.empty()) {
    const auto& p = m.Playback;
    menuEntry ch{.Label = tr(in.L.Locale, "Channels", "Каналы")};
    const auto& list = m.LANSettings->Client.Channels;
    for (size_t i = 0; i < list.size() && i < 10; ++i) {
      const app::LANChannel& c = list[i];
      ch.Sub.push_back({.Label = c.Name,
                        .Kind = entryKind::kCheck,
                        .Checked = p.Kind == ContentKind::kLanChannel && p.State != State::kIdle &&
                                   c.ID == p.Channel.ID,
                        .Click = [lc, c] { lc->PlayLANChannel(c); },
                        .Target = c.ID});
    }
    g.push_back(std::move(ch));
  }
  if (m.LANSettings) {
    const auto& s = m.LANSettings->Server;
    if (s.Enabled && s.Available && s.Status.State == "running") {
      g.push_back({.Label = lanServerRow(in.L.Locale, s.Status.Clients, s.Status.Streams),
                   .Disabled = true});
    }
  }
  return g;
}

std::vector<menuEntry> episodeBuildMenu(menuActions& a, std::vector<menuEntry> extra,
                                        const menuInput& in) {
  return joinGroups({episodePlaybackGroup(a, in), stationGroup(a, in), podcastsMenuGroup(a, in.L),
                     episodeSleepGroup(a, in), std::move(extra), windowGroup(a, in.L),
                     appGroup(a, in.L)});
}

}  // namespace sonavel::shell
