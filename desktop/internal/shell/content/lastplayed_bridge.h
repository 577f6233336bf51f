// What plays, as a last played record, and the records as the panel's
// Continue shelf items.
//
//   lastPlayedFeeds feeds{.playingFile = [&] { return local->playingFileRecord(); },
//                         .showFacts = [&](auto key) { return pods->showFacts(key); }};
//   noteLastPlayed(list.get(), snapshot, feeds);     // every refresh
//   auto items = lastItemsOf(cs ? cs->shelf() : list->list(), feeds.showArt);
//
// Idle and failed playback, LAN tracks and channels give no record; an
// episode needs its key, a station its identifier, a local file the
// controller's current track. Every feed may be empty (no podcast bridge,
// no local music).
//
// Threads: on the UI thread (the refresh); the feeds are asked before the
// list's lock is taken.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "playback/types.h"
#include "shell/content/lastplayed.h"

namespace sonavel::shell {

struct lastPlayedFeeds {
  std::function<std::optional<lastPlayedRecord>()> playingFile;
  // (show key, art address) of the podcast bridge's current episode.
  std::function<std::pair<std::string, std::string>(const std::string& episodeKey)> showFacts;
  std::function<std::string(const std::string& episodeKey)> feedURL;
  // The podcast cover address of a show key.
  std::function<std::string(const std::string& showKey)> showArt;
};

std::optional<lastPlayedRecord> lastRecordOf(const playback::Snapshot& s, const lastPlayedFeeds& f);
// Builds the record (with the feed address of an episode) and notes it;
// nothing without a list.
void noteLastPlayed(lastPlayed* list, const playback::Snapshot& s, const lastPlayedFeeds& f);

enum class LastKind : int { kStation = 0, kEpisode = 1, kFile = 2 };

struct LastEpisode {
  std::string Key, ShowKey, Title, Show, ShowArt;
  std::chrono::milliseconds Length{0}, Position{0};
  bool operator==(const LastEpisode&) const = default;
};

// One item of the Continue shelf.
struct LastItem {
  LastKind Kind = LastKind::kStation;
  std::string ID;
  std::string Title, Sub;                 // files
  std::chrono::milliseconds Duration{0};  // files
  LastEpisode Episode;                    // episodes
  bool operator==(const LastItem&) const = default;
};

std::vector<LastItem> lastItemsOf(const std::vector<lastPlayedRecord>& recs,
                                  const std::function<std::string(const std::string&)>& showArt);

}  // namespace sonavel::shell
