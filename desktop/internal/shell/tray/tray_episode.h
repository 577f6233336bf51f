// The tray menu's podcast and LAN parts: the whole menu used while a podcast
// episode plays, the Podcasts submenu, and the LAN group with the server's
// channels and the own LAN server's status line.
//
//   if (model.Playback.Kind == ContentKind::kEpisode) entries = episodeBuildMenu(a, extra, in);
//
// Capabilities are tested on the actions object at build time: an item whose
// capability the actions lack is left out.
//
// Pure values; the capability calls (PodMenu, PodSubscriptions) run at build
// time on the caller's thread (the shell builds on the UI thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/lan.h"
#include "shell/tray/tray_menu.h"

namespace sonavel::shell {

// An episode offered in the Podcasts submenu.
struct PodMenuItem {
  std::string Key;
  std::string Title;
};

class podMenuActions {
 public:
  virtual ~podMenuActions() = default;
  virtual void OpenPodcasts() = 0;
  virtual void PlayEpisode(const std::string& key) = 0;
  virtual std::vector<PodMenuItem> PodMenu() = 0;
};

class podRefreshActions {
 public:
  virtual ~podRefreshActions() = default;
  // True when at least one podcast is followed.
  virtual bool PodSubscriptions() = 0;
  virtual void RefreshPodcasts() = 0;
};

class episodeActions {
 public:
  virtual ~episodeActions() = default;
  virtual void SetSleepAtEndOfEpisode(bool on) = 0;
  virtual void SetSpeed(double rate) = 0;
  virtual void SkipBy(base::Duration d) = 0;
};

class lanChannelActions {
 public:
  virtual ~lanChannelActions() = default;
  virtual void PlayLANChannel(const app::LANChannel& channel) = 0;
};

// The menu while an episode is the content.
std::vector<menuEntry> episodeBuildMenu(menuActions& a, std::vector<menuEntry> extra,
                                        const menuInput& in);
std::vector<menuEntry> episodePlaybackGroup(menuActions& a, const menuInput& in);
std::vector<menuEntry> episodeSleepGroup(menuActions& a, const menuInput& in);
std::vector<menuEntry> podcastsMenuGroup(menuActions& a, const menuLabels& l);
// The podcasts group of the normal menu: only while a podcast is followed.
std::vector<menuEntry> stationPodcastsGroup(menuActions& a, const menuLabels& l);
std::vector<menuEntry> lanGroup(menuActions& a, const menuInput& in);

// The own LAN server's status line, with the nouns agreeing with the counts
// (Russian plural forms).
std::string lanServerRow(std::string_view locale, int clients, int streams);
// A playback rate as the speed submenu shows it: 0.5× (0,5× in Russian).
std::string rateLabel(std::string_view locale, double rate);
// Time left of an episode: 1 h 5 min left (осталось 1 ч 5 мин).
std::string podLeftText(std::string_view locale, base::Duration left);

}  // namespace sonavel::shell
