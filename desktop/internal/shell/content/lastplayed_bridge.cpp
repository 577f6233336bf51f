/*
 * Turns a playback snapshot into a last played record, and stored records into shelf items. On the
 * way in, noteLastPlayed lets lastRecordOf choose the kind, adds an episode's feed address and
 * hands the result to the list, which sets the time. On the way out, lastItemsOf keeps the order
 * of the records.
 */
#include "shell/content/lastplayed_bridge.h"

namespace sonavel::shell {

using playback::ContentKind;
using playback::State;

std::optional<lastPlayedRecord> lastRecordOf(const playback::Snapshot& s,
                                             const lastPlayedFeeds& f) {
  if (s.State == State::kIdle || s.State == State::kFailed) return std::nullopt;
  if (s.Kind == ContentKind::kLanTrack || s.Kind == ContentKind::kLanChannel) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.Duration).count();
  if (s.Kind == ContentKind::kEpisode) {
    if (s.Episode.Key.empty()) return std::nullopt;
    lastPlayedRecord r{.Kind = "episode",
                       .Key = s.Episode.Key,
                       .Title = s.Episode.Title,
                       .Sub = s.Episode.Show,
                       .LenMS = ms};
    // Without this feed the show key and art stay empty, and lastItemsOf then gives the episode no
    // cover, since it looks covers up by show key.
    if (f.showFacts) std::tie(r.ShowKey, r.Art) = f.showFacts(s.Episode.Key);
    return r;
  }
  if (!s.Local) {
    if (s.StationID.empty()) return std::nullopt;
    return lastPlayedRecord{.Kind = "station", .Key = s.StationID};
  }
  if (!f.playingFile) return std::nullopt;
  auto r = f.playingFile();
  // The file feed (playingFileRecord) leaves the length at 0, so it is filled in here from the
  // snapshot.
  if (r) r->LenMS = ms;
  return r;
}

void noteLastPlayed(lastPlayed* list, const playback::Snapshot& s, const lastPlayedFeeds& f) {
  if (list == nullptr) return;
  auto r = lastRecordOf(s, f);
  if (!r) return;
  if (r->Kind == "episode" && f.feedURL) r->FeedURL = f.feedURL(r->Key);
  // Calling this on each refresh is cheap: for an unchanged first record note returns false and
  // writes nothing.
  list->note(std::move(*r));
}

std::vector<LastItem> lastItemsOf(const std::vector<lastPlayedRecord>& recs,
                                  const std::function<std::string(const std::string&)>& showArt) {
  using std::chrono::milliseconds;
  std::vector<LastItem> out;
  for (const lastPlayedRecord& r : recs) {
    if (r.Kind == "file") {
      out.push_back({.Kind = LastKind::kFile,
                     .ID = r.Key,
                     .Title = r.Title,
                     .Sub = r.Sub,
                     .Duration = milliseconds(r.LenMS)});
    } else if (r.Kind == "episode") {
      LastItem it{.Kind = LastKind::kEpisode, .ID = r.Key};
      it.Episode = {.Key = r.Key,
                    .ShowKey = r.ShowKey,
                    .Title = r.Title,
                    .Show = r.Sub,
                    .ShowArt = showArt && !r.ShowKey.empty() ? showArt(r.ShowKey) : "",
                    .Length = milliseconds(r.LenMS),
                    .Position = milliseconds(r.PosMS)};
      out.push_back(std::move(it));
    } else if (r.Kind == "station") {
      // A station carries only its identifier; a record of some other kind is left out.
      out.push_back({.Kind = LastKind::kStation, .ID = r.Key});
    }
  }
  return out;
}

}  // namespace sonavel::shell
