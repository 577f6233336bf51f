// Which LAN track plays next: the context the user started from (an album,
// an artist, a folder, a track), its play order (in order or shuffled with
// the chosen track first), a hand-filled up-next list that always goes
// first, and the last 20 skipped tracks with their reasons. It plays nothing
// itself: the App asks it for a track and plays it with PlayTrackAt.
//
//   playback::Queue q;
//   auto [first, ok] = q.SetContext({.Kind = "album", .ID = id, .Tracks = tracks}, 3, false);
//   ... the track ended:     auto [next, more] = q.Ended();
//   q.PlayNext(t); q.AddToQueue(t); q.Skip("format");
//   playback::QueueSnapshot s = q.Snapshot();     // copies
//
// A track is playable when its Unsupported text is empty; unplayable context
// tracks are passed over and recorded as skipped.
//
// Thread safety: none of its own; the App calls it under its LAN mutex.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "playback/types.h"

namespace sonavel::playback {

struct QueueContext {
  std::string Kind;  // only "album" has a meaning here (InAlbumOrder)
  std::string ID;
  std::string Title;
  std::vector<TrackInfo> Tracks;
};

struct Skip {
  TrackInfo Track;
  std::string Reason;
};

struct QueueContextInfo {
  std::string Kind, ID, Title;
  int Index = -1;  // the queue's position in the play order
  int Len = 0;     // length of the play order
  bool Shuffled = false;
};

struct QueueSnapshot {
  QueueContextInfo Context;
  TrackInfo Current;
  std::vector<TrackInfo> UpNext;
  std::vector<TrackInfo> Next;  // the context after the position, at most 100
  std::vector<playback::Skip> Skipped;
};

class Queue {
 public:
  // Sets the random draw: n → an integer in [0, n) (an answer outside it
  // counts as 0). Empty: the platform's.
  void SetRand(std::function<int(int)> rnd);
  // Replaces the context and restarts the position (up next and the skip
  // history stay); the first track to play, if any. `start` is clamped;
  // shuffled, the start track plays first.
  std::pair<TrackInfo, bool> SetContext(const QueueContext& ctx, int start, bool shuffle);
  // After a track ended: the first playable up-next track, else the next
  // playable context track.
  std::pair<TrackInfo, bool> Ended();
  std::pair<TrackInfo, bool> Next() { return Ended(); }
  // Records the current track as skipped with `reason`, then as Ended.
  std::pair<TrackInfo, bool> Skip(const std::string& reason);
  // Back to the context track (from up next), or the previous playable one;
  // else the current track unchanged (the caller plays it from its start).
  std::pair<TrackInfo, bool> Previous();
  void PlayNext(const TrackInfo& t);
  void AddToQueue(const TrackInfo& t);
  void RemoveUpNext(int index);
  void ClearUpNext();
  std::pair<TrackInfo, bool> Current() const { return {cur_, has_}; }
  // A current context track, not shuffled, in an "album" context.
  bool InAlbumOrder() const;
  QueueSnapshot Snapshot() const;

 private:
  std::pair<TrackInfo, bool> contextStep();
  void record(const TrackInfo& t, const std::string& reason);
  int Draw(int n);

  QueueContext ctx_;
  std::vector<int> order_;
  int pos_ = -1;
  bool shuffled_ = false;
  std::vector<TrackInfo> upNext_;
  TrackInfo cur_;
  bool has_ = false;
  bool fromUp_ = false;
  std::vector<playback::Skip> skipped_;
  std::function<int(int)> rnd_;
};

}  // namespace sonavel::playback
