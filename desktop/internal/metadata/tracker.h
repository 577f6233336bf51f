// The track that is playing now, for one station and one playback
// generation at a time, fed by stream titles (normalised by the now-playing
// plugin) and local file tags; and the title operations of metadata/text
// and SplitStationName (metadata/stationname) under this component's name.
//
//   metadata::Tracker tracker;                      // one per now-playing bridge
//   tracker.Begin(stationID, gen);                  // station or generation changed
//   auto [track, changed] = tracker.Observe({stationID, gen, metadata::SourceStream,
//                                            metadata::Parse(raw, stationName), now});
//   if (changed) Notify(track);
//   // artwork, before publishing a cover found for `ref`:
//   if (tracker.IsCurrent(ref.StationID, ref.Generation, ref.Seq)) Publish(cover);
//
// Threads: every Tracker operation may be called from any task at once; each
// takes the tracker's private mutex for its whole run and calls nothing
// outside this component under it. Results are copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "metadata/stationname/stationname.h"  // SplitStationName, offered here too
#include "metadata/text/text.h"

namespace sonavel::metadata {

using text::Kind;
using text::Parsed;

// Where an observation comes from; a higher source outranks a lower one.
enum Source : int {
  SourceNone = 0,    // an empty track
  SourceStream = 1,  // a stream title normalised by the now-playing plugin
  SourceLocal = 3,   // the tags of the local music file that plays
};

struct Observation {
  std::string StationID;
  uint64_t Generation = 0;
  metadata::Source Source = SourceNone;
  text::Parsed Parsed;
  std::chrono::system_clock::time_point ObservedAt{};  // not read by the tracker
};

// A compact reference to a track.
struct Ref {
  std::string StationID;
  uint64_t Generation = 0;
  uint64_t Seq = 0;  // 0: no track
  bool operator==(const Ref&) const = default;
};

struct Track {
  std::string StationID;
  uint64_t Generation = 0;
  uint64_t Seq = 0;                      // 0 marks an empty track
  metadata::Source Source = SourceNone;  // the highest that reported it
  text::Kind Kind = text::Kind::kEmpty;
  std::string Artist;
  std::string Title;
  std::string Raw;
  double Confidence = 0;  // the highest reported
  std::string Key;        // the identity: IdentityKey, or 0x00 and "empty" / "junk"

  metadata::Ref Ref() const { return {StationID, Generation, Seq}; }
  // A track worth a cover search: kTrack, artist and title, confidence >= 0.5.
  bool Searchable() const;
  bool operator==(const Track&) const = default;
};

class Tracker {
 public:
  // Starts tracking `stationID` at `generation`: no current track; sequence
  // numbers go on from the last one handed out. Generation 0 refuses every
  // observation until the next Begin.
  void Begin(std::string_view stationID, uint64_t generation);
  // Applies one observation. True exactly when a new current track started
  // (then the Track is it); for a repeat, the updated current track and
  // false; for a refused observation (another station or generation, a
  // lower source, an empty first title) an empty Track and false.
  std::pair<Track, bool> Observe(const Observation& o);
  // A copy of the current track, and whether there is one.
  std::pair<Track, bool> Current() const;
  // True when the current track is exactly this one.
  bool IsCurrent(std::string_view stationID, uint64_t generation, uint64_t seq) const;

 private:
  mutable std::mutex mu_;
  std::string station_;  // guarded by mu_
  uint64_t gen_ = 0;     // guarded by mu_
  uint64_t seq_ = 0;     // guarded by mu_; only grows
  Track cur_;            // guarded by mu_
  bool has_ = false;     // guarded by mu_
};

// The title operations of metadata/text.
inline Parsed Parse(std::string_view raw, std::string_view stationName) {
  return text::Parse(raw, stationName);
}
inline std::string IdentityKey(std::string_view artist, std::string_view title) {
  return text::IdentityKey(artist, title);
}
inline std::string MatchKey(std::string_view s) { return text::MatchKey(s); }
inline double Similarity(std::string_view a, std::string_view b) { return text::Similarity(a, b); }

}  // namespace sonavel::metadata
