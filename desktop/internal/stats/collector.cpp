// Recording and flushing listening statistics.

#include "stats/collector.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>

#include "base/files/files.h"
#include "base/json/number.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/sqlite/sqlite.h"
#include "base/timeutil/timeutil.h"
#include "library/leaving.h"
#include "library/partition.h"
#include "library/sqlutil.h"

namespace sonavel::stats {

namespace sqlite = base::sqlite;
namespace tu = base::timeutil;
using library::Exec;
using library::Query;

namespace {

// Used to turn a day number into the instant it begins, so days here are fixed spans of 86400
// seconds counted from the epoch.
constexpr int64_t kSecondsPerDay = 86400;
// Number of lock-free byte counters. A day uses the slot at its number modulo 32, so days 20000
// and 20032 share slot 0, while up to 32 consecutive days never collide.
constexpr int64_t kSlots = 32;

// Day arithmetic and durations work in whole nanoseconds, whatever the resolution of the wall
// clock type.
tu::Time toTime(base::WallTime t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

// Every statement is harmless to repeat, so the script can run on each open. IF NOT EXISTS leaves
// an existing usage_daily as it is, even when it lacks play_time_nanos; ensureSchema adds that
// column separately.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS usage_daily (
  day TEXT PRIMARY KEY,
  bytes_received INTEGER NOT NULL DEFAULT 0,
  play_time_seconds INTEGER NOT NULL DEFAULT 0,
  track_changes INTEGER NOT NULL DEFAULT 0,
  station_count INTEGER NOT NULL DEFAULT 0,
  genre_count INTEGER NOT NULL DEFAULT 0,
  play_time_nanos INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS usage_station (
  day TEXT NOT NULL, station_id TEXT NOT NULL, PRIMARY KEY (day, station_id));
CREATE TABLE IF NOT EXISTS usage_genre (
  day TEXT NOT NULL, genre_id TEXT NOT NULL, PRIMARY KEY (day, genre_id));
CREATE TABLE IF NOT EXISTS usage_genre_time (
  day TEXT NOT NULL, genre_id TEXT NOT NULL,
  play_time_nanos INTEGER NOT NULL CHECK (play_time_nanos >= 0), PRIMARY KEY (day, genre_id));
CREATE TABLE IF NOT EXISTS usage_station_time (
  day TEXT NOT NULL, station_id TEXT NOT NULL,
  play_time_nanos INTEGER NOT NULL CHECK (play_time_nanos >= 0), PRIMARY KEY (day, station_id));
)sql";

// Brings a database to the layout the flush statements need. It must succeed before the first
// flush, so New and SetDB both run it before they accept a connection.
base::Result<void> ensureSchema(sqlite::Database& db) {
  SONAVEL_RETURN_IF_ERROR(db.Exec(kSchema));
  SONAVEL_ASSIGN_OR_RETURN(auto st, db.Prepare("PRAGMA table_info(usage_daily)"));
  bool nanos = false;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    // Column 1 of a table_info row is the column's name.
    nanos = nanos || st.ColumnText(1) == "play_time_nanos";
  }
  if (nanos) return base::Ok();
  SONAVEL_RETURN_IF_ERROR(
      db.Exec("ALTER TABLE usage_daily ADD COLUMN play_time_nanos INTEGER NOT NULL DEFAULT 0"));
  // Reached only when the column has just been added, so each row is converted once: 90 stored
  // seconds become 90000000000 nanoseconds. Running it on every open would overwrite the finer
  // counts that flushes have added since.
  return db.Exec("UPDATE usage_daily SET play_time_nanos = play_time_seconds * 1000000000");
}

// `sql` must take the day as its first parameter and the ID as its second. The statement is
// prepared once and reset before each ID, because SQLite refuses new bindings on a statement that
// has been stepped and not reset.
base::Result<void> flushIDs(sqlite::Database& db, std::string_view sql, const std::string& day,
                            const std::set<std::string>& ids) {
  if (ids.empty()) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(auto st, db.Prepare(sql));
  for (const std::string& id : ids) {
    SONAVEL_RETURN_IF_ERROR(st.Reset());
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, day));
    SONAVEL_RETURN_IF_ERROR(st.BindText(2, id));
    SONAVEL_RETURN_IF_ERROR(st.Run());
  }
  return base::Ok();
}

// The counterpart for counted times, with the nanoseconds as third parameter. The statements
// passed in add to the stored row, so each value must be an increment and not a running total.
base::Result<void> flushTimes(sqlite::Database& db, std::string_view sql, const std::string& day,
                              const std::map<std::string, int64_t>& nanos) {
  for (const auto& [id, n] : nanos) SONAVEL_RETURN_IF_ERROR(Exec(db, sql, day, id, n));
  return base::Ok();
}

// One day in one transaction; every write adds to what is stored. ErrBusy,
// with nothing written, while another connection holds the write lock.
base::Result<void> flushBucket(sqlite::Database& db, const std::string& day,
                               const Collector::Bucket& b) {
  // Takes the write lock before the first statement, so contention shows up here and not halfway
  // through the day. Any early return below leaves the transaction uncommitted, and the caller
  // then keeps the whole bucket for another try.
  SONAVEL_ASSIGN_OR_RETURN(auto tx, library::BeginWriteNow(db));
  // In the conflict clause a bare column name is the stored value and "excluded" the incoming one.
  // With 500 bytes stored for the day, a bucket of 200 leaves 700.
  SONAVEL_RETURN_IF_ERROR(Exec(db,
                               "INSERT INTO usage_daily(day, bytes_received, play_time_nanos, "
                               "track_changes) VALUES (?, ?, ?, ?) ON CONFLICT(day) DO UPDATE SET "
                               "bytes_received = bytes_received + excluded.bytes_received, "
                               "play_time_nanos = play_time_nanos + excluded.play_time_nanos, "
                               "track_changes = track_changes + excluded.track_changes",
                               day, b.bytes, b.playNanos, b.tracks));
  // Membership is a set, so a station already recorded for the day by an earlier flush is ignored
  // rather than reported as a duplicate key.
  SONAVEL_RETURN_IF_ERROR(flushIDs(
      db, "INSERT OR IGNORE INTO usage_station(day, station_id) VALUES (?, ?)", day, b.stations));
  SONAVEL_RETURN_IF_ERROR(flushIDs(
      db, "INSERT OR IGNORE INTO usage_genre(day, genre_id) VALUES (?, ?)", day, b.genres));
  SONAVEL_RETURN_IF_ERROR(flushTimes(db,
                                     "INSERT INTO usage_genre_time(day, genre_id, "
                                     "play_time_nanos) VALUES (?, ?, ?) ON CONFLICT(day, "
                                     "genre_id) DO UPDATE SET play_time_nanos = "
                                     "play_time_nanos + excluded.play_time_nanos",
                                     day, b.genreNanos));
  SONAVEL_RETURN_IF_ERROR(flushTimes(db,
                                     "INSERT INTO usage_station_time(day, station_id, "
                                     "play_time_nanos) VALUES (?, ?, ?) ON CONFLICT(day, "
                                     "station_id) DO UPDATE SET play_time_nanos = "
                                     "play_time_nanos + excluded.play_time_nanos",
                                     day, b.stationNanos));
  return tx.Commit();
}

}  // namespace

// A bucket can exist without counts, since looking one up creates it. Such days are dropped
// without opening a transaction and are left out of the side file. A new field in Bucket must be
// tested here too, or days that hold nothing else would be discarded.
bool Collector::Bucket::Empty() const {
  return bytes == 0 && playNanos == 0 && tracks == 0 && stations.empty() && genres.empty() &&
         genreNanos.empty() && stationNanos.empty();
}

// The shares add up to exactly `nanos`, so no time is lost to rounding. Ten nanoseconds over three
// genres give 4, 3 and 3. Without a usable genre the result is empty, and the time then counts
// only for the day and the station.
std::map<std::string, int64_t> splitGenres(int64_t nanos, const std::vector<std::string>& genres) {
  std::vector<std::string> ids;
  for (const std::string& g : genres) {
    if (!g.empty()) ids.push_back(g);
  }
  // Sorting makes unique() see all duplicates, so a genre listed twice gets one share. It also
  // fixes who receives the remainder: the first IDs in sorted order, whatever order the caller
  // used.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::string, int64_t> shares;
  if (ids.empty()) return shares;
  const auto k = static_cast<int64_t>(ids.size());
  for (int64_t i = 0; i < k; ++i) {
    // The first `nanos % k` genres take one nanosecond more than the others.
    shares[ids[static_cast<size_t>(i)]] = nanos / k + (i < nanos % k ? 1 : 0);
  }
  return shares;
}

// ---- Construction and databases ----

Collector::Collector(library::ConnPtr db, base::Clock& clock) : clock_(clock), db_(std::move(db)) {}

Collector::~Collector() = default;

// Fails on a null or closed connection or when the schema cannot be prepared, so a Collector that
// is returned has usable tables. A null clock selects the system clock.
base::Result<std::unique_ptr<Collector>> Collector::New(library::ConnPtr db, base::Clock* clock) {
  if (!db) return ErrNilDatabase;
  std::unique_ptr<Collector> c(new Collector(db, clock ? *clock : base::SystemClock()));
  {
    auto g = db->Lock();
    if (g.DB() == nullptr) return library::ErrConnClosed;
    SONAVEL_RETURN_IF_ERROR(ensureSchema(*g.DB()));
    // Runs without mu_, which is fine only because no other thread can reach the new object yet.
    // Counts left in the side file become pending here and are written by the next flush.
    c->adoptSideLocked(*g.DB());
  }
  return c;
}

// ---- Counts the quit cut short ----
//
// The side file is one JSON object from day text to that day's counts,
// replaced atomically. Only a flush the quit cut short writes it; a later
// write that lands rewrites it with what is still pending, which removes it
// once everything is in the library file.

namespace {

constexpr size_t kMaxSideFile = 4 << 20;

void writeNanos(base::json::Writer& w, const std::map<std::string, int64_t>& m) {
  w.BeginObject();
  for (const auto& [id, n] : m) w.Member(id, n);
  w.EndObject();
}

// Gives nothing for a missing, non-numeric or negative member. The caller then skips the whole day
// instead of taking zero for the damaged count.
std::optional<int64_t> count(const base::json::Value& obj, std::string_view name) {
  auto v = obj.Find(name);
  if (!v || !v->IsNumber()) return std::nullopt;
  auto n = base::json::ParseInt64(v->Raw());
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

// May leave `out` partly filled when it returns false, so it should be given a scratch map and not
// live counts. A name that appears twice adds up.
bool readNanos(const base::json::Value& obj, std::string_view name,
               std::map<std::string, int64_t>& out) {
  auto v = obj.Find(name);
  if (!v || !v->IsObject()) return false;
  for (base::json::Member m : v->Members()) {
    if (!m.Val.IsNumber()) return false;
    auto n = base::json::ParseInt64(m.Val.Raw());
    if (!n || *n < 0 || m.Name().empty()) return false;
    out[std::string(m.Name())] += *n;
  }
  return true;
}

// As with readNanos, a bad element makes the whole list fail after earlier ones were inserted.
// Empty names are refused, in line with the recording methods, which never store one.
bool readNames(const base::json::Value& obj, std::string_view name, std::set<std::string>& out) {
  auto v = obj.Find(name);
  if (!v || !v->IsArray()) return false;
  for (base::json::Value e : v->Elements()) {
    if (!e.IsString() || e.String().empty()) return false;
    out.insert(std::string(e.String()));
  }
  return true;
}

}  // namespace

void Collector::adoptSideLocked(sqlite::Database& db) {
  // SQLite gives null or an empty name for in-memory and temporary databases. Those get no side
  // file, and Flush then has no fallback for them.
  const char* file = ::sqlite3_db_filename(db.Handle(), "main");
  side_ = file && *file ? library::unsavedListeningPath(file).string() : std::string();
  sideKept_ = false;
  if (side_.empty()) return;
  auto text = base::files::ReadFile(side_, kMaxSideFile);
  if (!text) return;
  sideKept_ = true;  // whatever it holds goes once the pending counts are written
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->Root().IsObject()) return;
  for (base::json::Member day : doc->Root().Members()) {
    const std::string name(day.Name());
    // A key that is not a day, or an entry that is not an object, costs only that entry; the
    // remaining days are still read.
    if (!tu::ParseDay(name) || !day.Val.IsObject()) continue;
    // Filled completely before anything reaches pending_, so a day with one damaged member adds
    // nothing at all rather than half of its counts.
    Bucket b;
    auto bytes = count(day.Val, "bytes"), play = count(day.Val, "playNanos"),
         tracks = count(day.Val, "tracks");
    if (!bytes || !play || !tracks || !readNames(day.Val, "stations", b.stations) ||
        !readNames(day.Val, "genres", b.genres) ||
        !readNanos(day.Val, "stationNanos", b.stationNanos) ||
        !readNanos(day.Val, "genreNanos", b.genreNanos)) {
      continue;
    }
    // Adds instead of assigning, because SetDB can arrive here with pending counts for the same
    // day that were carried over from the previous database.
    Bucket& into = pending_[name];
    into.bytes += *bytes;
    into.playNanos += *play;
    into.tracks += *tracks;
    into.stations.merge(b.stations);
    into.genres.merge(b.genres);
    for (const auto& [id, n] : b.stationNanos) into.stationNanos[id] += n;
    for (const auto& [id, n] : b.genreNanos) into.genreNanos[id] += n;
  }
}

// Writes everything still pending, so the new file fully replaces the old one and days that
// reached the database drop out of it. The caller must hold mu_ and make sure side_ is not empty.
base::Result<void> Collector::saveSideLocked() const {
  base::json::Writer w(base::json::Escaping::kMinimal);
  w.BeginObject();
  bool any = false;
  for (const auto& [day, b] : pending_) {
    if (b.Empty()) continue;
    any = true;
    w.Key(day)
        .BeginObject()
        .Member("bytes", b.bytes)
        .Member("playNanos", b.playNanos)
        .Member("tracks", b.tracks)
        .Key("stations")
        .BeginArray();
    for (const std::string& st : b.stations) w.String(st);
    w.EndArray().Key("genres").BeginArray();
    for (const std::string& g : b.genres) w.String(g);
    w.EndArray().Key("stationNanos");
    writeNanos(w, b.stationNanos);
    w.Key("genreNanos");
    writeNanos(w, b.genreNanos);
    w.EndObject();
  }
  w.EndObject();
  if (!any) {
    // With nothing pending the file must not exist. One that is already missing counts as success.
    if (::unlink(side_.c_str()) != 0 && errno != ENOENT) {
      return base::files::SysError("remove", side_, errno);
    }
    return base::Ok();
  }
  SONAVEL_ASSIGN_OR_RETURN(std::string text, w.Finish());
  std::string prefix = ".";
  // The temporary name is the side file's own name between "." and ".tmp-". For a path without a
  // slash, rfind gives npos and adding 1 wraps it to 0, so the whole string is taken.
  prefix += side_.substr(side_.rfind('/') + 1);
  prefix += ".tmp-";
  return base::files::WriteAtomic(side_, text, {.mode = 0600, .tempPrefix = prefix});
}

// Pending counts go to the old database before the switch. If it stays busy past the timeout or
// the write fails, that error is returned and the old connection stays in use.
base::Result<void> Collector::SetDB(library::ConnPtr db) {
  if (!db) return ErrNilDatabase;
  bool carry = false;
  SONAVEL_RETURN_IF_ERROR(untilFree(library::kBusyTimeout, nullptr, [&]() -> base::Result<void> {
    collectBytesLocked();
    auto g = db_->Lock();
    // The old partition is gone: its counts move on to the new one.
    carry = g.DB() == nullptr;
    return carry ? base::Ok() : writePendingLocked(g.DB());
  }));
  // Counts recorded after the old database took the pending ones belong to
  // the new one, as carried counts do.
  std::scoped_lock lock(mu_);
  // The old connection is kept until the new one's schema is ready, so a failed switch puts it
  // back and recording and flushing go on as before.
  library::ConnPtr previous = std::exchange(db_, std::move(db));
  auto g = db_->Lock();
  base::Result<void> schema =
      g.DB() == nullptr ? base::Result<void>(library::ErrConnClosed) : ensureSchema(*g.DB());
  if (!schema) {
    db_ = std::move(previous);
    return schema;
  }
  // What a quit cut short on the new file before joins its pending counts.
  adoptSideLocked(*g.DB());
  return base::Ok();
}

void Collector::SetObserver(Observer obs) {
  std::scoped_lock lock(mu_);
  observer_ = std::move(obs);
}

// ---- Recording ----

int64_t Collector::todayNumber() const { return tu::DayOf(toTime(clock_.Now())); }

// Built for frequent calls: it never takes mu_, so a flush that is waiting on the database cannot
// hold it up. Bytes normally land in the day's slot with two atomic operations, and the queue
// takes what a slot cannot.
void Collector::RecordBytes(int64_t n) noexcept {
  if (n <= 0) return;
  const int64_t d = todayNumber();
  if (d > 0) {  // day 0 marks an unused slot; earlier clocks go through the queue
    ByteSlot& slot = slots_[static_cast<size_t>(d % kSlots)];
    if (slot.day.load() == d) {
      slot.bytes.fetch_add(n);
      return;
    }
    bool expected = false;
    // The flag gives one thread the right to relabel the slot. A thread that loses the exchange
    // does not wait but sends its bytes to the queue.
    if (slot.reinit.compare_exchange_strong(expected, true)) {
      // Only an empty slot may change its day. If day 20000 still has bytes in slot 0, relabelling
      // it for day 20032 would credit them to the wrong day.
      if (slot.bytes.load() == 0) {
        slot.day.store(d);
        slot.reinit.store(false);
        slot.bytes.fetch_add(n);
        return;
      }
      slot.reinit.store(false);  // an earlier day's bytes wait for collection
    }
  }
  // A queue entry carries its own day, so late collection still credits the right one. When the
  // queue is full too, these bytes are dropped and the flag makes a later Flush report it.
  if (!overflow_.TryPush({d, n})) overflowFull_.store(true);
}

// Creates the day's bucket when there is none, so this also inserts an entry when called only to
// look. The reference points into pending_ and must not be used after that entry is erased.
Collector::Bucket& Collector::bucketLocked(int64_t day) { return pending_[tu::FormatDay(day)]; }

// Moves the lock-free counts into the buckets. It must run before pending_ is written, or bytes
// received since the last collection would miss that flush.
void Collector::collectBytesLocked() {
  for (ByteSlot& slot : slots_) {
    bool expected = false;
    // A recorder is relabelling this slot. Skipping it loses nothing, since its bytes stay there
    // until the next collection.
    if (!slot.reinit.compare_exchange_strong(expected, true)) continue;
    const int64_t day = slot.day.load();
    if (day != 0) {
      // Read and cleared in one step, so bytes added at the same moment are either taken now or
      // remain for the next time. The day label stays, and recorders keep using the fast path.
      int64_t old = slot.bytes.exchange(0);
      if (old > 0) bucketLocked(day).bytes += old;
    }
    slot.reinit.store(false);
  }
  ByteEvent e;
  while (overflow_.TryPop(e)) bucketLocked(e.day).bytes += e.bytes;
}

// Adds one stretch of play time to the day's total, the station and the genres together, so these
// figures stay in step. Callers have already ruled out an empty station ID.
void Collector::addPlayLocked(Bucket& b, int64_t nanos, const std::string& station,
                              const std::vector<std::string>& genres) {
  b.playNanos += nanos;
  b.stations.insert(station);
  for (const std::string& g : genres) {
    if (!g.empty()) b.genres.insert(g);
  }
  b.stationNanos[station] += nanos;
  for (const auto& [g, share] : splitGenres(nanos, genres)) b.genreNanos[g] += share;
}

// The observer is called with mu_ held. It must not call back into a method that takes mu_,
// because the thread would block on itself.
void Collector::observeLocked(const std::string& day, const std::string& station, int64_t nanos,
                              const std::vector<std::string>& genres) {
  if (observer_) observer_(day, station, nanos, splitGenres(nanos, genres));
}

void Collector::RecordPlayingInterval(std::string_view stationID,
                                      const std::vector<std::string>& genres, base::WallTime start,
                                      base::WallTime end) {
  if (stationID.empty() || end <= start) return;
  const std::string station(stationID);
  std::scoped_lock lock(mu_);
  tu::Time cur = toTime(start);
  const tu::Time stopAt = toTime(end);
  // Cuts the interval at day boundaries so each day gets only its own part. Playing from ten
  // seconds before a boundary to twenty seconds after it adds 10 s to the first day and 20 s to
  // the next, with one observer call for each.
  while (cur < stopAt) {
    const int64_t day = tu::DayOf(cur);
    const tu::Time next{std::chrono::seconds((day + 1) * kSecondsPerDay)};
    const tu::Time stop = std::min(stopAt, next);
    const int64_t dur = (stop - cur).count();
    addPlayLocked(bucketLocked(day), dur, station, genres);
    observeLocked(tu::FormatDay(day), station, dur, genres);
    cur = stop;
  }
}

void Collector::RecordPlaying(std::string_view stationID, const std::vector<std::string>& genres,
                              double seconds) {
  // NaN, infinities and sums past the integer range are no play time.
  if (!(seconds > 0) || stationID.empty() || !(seconds < 9.2e9)) return;
  // The limit of 9.2e9 seconds keeps this product at 9.2e18, below the int64 maximum of about
  // 9.22e18. A positive value under one nanosecond truncates to 0 and is dropped by the next line.
  const auto nanos = static_cast<int64_t>(seconds * 1e9);
  if (nanos <= 0) return;
  const std::string station(stationID);
  std::scoped_lock lock(mu_);
  // The whole amount is credited to the current day, because a bare duration does not say when it
  // began. RecordPlayingInterval is the one that splits at day boundaries.
  const int64_t day = todayNumber();
  addPlayLocked(bucketLocked(day), nanos, station, genres);
  observeLocked(tu::FormatDay(day), station, nanos, genres);
}

void Collector::RecordTrackChange() {
  std::scoped_lock lock(mu_);
  ++bucketLocked(todayNumber()).tracks;
}

// Notes that a station and its genres were used today without adding time. The sets absorb
// repeated calls, and the observer is told of each call with a duration of 0.
void Collector::RecordStation(std::string_view stationID, const std::vector<std::string>& genres) {
  if (stationID.empty()) return;
  const std::string station(stationID);
  std::scoped_lock lock(mu_);
  const int64_t day = todayNumber();
  Bucket& b = bucketLocked(day);
  b.stations.insert(station);
  for (const std::string& g : genres) {
    if (!g.empty()) b.genres.insert(g);
  }
  observeLocked(tu::FormatDay(day), station, 0, genres);
}

// ---- Flush and reset ----

base::Result<void> Collector::untilFree(std::chrono::milliseconds patience,
                                        const std::atomic<bool>* stop,
                                        const std::function<base::Result<void>()>& once) {
  // `once` runs with mu_ held, so it must not lock it again. It is tried at least once, even with
  // zero patience or with `stop` already set, and only a busy database leads to another try; other
  // errors return at once.
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      base::Result<void> r = once();
      if (r || !base::Is(r.error(), sqlite::ErrBusy)) return r;
      if (std::chrono::steady_clock::now() >= giveUp || (stop && stop->load())) return r;
    }
    // Slept outside the lock, so recording can go on between attempts. Each new attempt therefore
    // collects and writes whatever arrived meanwhile.
    std::this_thread::sleep_for(library::kLockedPause);
  }
}

// Each day commits on its own and leaves pending_ right after. If the third of five days fails,
// the first two are not written again and the last three wait for the next flush.
base::Result<void> Collector::writePendingLocked(sqlite::Database* db) {
  base::Result<void> r = base::Ok();
  bool wrote = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!it->second.Empty()) {
      // A closed connection is an error only when there is something to write; with nothing
      // pending the call still succeeds.
      if (db == nullptr) {
        r = library::ErrConnClosed;
        break;
      }
      if (r = flushBucket(*db, it->first, it->second); !r) break;
      wrote = true;
    }
    it = pending_.erase(it);
  }
  // Written days leave the side file; one that cannot be rewritten would
  // count them twice at the next start, so it goes whole.
  if (sideKept_ && wrote && !side_.empty()) {
    if (!saveSideLocked()) ::unlink(side_.c_str());
    sideKept_ = !pending_.empty();
  }
  return r;
}

// Writes all pending counts, trying again while the database is busy until `patience` runs out or
// `stop` is set. On failure the unwritten days stay in memory for the next call.
base::Result<void> Collector::Flush(std::chrono::milliseconds patience,
                                    const std::atomic<bool>* stop) {
  base::Result<void> r = untilFree(patience, stop, [&]() -> base::Result<void> {
    collectBytesLocked();
    auto g = db_->Lock();
    return writePendingLocked(g.DB());
  });
  // Only a busy database during a quit leads to the side file. At other times the busy error goes
  // back to the caller, and the counts simply stay pending.
  if (!r && base::Is(r.error(), sqlite::ErrBusy) &&
      library::LeavingBy() != std::chrono::steady_clock::time_point::max()) {
    // The quit cut the wait short: the counts go to the side file instead.
    std::scoped_lock lock(mu_);
    if (!side_.empty() && saveSideLocked()) {
      // pending_ is left as it is, so the counts are now both in memory and in the file. The flag
      // makes a later write that lands update or remove the file, which keeps them from being
      // counted twice.
      sideKept_ = true;
      r = base::Ok();
    }
  }
  SONAVEL_RETURN_IF_ERROR(r);
  // Reported after the write, so this error means that some bytes were dropped earlier, not that
  // the flush failed. The exchange makes it appear once; when the write itself fails, the flag
  // stays set for a later call.
  if (overflowFull_.exchange(false)) return ErrOverflow;
  return base::Ok();
}

base::Result<void> Collector::Reset(std::chrono::milliseconds patience,
                                    const std::atomic<bool>* stop) {
  return untilFree(patience, stop, [&]() -> base::Result<void> {
    {
      auto g = db_->Lock();
      if (g.DB() == nullptr) return library::ErrConnClosed;
      sqlite::Database& db = *g.DB();
      // All the deletes share one transaction, so a busy database or a failing statement leaves
      // the stored statistics whole.
      SONAVEL_ASSIGN_OR_RETURN(auto tx, library::BeginWriteNow(db));
      for (std::string_view sql :
           {"DELETE FROM usage_daily", "DELETE FROM usage_station", "DELETE FROM usage_genre",
            "DELETE FROM usage_genre_time", "DELETE FROM usage_station_time"}) {
        SONAVEL_RETURN_IF_ERROR(db.Exec(sql));
      }
      // ensureSchema does not create this table, so it may be absent, and a DELETE on a missing
      // table would fail and undo the whole reset.
      SONAVEL_ASSIGN_OR_RETURN(auto n, library::QueryInt(db,
                                                         "SELECT count(*) FROM sqlite_master WHERE "
                                                         "type='table' AND name='stats_baseline'"));
      if (n.value_or(0) > 0) SONAVEL_RETURN_IF_ERROR(db.Exec("DELETE FROM stats_baseline"));
      SONAVEL_RETURN_IF_ERROR(tx.Commit());
    }
    // In-memory counts go only after the commit, so a reset that fails loses nothing. mu_ is held
    // throughout, so no flush can write old counts back in between.
    pending_.clear();
    // Only the bytes are cleared. The day label remains valid, and recorders can go on adding to
    // the slot without relabelling it.
    for (ByteSlot& slot : slots_) slot.bytes.store(0);
    ByteEvent e;
    while (overflow_.TryPop(e)) {
    }
    return base::Ok();
  });
}

}  // namespace sonavel::stats
