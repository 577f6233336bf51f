// Podcast records of account sync: followed shows, bookmarks, each
// episode's listening state and each show's speed. Their data goes through
// NormalizeRecordData (records.h) like every kind's; this header adds the
// merges of the two kinds whose patches carry no base version.
//
//   EpisodeState merged = MergeEpisodeState(stored, pulled);
//   if (ResumePosition(merged)) store.SetPosition(merged.PositionMs);
//
// Merges are last-writer-wins by time stamp with fixed tie-breaks; for valid
// records the merged position, played flag and speed do not depend on which
// of two states is taken as the current one.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::contracts::accountsync {

struct EpisodeState {
  std::string ShowKey;
  std::string PositionMs;      // decimal text
  std::string PositionAt;      // whole-second stamp
  std::optional<bool> Played;  // absent differs from false
  std::string PlayedAt;
  bool operator==(const EpisodeState&) const = default;
};

struct ShowSpeed {
  std::string Speed;  // "0.5" .. "3.0"
  std::string SpeedAt;
  bool operator==(const ShowSpeed&) const = default;
};

EpisodeState MergeEpisodeState(const std::optional<EpisodeState>& current,
                               const EpisodeState& next);
ShowSpeed MergeShowSpeed(const std::optional<ShowSpeed>& current, const ShowSpeed& next);
// Whether the recorded position is the one to resume from: not when the
// episode was marked played after the position was recorded.
bool ResumePosition(const EpisodeState& state);

// The service's current record for a key, as a push result carries it.
struct CurrentRecord {
  std::string Namespace, Kind, Key;
  bool Deleted = false;
};
// True when a podcast follow or bookmark "create" answered "conflict" met a
// live record of the same key: the create counts as applied.
bool CreateConflictApplied(std::string_view type, std::string_view ns, std::string_view kind,
                           std::string_view key, std::string_view status,
                           const CurrentRecord& current);

// Feed addresses follow the station address rule (CheckStationURL).
// Errors: ErrURLInvalid, ErrURLSecret.
base::Result<void> CheckFeedURL(std::string_view address);
bool IsPodcastKind(std::string_view kind);
// A show key for the show kinds, an episode key for the episode kinds.
bool podcastKey(std::string_view kind, std::string_view key);

// {"showKey","positionMs","positionAt","played","playedAt"} / {"speed","speedAt"},
// empty members left out: record data for NormalizeRecordData.
std::string EpisodeStateJSON(const EpisodeState& s);
std::string ShowSpeedJSON(const ShowSpeed& s);

}  // namespace sonavel::contracts::accountsync
