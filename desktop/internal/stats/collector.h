// Listening statistics per UTC day: bytes received, play time per station
// and genre, track changes, and the stations and genres heard.
//
//   auto c = stats::Collector::New(store.StatsDB(), &clock);
//   (*c)->RecordBytes(4096);                                   // feed tasks, lock-free
//   (*c)->RecordPlayingInterval("st_1", {"jazz"}, before, now);  // the sampler, once a second
//   SONAVEL_RETURN_IF_ERROR((*c)->Flush());                    // every 15 s
//   auto week = (*c)->QueryReport(stats::Period::kWeek);
//
// Counts live in memory per day until a flush adds them to the usage tables
// of the library file (one transaction per day, additive upserts, so a day
// may be written any number of times); the queries read the tables and the
// memory together. The collector works on the library's shared connection
// (library/conn.h) and takes the connection lock for every statement and
// transaction, so its writes never join a library transaction; it never
// takes the library store's mutex.
//
// A write that finds the library file's write lock held by another
// connection lets the collector's mutex and the connection lock go and tries
// again (library/busy.h), so a locked file holds up neither the store's
// reads nor the recording; the counts stay pending until a write succeeds.
// A flush the quit cuts short that way (library/leaving.h) keeps the
// pending counts in a side file beside the library file
// (library::unsavedListeningPath), as the store keeps a setting; the next collector
// of that file takes them back and its first write that lands adds them.
//
// Thread safety: RecordBytes may be called from any thread and never blocks
// or allocates. Every other operation takes the collector's mutex for its
// whole run, database work included (a write's pauses between tries
// excepted); the observer is called with that mutex held and must not call
// back into the collector. Lock order: the collector's mutex, then the
// connection lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "library/busy.h"
#include "library/conn.h"
#include "stats/ring.h"

namespace sonavel::stats {

inline const base::ErrorId ErrNilDatabase{"stats: nil database"};
// Some byte counts found the overflow queue full and were lost; reported
// once by the next Flush, after every pending day was written.
inline const base::ErrorId ErrOverflow{"statistics traffic queue overflow"};
inline const base::ErrorId ErrPeriod{"stats: unknown period"};

enum class Period { kToday = 0, kWeek = 1, kMonth = 2, kAllTime = 3 };

struct Usage {
  int64_t BytesReceived = 0;
  int64_t PlayTimeSeconds = 0;
  int64_t TrackChanges = 0;
  int64_t StationCount = 0;
  int64_t GenreCount = 0;
  bool operator==(const Usage&) const = default;
};

struct DayUsage {
  std::string Day;  // "YYYY-MM-DD"
  int64_t BytesReceived = 0;
  int64_t PlayTimeSeconds = 0;
  int64_t TrackChanges = 0;
  bool operator==(const DayUsage&) const = default;
};

struct IDNanos {
  std::string ID;
  int64_t Nanos = 0;
  bool operator==(const IDNanos&) const = default;
};
using StationUsage = IDNanos;
using GenreUsage = IDNanos;

struct Report {
  stats::Usage Usage;
  std::vector<DayUsage> Days;  // ascending
  int64_t PlayTimeNanos = 0;
  std::vector<GenreUsage> Genres;      // by time, largest first, then identifier
  std::vector<StationUsage> Stations;  // likewise
};

struct DayListening {
  std::string Day;
  std::map<std::string, int64_t> Stations;  // whole seconds
  std::map<std::string, int64_t> Genres;
  bool operator==(const DayListening&) const = default;
};

// Called for every recorded piece of play time (one call per day of an
// interval): day text, station, nanoseconds, genre shares in nanoseconds.
using Observer = std::function<void(const std::string& day, const std::string& station,
                                    int64_t nanos, const std::map<std::string, int64_t>& genres)>;

class Collector {
 public:
  // Makes sure the usage tables exist (creating what is missing). Errors:
  // ErrNilDatabase, library::ErrConnClosed, database errors. `clock` must
  // outlive the collector; SystemClock when null.
  static base::Result<std::unique_ptr<Collector>> New(library::ConnPtr db,
                                                      base::Clock* clock = nullptr);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Writes what is pending to the current database, then moves to `db`.
  // Errors: ErrNilDatabase, write and schema errors (the current database
  // stays in use). When the current connection was already closed, the
  // pending counts move on to `db` instead of being lost.
  base::Result<void> SetDB(library::ConnPtr db);
  void SetObserver(Observer obs);

  // Counts received bytes for today; a count of 0 or less is ignored.
  // Lock-free; never blocks or allocates.
  void RecordBytes(int64_t n) noexcept;
  // Counts the play time between two instants, split at UTC midnights.
  void RecordPlayingInterval(std::string_view stationID, const std::vector<std::string>& genres,
                             base::WallTime start, base::WallTime end);
  void RecordPlaying(std::string_view stationID, const std::vector<std::string>& genres,
                     double seconds);
  void RecordTrackChange();
  // Notes the station and genres as heard today, with no play time.
  void RecordStation(std::string_view stationID, const std::vector<std::string>& genres);

  // Writes every pending day. While another connection holds the file's
  // write lock it tries again until `patience` has passed or `stop` (when
  // given) is set, then gives up with sqlite::ErrBusy, unless the quit has
  // begun and the counts could be kept in the side file. Errors: database
  // errors (the failed day and later ones stay pending),
  // library::ErrConnClosed, ErrOverflow.
  base::Result<void> Flush(std::chrono::milliseconds patience = library::kBusyTimeout,
                           const std::atomic<bool>* stop = nullptr);
  base::Result<void> Close() { return Flush(); }
  // Deletes all statistics, stored and pending; waits for a locked file as
  // Flush does.
  base::Result<void> Reset(std::chrono::milliseconds patience = library::kBusyTimeout,
                           const std::atomic<bool>* stop = nullptr);

  // The report of a period (tables and memory). ErrPeriod for another value.
  base::Result<Report> QueryReport(Period p);
  base::Result<Usage> Query(Period p);
  // Per day, station and genre listening in whole seconds over [first, last].
  base::Result<std::vector<DayListening>> DailyListening(std::string_view firstDay,
                                                         std::string_view lastDay);

  // One day of counts in memory (exposed for the queries' file).
  struct Bucket {
    int64_t bytes = 0;
    int64_t playNanos = 0;
    int64_t tracks = 0;
    std::set<std::string> stations;
    std::set<std::string> genres;
    std::map<std::string, int64_t> genreNanos;
    std::map<std::string, int64_t> stationNanos;
    bool Empty() const;
  };

 private:
  struct ByteSlot {
    std::atomic<int64_t> day{0};  // 0: never used
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> reinit{false};
  };
  struct ByteEvent {
    int64_t day = 0;
    int64_t bytes = 0;
  };

  Collector(library::ConnPtr db, base::Clock& clock);
  int64_t todayNumber() const;
  Bucket& bucketLocked(int64_t day);
  void collectBytesLocked();
  void addPlayLocked(Bucket& b, int64_t nanos, const std::string& station,
                     const std::vector<std::string>& genres);
  void observeLocked(const std::string& day, const std::string& station, int64_t nanos,
                     const std::vector<std::string>& genres);
  std::map<std::string, Bucket> snapshotPendingLocked() const;
  // Writes the pending days to `db`, dropping each once written;
  // library::ErrConnClosed for a day with counts when `db` is null. The
  // side file, when one is kept, then holds what is still pending.
  base::Result<void> writePendingLocked(base::sqlite::Database* db);
  // Takes the counts of the side file of `db`'s file into pending_ and
  // names that file for later; mu_ held (or the collector not yet shared).
  void adoptSideLocked(base::sqlite::Database& db);
  // Writes pending_ to the side file, or removes it when nothing is
  // pending; mu_ held.
  base::Result<void> saveSideLocked() const;
  // Runs `once` under the collector's mutex until it ends other than with
  // sqlite::ErrBusy, `patience` has passed or `stop` is set; the mutex is
  // free during the pauses between tries.
  base::Result<void> untilFree(std::chrono::milliseconds patience, const std::atomic<bool>* stop,
                               const std::function<base::Result<void>()>& once);

  base::Clock& clock_;                     // immutable
  mutable std::mutex mu_;                  // guards db_, pending_, observer_
  library::ConnPtr db_;                    // guarded by mu_; borrowed from the store
  std::map<std::string, Bucket> pending_;  // guarded by mu_; day text -> counts
  std::string side_;                       // guarded by mu_; the side file of db_'s file
  bool sideKept_ = false;                  // guarded by mu_; the side file holds counts
  Observer observer_;                      // guarded by mu_
  std::array<ByteSlot, 32> slots_;         // lock-free; slot of day d is d % 32
  Ring<ByteEvent, 1024> overflow_;         // lock-free
  std::atomic<bool> overflowFull_{false};
};

// The shares of `nanos` per distinct non-empty genre, adding up exactly.
std::map<std::string, int64_t> splitGenres(int64_t nanos, const std::vector<std::string>& genres);

}  // namespace sonavel::stats
