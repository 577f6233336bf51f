/*
 * Settles which of two podcast records wins, recognises podcast kinds and keys, and writes records
 * back as JSON. An episode's position and played flag are merged as two separate pairs of value
 * and stamp, while a show's speed record is taken whole from one side. Stamps are compared as
 * text, so they must share one fixed-width format for text order to be time order. No function
 * keeps state between calls.
 */
#include "contracts/account-sync/podcast.h"

#include <algorithm>

#include "base/json/write.h"
#include "contracts/account-sync/checks.h"

namespace sonavel::contracts::accountsync {

namespace {

// Decimal texts without leading zeros: the longer is larger.
bool NumberGreater(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

}  // namespace

EpisodeState MergeEpisodeState(const std::optional<EpisodeState>& current,
                               const EpisodeState& next) {
  EpisodeState out = current.value_or(EpisodeState{});
  if (out.ShowKey.empty()) out.ShowKey = next.ShowKey;
  // Value and stamp are copied together, so a position never carries another record's time. A next
  // position without a stamp is ignored, even when there is no current state. On equal stamps
  // "120000" beats "90000" by length, where plain text order would choose the 9.
  if (!next.PositionAt.empty() &&
      (out.PositionAt.empty() || next.PositionAt > out.PositionAt ||
       (next.PositionAt == out.PositionAt && NumberGreater(next.PositionMs, out.PositionMs)))) {
    out.PositionMs = next.PositionMs;
    out.PositionAt = next.PositionAt;
  }
  // Needs both a stamp and a flag. On equal stamps only true over false changes the result, so the
  // merge gives played in either order.
  if (!next.PlayedAt.empty() && next.Played &&
      (out.PlayedAt.empty() || !out.Played || next.PlayedAt > out.PlayedAt ||
       (next.PlayedAt == out.PlayedAt && *next.Played && !*out.Played))) {
    out.Played = next.Played;
    out.PlayedAt = next.PlayedAt;
  }
  return out;
}

ShowSpeed MergeShowSpeed(const std::optional<ShowSpeed>& current, const ShowSpeed& next) {
  if (!current || current->SpeedAt.empty()) return next;
  // With one digit before the point, text order is numeric order: "1.5" beats "1.2" on equal
  // stamps.
  if (next.SpeedAt > current->SpeedAt ||
      (next.SpeedAt == current->SpeedAt && next.Speed > current->Speed)) {
    return next;
  }
  return *current;
}

bool ResumePosition(const EpisodeState& s) {
  if (s.PositionAt.empty()) return false;
  // Strictly earlier: a position stamped in the same second as the played mark is still resumed.
  return !(s.Played.value_or(false) && s.PositionAt < s.PlayedAt);
}

bool CreateConflictApplied(std::string_view type, std::string_view ns, std::string_view kind,
                           std::string_view key, std::string_view status,
                           const CurrentRecord& current) {
  const bool kindOK = kind == "podcastSubscription" || kind == "podcastShowBookmark" ||
                      kind == "podcastEpisodeBookmark";
  return kindOK && type == "create" && status == "conflict" && !current.Deleted &&
         current.Namespace == ns && current.Kind == kind && current.Key == key;
}

base::Result<void> CheckFeedURL(std::string_view address) { return CheckStationURL(address); }

bool IsPodcastKind(std::string_view kind) {
  return kind == "podcastSubscription" || kind == "podcastShowBookmark" ||
         kind == "podcastEpisodeBookmark" || kind == "podcastEpisodeState" ||
         kind == "podcastShowSpeed";
}

bool podcastKey(std::string_view kind, std::string_view key) {
  if (kind == "podcastShowSpeed" || kind == "podcastShowBookmark" ||
      kind == "podcastSubscription") {
    return isShowKey(key);
  }
  if (kind == "podcastEpisodeState" || kind == "podcastEpisodeBookmark") {
    // Upper-case hex digits are refused, so a key has one spelling.
    return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  }
  return false;
}

std::string EpisodeStateJSON(const EpisodeState& s) {
  base::json::Writer w(base::json::Escaping::kStandard);
  w.BeginObject();
  if (!s.ShowKey.empty()) w.Member("showKey", s.ShowKey);
  if (!s.PositionMs.empty()) w.Member("positionMs", s.PositionMs);
  if (!s.PositionAt.empty()) w.Member("positionAt", s.PositionAt);
  // Tests presence, not value: a recorded false is written out, an absent flag is not.
  if (s.Played) w.Member("played", *s.Played);
  if (!s.PlayedAt.empty()) w.Member("playedAt", s.PlayedAt);
  w.EndObject();
  return w.Finish().value_or(std::string());
}

std::string ShowSpeedJSON(const ShowSpeed& s) {
  base::json::Writer w(base::json::Escaping::kStandard);
  w.BeginObject();
  if (!s.Speed.empty()) w.Member("speed", s.Speed);
  if (!s.SpeedAt.empty()) w.Member("speedAt", s.SpeedAt);
  w.EndObject();
  return w.Finish().value_or(std::string());
}

}  // namespace sonavel::contracts::accountsync
