// The tray menu as plain entries built from one model snapshot, its text
// signature (the framework menu is replaced only when it changed), and the
// conversion into the framework's menu.
//
//   auto entries = buildMenu(actions, {}, {shell.Model(), menuLabelsFor(locale)});
//   if (menuSignature(entries) != last) tray->SetMenu(nativeItems(entries, onClick));
//
// A click does not run an action captured by an older build: the native
// items carry their path, and the owner rebuilds the entries from a fresh
// model and runs the action at that path only when the signature still
// matches and the entry there still acts on the same target (see Desktop).
//
// Items whose window or service this program does not have yet (settings,
// equalizer, visualizer, About and update windows, local music, LAN,
// podcasts), and the UI package items without a skin engine, are left out
// rather than shown doing nothing.
//
// Pure values; any thread (the shell builds on the UI thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model.h"
#include "base/clock.h"
#include "framework/tray/menu.h"

namespace sonavel::shell {

enum class entryKind : int { kPlain = 0, kCheck = 1, kSeparator = 2 };

struct menuEntry {
  std::string Label;
  entryKind Kind = entryKind::kPlain;
  bool Checked = false;
  bool Disabled = false;
  std::string Accel;
  std::function<void()> Click;
  std::vector<menuEntry> Sub;
  // What a row names and acts on (the station, episode or channel it
  // plays); empty for the other items. Left out of the signature: a click
  // on a menu whose row now names something else behind the same label is
  // not run (see Desktop).
  std::string Target;
};

inline menuEntry separatorEntry() { return {.Kind = entryKind::kSeparator}; }

struct menuLabels {
  std::string Play, Pause, Open, Quit, GoLive, SleepTimer, Off, Min, Volume, Mute, Favorites,
      Stations, PrevStation, NextStation;
  std::string Locale;
  std::string InstallPackage, DefaultSkin;
  std::string Settings, Equalizer, About, Visualizer, MusicFolder, PrevTrack, NextTrack,
      CheckUpdates;
};
menuLabels menuLabelsFor(std::string_view locale);

// What the items do; the Shell's windowing half implements it.
class menuActions {
 public:
  virtual ~menuActions() = default;
  virtual void Quit() = 0;
  virtual void Select(const std::string& stationID) = 0;
  virtual void SetSleepTimer(base::Duration d) = 0;
  virtual void SetVolume(double v) = 0;
  virtual void Show() = 0;
  virtual void SkipToLive() = 0;
  virtual void Toggle() = 0;
  virtual void ToggleMute() = 0;
};

// Optional on the actions: importing a UI package (absent without a skin
// engine), and going back to the built-in skin.
class uiPackageActions {
 public:
  virtual ~uiPackageActions() = default;
  virtual void ImportPackage() = 0;
};
// Optional on the actions, each found by a cast when the menu is built:
// the local playlist, the equalizer and settings windows, the visualizer,
// the About window and the manual update check.
class playlistActions {
 public:
  virtual ~playlistActions() = default;
  // Whether a previous and a next track exist.
  virtual std::pair<bool, bool> LocalNav() = 0;
  virtual void OpenPlaylist() = 0;
  virtual bool PlaylistAvailable() = 0;
  virtual void StepLocal(int step) = 0;
};
class windowActions {
 public:
  virtual ~windowActions() = default;
  virtual void OpenEqualizer() = 0;
  virtual void OpenSettings(const std::string& section) = 0;
};
class visualActions {
 public:
  virtual ~visualActions() = default;
  virtual void OpenVisualizer() = 0;
  virtual bool VisualizerAvailable() = 0;
};
class aboutActions {
 public:
  virtual ~aboutActions() = default;
  virtual void OpenAbout() = 0;
};
class updateMenuActions {
 public:
  virtual ~updateMenuActions() = default;
  virtual void CheckForUpdates() = 0;
  virtual bool UpdateCheckAvailable() = 0;
};
class updateWindowOwner {
 public:
  virtual ~updateWindowOwner() = default;
  virtual bool UpdateWindowOwned() = 0;
};
class skinActions {
 public:
  virtual ~skinActions() = default;
  virtual void ResetSkin() = 0;
};

struct menuInput {
  app::Model M;
  menuLabels L;
};

// The station one step before (-1) or after (+1) `current` in `list`,
// wrapping at both ends; the first entry when `current` is not in it; empty
// for an empty list.
std::string neighbor(const std::vector<std::string>& list, const std::string& current, int step);
// The list station stepping walks: the favourites when at least two and the
// current station is one of them, else every station in order.
std::vector<std::string> steppingList(const app::Model& m);

std::vector<menuEntry> playbackGroup(menuActions& a, const menuInput& in);
std::vector<menuEntry> volumeAndSleep(menuActions& a, const menuInput& in);
std::vector<menuEntry> stationGroup(menuActions& a, const menuInput& in);
std::vector<menuEntry> windowGroup(menuActions& a, const menuLabels& l);
std::vector<menuEntry> appGroup(menuActions& a, const menuLabels& l);
// The whole menu: the groups with one separator between non-empty ones.
std::vector<menuEntry> buildMenu(menuActions& a, std::vector<menuEntry> extra, const menuInput& in);

std::string menuSignature(const std::vector<menuEntry>& entries);

// The framework items; an item with an action calls `click` with its path
// (the indexes from the top level down) instead of the action itself.
std::vector<framework::tray::MenuItem> nativeItems(
    const std::vector<menuEntry>& entries,
    const std::function<void(std::vector<size_t> path)>& click);
// The entry at `path`, or null.
const menuEntry* entryAt(const std::vector<menuEntry>& entries, const std::vector<size_t>& path);

// Optional on a remote (the command facade's, see core/commands.h): the
// LAN queue's steps, which the menu's next and previous use for a LAN track.
class lanStepper {
 public:
  virtual ~lanStepper() = default;
  virtual void LANNext() = 0;
  virtual void LANPrevious() = 0;
};

}  // namespace sonavel::shell
