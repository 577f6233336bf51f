// Virtual radio channels over the tracks of the current index. Each channel
// has a timeline computed from the wall clock alone, in milliseconds from
// the channel epoch 2026-01-01T00:00:00Z: its track list repeats cycle after
// cycle (in a new shuffled order per cycle when the channel shuffles, the
// order derived from the channel identifier and the cycle number), so every
// request, every relay and every restart of the server agrees on what plays.
//
//   auto [set, results] = channels::Build(ctx, db, rev, roots, &playlists, check, cfg.Channels);
//   std::shared_ptr<const channels::Channel> ch = set->Get("ch_jazz");
//   channels::Position p = ch->At(clock.Now(), 5);   // track, offset, the next 5 items
//
// "schedule" channels are followed by clients; "icy" channels are also
// relayed as one endless MP3 stream with ICY titles (relay.h).
//
// Thread safety: a Set and its channels are shared read-only; At may be
// called from any number of threads (each channel guards its small cache of
// cycle orders with its own mutex). Build runs on one thread and touches no
// published state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io/io.h"
#include "base/sqlite/sqlite.h"
#include "lanserver/config/config.h"
#include "lanserver/paths/paths.h"

namespace sonavel::lanserver::channels {

// 2026-01-01T00:00:00Z.
inline constexpr int64_t kEpochUnixMs = 1'767'225'600'000;

struct Item {
  std::string TrackID;
  int64_t DurMs = 0;  // > 0
  friend bool operator==(const Item&, const Item&) = default;
};

// Where a channel's timeline stands at an instant.
struct Position {
  std::string TrackID;
  int64_t DurMs = 0;
  int64_t OffsetMs = 0;
  std::vector<Item> Next;
};

class Channel {
 public:
  Channel(std::string id, std::string name, std::string description, std::string mode, bool shuffle,
          std::vector<Item> items, int sampleRate, int channels);

  const std::string ID, Name, Description;
  const std::string Mode;  // "schedule" or "icy"
  const bool Shuffle;
  const std::vector<Item> Items;  // in source order
  const int SampleRate;           // icy only
  const int Channels;             // icy only

  int64_t TotalMs() const { return total_; }
  // The track at `t`, the offset into it, and the next `n` items (across
  // cycle ends, each cycle in its own order).
  Position At(base::WallTime t, int n) const;

  // The order of one cycle: position k plays Items[perm[k]], starting at
  // start[k] ms into the cycle.
  struct CycleOrder {
    std::vector<size_t> perm;
    std::vector<int64_t> start;
  };
  std::shared_ptr<const CycleOrder> order(int64_t cycle) const;

 private:
  const int64_t total_;
  mutable std::mutex mu_;
  mutable std::map<int64_t, std::shared_ptr<const CycleOrder>> cache_;  // guarded by mu_; <= 2
};

// The channels of one index revision.
class Set {
 public:
  int64_t Revision = 0;
  std::shared_ptr<const Channel> Get(std::string_view id) const;
  const std::vector<std::shared_ptr<const Channel>>& List() const { return list_; }
  void Add(std::shared_ptr<const Channel> c);

 private:
  std::vector<std::shared_ptr<const Channel>> list_;
  std::unordered_map<std::string, std::shared_ptr<const Channel>> byID_;
};

// One per configured channel, in configuration order.
struct Result {
  std::string ID;
  int64_t Tracks = 0;
  int64_t Skipped = 0;
  std::string Refused;  // empty when the channel is on
  friend bool operator==(const Result&, const Result&) = default;
};

struct Built {
  std::shared_ptr<const Set> set;
  std::vector<Result> results;
};

// Builds every configured channel against the index `db` of revision `rev`.
// `roots` are the music roots as configured; `playlists` is a guard over the
// playlist folder alone (null when there is none); `safeRel` is the root
// guard's SafeRel. Never fails as a whole: each problem refuses one channel.
Built Build(const base::Context& ctx, base::sqlite::Database& db, int64_t rev,
            const std::vector<std::string>& roots, const paths::Guard* playlists,
            const std::function<bool(std::string_view)>& safeRel,
            const std::vector<config::Channel>& configured);

// An M3U list: relative paths to the music roots (absolute lines made
// relative to the first root that holds them), and the lines skipped.
struct Playlist {
  std::vector<std::string> paths;
  int64_t skipped = 0;
};
Playlist ParsePlaylist(base::io::Reader& r, const std::vector<std::string>& roots,
                       const std::function<bool(std::string_view)>& safeRel);

// The shuffle generator.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = s_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t s_;
};

// The seed of a cycle's shuffle: the first 8 bytes (big-endian) of the
// SHA-256 of the identifier, a zero byte and the cycle number in decimal.
uint64_t seedOf(std::string_view id, int64_t cycle);

}  // namespace sonavel::lanserver::channels
