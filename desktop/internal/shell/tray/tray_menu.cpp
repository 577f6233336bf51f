/*
 * Builds the tray menu as a tree of menuEntry values from one model and one set of labels, then
 * converts it to native items. buildMenu collects groups of entries and puts separators between
 * them. Optional entries depend on which interfaces the menuActions object also implements, found
 * by dynamic_cast, and the click actions keep pointers to that object, so it must outlive the
 * entries. nativeItems reports a click as a path of indexes and entryAt resolves such a path, so
 * both must be given the same tree. menuSignature turns a tree into text for telling whether two
 * builds show the same menu.
 */
#include "shell/tray/tray_menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "shell/tray/tray_episode.h"
#include "ui/texts.h"
#include "ui/visualizer_window.h"

namespace sonavel::shell {

namespace tray = framework::tray;
using playback::ContentKind;
using playback::State;

menuLabels menuLabelsFor(std::string_view locale) {
  // Read by position below: play, pause, open, quit. A change of that order would swap labels
  // without a compile error.
  auto base = ui::MenuLabels(locale);
  auto tr = [&](std::string_view en, std::string_view ru) { return ui::Translate(locale, en, ru); };
  // Designated initialisers have to follow the order in which menuLabels declares its fields, so a
  // new label goes in at the matching place.
  return {
      .Play = base[0],
      .Pause = base[1],
      .Open = base[2],
      .Quit = base[3],
      .GoLive = tr("Go live", "В эфир"),
      .SleepTimer = tr("Sleep timer", "Таймер сна"),
      .Off = tr("Off", "Выкл."),
      .Min = tr("min", "мин"),
      .Volume = tr("Volume", "Громкость"),
      .Mute = tr("Mute", "Без звука"),
      .Favorites = tr("Favorites", "Избранное"),
      .Stations = tr("Stations", "Станции"),
      .PrevStation = tr("Previous station", "Предыдущая станция"),
      .NextStation = tr("Next station", "Следующая станция"),
      .Locale = std::string(locale),
      .InstallPackage = tr("Install UI Package…", "Установить UI-пакет…"),
      .DefaultSkin = tr("Default UI Skin", "Стандартный UI-скин"),
      .Settings = tr("Settings…", "Настройки…"),
      .Equalizer = tr("Equalizer…", "Эквалайзер…"),
      .About = tr("About Sonavel", "О Sonavel"),
      .Visualizer = ui::VisualizerTitle(locale),
      .MusicFolder = tr("Music folder", "Папка с музыкой"),
      .PrevTrack = tr("Previous track", "Предыдущий трек"),
      .NextTrack = tr("Next track", "Следующий трек"),
      .CheckUpdates = tr("Check for Updates…", "Проверить обновления…"),
  };
}

// Steps through the list as a ring. An empty list gives an empty string, and a current value that
// is not in the list gives the first element, whatever the step.
std::string neighbor(const std::vector<std::string>& list, const std::string& current, int step) {
  if (list.empty()) return "";
  auto it = std::find(list.begin(), list.end(), current);
  if (it == list.end()) return list.front();
  auto n = static_cast<ptrdiff_t>(list.size());
  // Adding n keeps the left operand from going negative, as % keeps the sign in C++. With three
  // elements, index 0 and step -1 this is (0 - 1 + 3) % 3 = 2, the last element.
  ptrdiff_t i = ((it - list.begin()) + step % n + n) % n;
  return list[static_cast<size_t>(i)];
}

// The favourites are the ring only if there are at least two and the current station is one of
// them; otherwise all stations are. A single favourite would step to itself.
std::vector<std::string> steppingList(const app::Model& m) {
  std::vector<std::string> favs(m.Favorites.begin(), m.Favorites.end());
  const std::string& cur = m.Playback.StationID;
  if (favs.size() >= 2 && std::find(favs.begin(), favs.end(), cur) != favs.end()) return favs;
  std::vector<std::string> ids;
  for (const auto& s : m.Stations) ids.push_back(s.ID);
  return ids;
}

namespace {

bool lanKind(ContentKind k) { return k == ContentKind::kLanTrack || k == ContentKind::kLanChannel; }

// A LAN item with a title is shown in every state, as "artist — title" or the title alone.
// Everything else, including a LAN item without a title, shows the general title only while
// playing. An empty result means no line.
std::string nowPlayingLine(const app::Model& m) {
  const auto& p = m.Playback;
  if (lanKind(p.Kind) && !p.Track.Title.empty()) {
    return p.Track.Artist.empty() ? p.Track.Title : p.Track.Artist + " — " + p.Track.Title;
  }
  if (p.State == State::kPlaying && !p.Title.empty()) return p.Title;
  return "";
}

// Without this, an empty group would leave two separators in a row, or one at an end of the menu.
std::vector<std::vector<menuEntry>> nonEmpty(std::vector<std::vector<menuEntry>> groups) {
  std::erase_if(groups, [](const auto& g) { return g.empty(); });
  return groups;
}

}  // namespace

std::vector<menuEntry> volumeAndSleep(menuActions& a, const menuInput& in) {
  const app::Model& m = in.M;
  const menuLabels& l = in.L;
  menuEntry vol{.Label = l.Volume};
  // Rounds to a whole percent, halves upwards, and a step is checked only on an exact match: 0.754
  // becomes 75 and checks 75%, while 0.6 checks none. While muted, no step is checked.
  long shown = std::lround(std::floor(m.Volume * 100 + 0.5));
  for (int step : {100, 75, 50, 25}) {
    vol.Sub.push_back({.Label = fmt::format("{}%", step),
                       .Kind = entryKind::kCheck,
                       .Checked = !m.Muted && shown == step,
                       .Click = [&a, step] { a.SetVolume(step / 100.0); }});
  }
  vol.Sub.push_back(separatorEntry());
  vol.Sub.push_back({.Label = l.Mute, .Kind = entryKind::kCheck, .Checked = m.Muted, .Click = [&a] {
                       a.ToggleMute();
                     }});

  base::Duration left = m.Playback.SleepIn;
  std::string label = l.SleepTimer;
  if (left > base::Duration::zero()) {
    // Rounded up, so 14 min 10 s reads as 15 and the last seconds read as 1, not 0. As the time
    // runs down, the label changes once a minute and not with each build.
    auto mins = std::chrono::ceil<std::chrono::minutes>(left).count();
    label = fmt::format("{} · {} {}", l.SleepTimer, mins, l.Min);
  }
  menuEntry sleep{.Label = label};
  sleep.Sub.push_back({.Label = l.Off,
                       .Kind = entryKind::kCheck,
                       .Checked = left <= base::Duration::zero(),
                       .Click = [&a] { a.SetSleepTimer(base::Duration::zero()); }});
  // These carry no check mark, since the time left does not tell which of them was chosen; the
  // parent's label shows the remaining minutes instead.
  for (int mins : {15, 30, 60, 90}) {
    sleep.Sub.push_back({.Label = fmt::format("{} {}", mins, l.Min),
                         .Kind = entryKind::kCheck,
                         .Click = [&a, mins] { a.SetSleepTimer(std::chrono::minutes(mins)); }});
  }
  return {std::move(vol), std::move(sleep)};
}

std::vector<menuEntry> playbackGroup(menuActions& a, const menuInput& in) {
  const app::Model& m = in.M;
  const auto& p = m.Playback;
  std::vector<menuEntry> g;
  // Disabled when there is nothing to toggle: no current station, no local playback and no LAN
  // content.
  g.push_back({.Label = p.State == State::kPlaying ? in.L.Pause : in.L.Play,
               .Disabled = !m.Current && !p.Local && !lanKind(p.Kind),
               .Click = [&a] { a.Toggle(); }});
  if (std::string line = nowPlayingLine(m); !line.empty()) {
    g.push_back({.Label = line, .Disabled = true});
  }
  if (p.Delay > base::Duration::zero()) {
    g.push_back({.Label = in.L.GoLive, .Click = [&a] { a.SkipToLive(); }});
  }
  if (!lanKind(p.Kind)) {
    // The steps keep the model and station of this build, and make the
    // list to step through only when clicked: a build (one per change) of
    // a long library's menu copies no identifier. A click runs only while
    // a fresh build gives the same menu (see Desktop).
    auto shown = std::make_shared<const app::Model>(m);
    // Has to mirror the condition in steppingList, or the steps would be enabled for one list and
    // walk another. With one favourite and five stations the stations count, so both steps are
    // enabled.
    const bool inFavorites = m.Favorites.size() >= 2 && m.IsFavorite(p.StationID);
    const bool few = (inFavorites ? m.Favorites.size() : m.Stations.size()) < 2;
    for (int step : {-1, +1}) {
      g.push_back({.Label = step < 0 ? in.L.PrevStation : in.L.NextStation,
                   .Disabled = few,
                   .Click = [&a, shown, cur = p.StationID, step] {
                     if (std::string id = neighbor(steppingList(*shown), cur, step); !id.empty()) {
                       a.Select(id);
                     }
                   }});
    }
  }
  // Local track steps come in addition to the station steps above. LocalNav is asked only after
  // PlaylistAvailable has said yes, and tells for each direction whether a step exists.
  if (auto* pl = dynamic_cast<playlistActions*>(&a);
      pl && !lanKind(p.Kind) && p.Local && pl->PlaylistAvailable()) {
    auto [prev, next] = pl->LocalNav();
    g.push_back({.Label = in.L.PrevTrack, .Disabled = !prev, .Click = [pl] { pl->StepLocal(-1); }});
    g.push_back({.Label = in.L.NextTrack, .Disabled = !next, .Click = [pl] { pl->StepLocal(+1); }});
  }
  if (auto* ls = dynamic_cast<lanStepper*>(&a); ls && p.Kind == ContentKind::kLanTrack) {
    // Without LAN state, or with both queue lists empty, there is no next track. The previous step
    // stays enabled in any case.
    const bool none = !m.LAN || (m.LAN->Queue.UpNext.empty() && m.LAN->Queue.Next.empty());
    g.push_back({.Label = in.L.PrevTrack, .Click = [ls] { ls->LANPrevious(); }});
    g.push_back({.Label = in.L.NextTrack, .Disabled = none, .Click = [ls] { ls->LANNext(); }});
  }
  for (auto& e : volumeAndSleep(a, in)) g.push_back(std::move(e));
  return g;
}

// Yields a single submenu, or no entry at all when there is nothing to list. Favourites replace
// the station list entirely; without any, the catalog's menu rows are used if there is a catalog,
// else the stations.
std::vector<menuEntry> stationGroup(menuActions& a, const menuInput& in) {
  const app::Model& m = in.M;
  // Only the first ten are shown: only they are taken, and their names
  // alone are looked up, so a rebuild over a long library or a large
  // catalog stays cheap.
  constexpr size_t kShown = 10;
  std::vector<std::string> ids;
  std::string label;
  auto take = [&ids](const auto& rows, auto idOf) {
    for (const auto& r : rows) {
      if (ids.size() == kShown) break;
      ids.push_back(idOf(r));
    }
  };
  if (!m.Favorites.empty()) {
    take(m.Favorites, [](const std::string& id) { return id; });
    label = in.L.Favorites;
  } else {
    if (m.Catalog) {
      take(m.CatalogMenu, [](const catalog::Station& s) { return s.ID; });
    } else {
      take(m.Stations, [](const catalog::Station& s) { return s.ID; });
    }
    label = in.L.Stations;
  }
  if (ids.empty()) return {};
  // Later sources win: a name given to the favourite, else the station's
  // own (the last station with the identifier), else the catalog's menu
  // row (the last one). A list is walked from its end only while a shown
  // row still has no name.
  std::vector<std::string> names(ids.size());
  std::vector<bool> named(ids.size(), false);
  size_t left = ids.size();
  // Call it at most once per row: left is unsigned and counts the rows still without a name, so a
  // second call would end the search too early or wrap the counter.
  auto settle = [&](size_t i, const std::string& n) {
    names[i] = n;
    named[i] = true;
    --left;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    // An empty stored name is passed over, so the row can still get its name from the lists below.
    auto it = m.FavoriteNames.find(ids[i]);
    if (it != m.FavoriteNames.end() && !it->second.Name.empty()) settle(i, it->second.Name);
  }
  auto fromLast = [&](const auto& rows) {
    // The test comes before the decrement, so j runs from the last index down to 0 without
    // wrapping, and an empty list is skipped.
    for (size_t j = rows.size(); j-- > 0 && left > 0;) {
      for (size_t i = 0; i < ids.size(); ++i) {
        // The first match on the way back is the last row with that identifier; the named flag
        // keeps earlier duplicates from replacing it.
        if (!named[i] && ids[i] == rows[j].ID) settle(i, rows[j].Name);
      }
    }
  };
  // The order of these two calls is the precedence: the catalog rows can fill only what the
  // stations left open. A row found in neither keeps an empty label.
  fromLast(m.Stations);
  fromLast(m.CatalogMenu);
  menuEntry sub{.Label = label};
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    sub.Sub.push_back({.Label = names[i],
                       .Kind = entryKind::kCheck,
                       .Checked = id == m.Playback.StationID && m.Playback.State != State::kIdle,
                       .Click = [&a, id] { a.Select(id); },
                       .Target = id});
  }
  return {std::move(sub)};
}

std::vector<menuEntry> windowGroup(menuActions& a, const menuLabels& l) {
  std::vector<menuEntry> out;
  // Null when the actions object does not offer windows; the equalizer and settings entries are
  // then left out, while the entry for Open is there in any case.
  auto* w = dynamic_cast<windowActions*>(&a);
  if (w) out.push_back({.Label = l.Equalizer, .Click = [w] { w->OpenEqualizer(); }});
  if (auto* v = dynamic_cast<visualActions*>(&a); v && v->VisualizerAvailable()) {
    out.push_back({.Label = l.Visualizer, .Click = [v] { v->OpenVisualizer(); }});
  }
  // An empty section keeps the one the window shows.
  if (w) out.push_back({.Label = l.Settings, .Click = [w] { w->OpenSettings(""); }});
  out.push_back({.Label = l.Open, .Click = [&a] { a.Show(); }});
  if (auto* p = dynamic_cast<uiPackageActions*>(&a)) {
    out.push_back({.Label = l.InstallPackage, .Click = [p] { p->ImportPackage(); }});
  }
  if (auto* s = dynamic_cast<skinActions*>(&a)) {
    out.push_back({.Label = l.DefaultSkin, .Click = [s] { s->ResetSkin(); }});
  }
  return out;
}

std::vector<menuEntry> appGroup(menuActions& a, const menuLabels& l) {
  std::vector<menuEntry> out;
  auto* about = dynamic_cast<aboutActions*>(&a);
  auto* upd = dynamic_cast<updateMenuActions*>(&a);
  // The entry also needs the about interface, because its click falls back to the About window.
  // Whether the updater owns a window is asked at the click, not when the menu is built.
  if (about && upd && upd->UpdateCheckAvailable()) {
    auto* owner = dynamic_cast<updateWindowOwner*>(&a);
    out.push_back({.Label = l.CheckUpdates, .Click = [about, upd, owner] {
                     // The self-updater shows its own window when it has one.
                     if (owner && owner->UpdateWindowOwned()) return upd->CheckForUpdates();
                     about->OpenAbout();
                   }});
  }
  if (about) out.push_back({.Label = l.About, .Click = [about] { about->OpenAbout(); }});
  out.push_back({.Label = l.Quit, .Accel = "CmdOrCtrl+Q", .Click = [&a] { a.Quit(); }});
  return out;
}

std::vector<menuEntry> buildMenu(menuActions& a, std::vector<menuEntry> extra,
                                 const menuInput& in) {
  // Episodes have a menu of their own, which also takes over the extra entries; none of the groups
  // below are built then.
  if (in.M.Playback.Kind == ContentKind::kEpisode) return episodeBuildMenu(a, std::move(extra), in);
  // The local-and-extra group: the music folder, then the skin's entries.
  std::vector<menuEntry> local;
  if (auto* pl = dynamic_cast<playlistActions*>(&a); pl && pl->PlaylistAvailable()) {
    local.push_back({.Label = in.L.MusicFolder, .Click = [pl] { pl->OpenPlaylist(); }});
  }
  for (auto& e : extra) local.push_back(std::move(e));
  auto groups = nonEmpty({playbackGroup(a, in), stationGroup(a, in), lanGroup(a, in),
                          stationPodcastsGroup(a, in.L), std::move(local), windowGroup(a, in.L),
                          appGroup(a, in.L)});
  std::vector<menuEntry> out;
  for (size_t i = 0; i < groups.size(); ++i) {
    // A separator goes before each group but the first, so the menu neither starts nor ends with
    // one of these.
    if (i > 0) out.push_back(separatorEntry());
    for (auto& e : groups[i]) out.push_back(std::move(e));
  }
  return out;
}

// Covers kind, label, check mark, disabled flag and, in brackets, the submenu, so an entry inside
// a submenu reads differently from one beside it. Accelerators, targets and click actions are not
// part of it.
std::string menuSignature(const std::vector<menuEntry>& entries) {
  std::string s;
  for (const auto& e : entries) {
    s += fmt::format("{}|{}|{}|{}(", static_cast<int>(e.Kind), e.Label, e.Checked, e.Disabled);
    s += menuSignature(e.Sub);
    s += ")";
  }
  return s;
}

namespace {

std::vector<tray::MenuItem> convert(const std::vector<menuEntry>& entries,
                                    const std::function<void(std::vector<size_t>)>& click,
                                    std::vector<size_t>& path) {
  std::vector<tray::MenuItem> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const menuEntry& e = entries[i];
    // A separator gets no path of its own but still uses up an index, so the paths count positions
    // in the entries as they stand. In the volume submenu the steps are 0 to 3, the separator is 4
    // and Mute is 5.
    if (e.Kind == entryKind::kSeparator) {
      out.push_back({.type = tray::ItemType::kSeparator});
      continue;
    }
    tray::MenuItem it{
        .label = e.Label, .accelerator = e.Accel, .disabled = e.Disabled, .checked = e.Checked};
    path.push_back(i);
    // An entry with children becomes a plain submenu; its own kind and click action are not passed
    // on.
    if (!e.Sub.empty()) {
      it.submenu = convert(e.Sub, click, path);
    } else {
      if (e.Kind == entryKind::kCheck) it.type = tray::ItemType::kCheckbox;
      // Takes a copy of the path, since the shared vector goes on changing during the walk. An
      // entry without an action gets no click handler.
      if (e.Click) it.click = [click, p = path] { click(p); };
    }
    // Must undo the push above before the next sibling, or later paths would be one level too
    // deep.
    path.pop_back();
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

std::vector<tray::MenuItem> nativeItems(const std::vector<menuEntry>& entries,
                                        const std::function<void(std::vector<size_t>)>& click) {
  std::vector<size_t> path;
  return convert(entries, click, path);
}

// Walks one level per index: {3, 5} is child 5 of entry 3. An empty path or an index out of range
// gives null. The result points into the given entries, so it is valid only while they live
// unchanged.
const menuEntry* entryAt(const std::vector<menuEntry>& entries, const std::vector<size_t>& path) {
  const std::vector<menuEntry>* level = &entries;
  const menuEntry* e = nullptr;
  for (size_t i : path) {
    if (i >= level->size()) return nullptr;
    e = &(*level)[i];
    level = &e->Sub;
  }
  return e;
}

}  // namespace sonavel::shell
