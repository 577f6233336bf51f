// The value types of the local-music plugin and its position keeper: the
// `Track` record, the `Queue` with its move counter, the controller's
// `Snapshot`, and the `Row`s of the local files list.
//
//   localmusic::Queue q(tracks);
//   auto m = q.Select(2);            // m.track, m.gen (the play's ticket), m.moved
//   ... when that play ends:  q.Ended(m.gen)  → the next track, or nothing
//   for (const Row& r : Rows(snapshot)) ...
//
// A move's generation is the ticket of the play it starts: a report about
// that play counts only while the queue's generation still equals it, so a
// late end report of an older play changes nothing.
//
// Thread safety: every Queue method holds the queue's own mutex for its whole
// run, including the picker of EndedWith, which must not call back into the
// queue. Track, Snapshot and Row are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sonavel::plugins::localmusic {

// One file of the chosen folder (the music folder's record, copied field by
// field).
struct Track {
  std::string ID;    // the file's identifier within one scan
  std::string Name;  // the file name inside the folder
  std::string Title, Artist, Album, Genre;
  bool HasCover = false;

  // "Artist — Title", the title alone, or the file name without its
  // extension (also when only the artist is set).
  std::string Display() const;
  friend bool operator==(const Track&, const Track&) = default;
};

// What the controller reports: a copy the caller owns.
struct Snapshot {
  std::vector<Track> Tracks;
  int Current = -1;     // index of the current track, -1 for none
  bool Error = false;   // the last play request or the current track failed
  bool Active = false;  // a track plays or waits to play
  bool Shuffle = false;
};

// One line of the local files list.
struct Row {
  int Index = 0;
  std::string Display;
  std::string Artist, Title, Album, Genre;  // as the track has them (not trimmed)
  bool HasCover = false;
  bool Playing = false;   // current and the snapshot is active
  bool Current = false;   // the current track
  bool Favorite = false;  // always false here; the shell fills it in
};

std::vector<Row> Rows(const Snapshot& s);

// The result of a move: the track moved to (empty when none), the queue's
// generation after the call, and whether it moved.
struct Move {
  Track track;
  uint64_t gen = 0;
  bool moved = false;
};

class Queue {
 public:
  Queue() = default;
  explicit Queue(std::vector<Track> tracks) : tracks_(std::move(tracks)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // To index i when it lies in the list (the generation grows by one).
  Move Select(int i);
  // Select(index + 1); from no current track, index 0.
  Move Next();
  // Select(index - 1); fails at index 0 and with no current track.
  Move Previous();
  // After the play of generation g ended: the next track in list order.
  // At the last track nothing moves but the generation still grows, so a
  // second report with the same g changes nothing. Another g, or no current
  // track: nothing.
  Move Ended(uint64_t g);
  // The same with the next index chosen by `picker` (given the current
  // index; answers the index and whether one was found). An index outside
  // the list moves nothing but raises the generation.
  Move EndedWith(uint64_t g, const std::function<std::pair<int, bool>(int)>& picker);

  int Index() const;
  // A current track exists and g is the queue's generation.
  bool Current(uint64_t g) const;
  // New records for the same files (same length, same IDs in the same
  // order): stored, index and generation kept; true. Otherwise nothing.
  bool UpdateTracks(const std::vector<Track>& tracks);

 private:
  Move SelectLocked(int i);

  mutable std::mutex mu_;
  std::vector<Track> tracks_;  // guarded by mu_
  int index_ = -1;             // guarded by mu_
  uint64_t gen_ = 0;           // guarded by mu_
};

}  // namespace sonavel::plugins::localmusic
