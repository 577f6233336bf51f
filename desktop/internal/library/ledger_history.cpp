// Guest listening for accounts: the guest statistics origin that names a
// stretch of guest listening, the baseline that keeps earlier listening out
// of a new origin, the history claim and its snapshot, and the import of a
// history as one frozen statistics source of the account.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/files/files.h"
#include "base/timeutil/timeutil.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_internal.h"
#include "library/records_json.h"
#include "library/store.h"

namespace sonavel::library {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;

namespace {

constexpr std::string_view kGuestOwner = "guest";
// A segment's size estimate: each entry counts its ID's bytes and 32 more,
// which stays above what the entry takes in the body.
constexpr size_t kSegmentEstimate = 61440;
constexpr size_t kEntryOverhead = 32;

// Sums without overflow: usage rows are not bounded by the schema.
__extension__ using Wide = __int128;

// Yields an empty optional when the key has no row, which callers treat as "not set" and not as an
// error.
base::Result<std::optional<std::string>> metaValue(sqlite::Database& db, std::string_view key) {
  return QueryText(db, "SELECT value FROM library_meta WHERE key = ?", key);
}

// The result goes through validOrigin again when a history is read, so the prefix and the hex form
// belong to the stored format.
base::Result<std::string> newOrigin() {
  SONAVEL_ASSIGN_OR_RETURN(std::string hex, randomHex16());
  return "org_" + hex;
}

// Freezes the usage counted so far as the amount to subtract from the given origin's history. A
// single baseline exists at a time, so the old rows go first, and the origin it belongs to is
// stored beside it. It must run in the transaction that writes the new origin: a new origin
// without its baseline would count the earlier listening a second time.
base::Result<void> captureBaselineTx(Tx& tx, std::string_view origin) {
  SONAVEL_RETURN_IF_ERROR(TxExec(tx, "DELETE FROM stats_baseline"));
  SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                 "INSERT INTO stats_baseline(day, kind, id, nanos) SELECT day, "
                                 "'total', '', play_time_nanos FROM usage_daily WHERE "
                                 "play_time_nanos > 0"));
  SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                 "INSERT INTO stats_baseline(day, kind, id, nanos) SELECT day, "
                                 "'station', station_id, play_time_nanos FROM usage_station_time "
                                 "WHERE play_time_nanos > 0"));
  SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                 "INSERT INTO stats_baseline(day, kind, id, nanos) SELECT day, "
                                 "'genre', genre_id, play_time_nanos FROM usage_genre_time WHERE "
                                 "play_time_nanos > 0"));
  // applyBaseline and guestDeltaExists compare this value with the current origin and ignore the
  // baseline rows when the two differ.
  return TxExec(tx,
                "INSERT OR REPLACE INTO library_meta(key, value) VALUES "
                "('stats.baseline.origin', ?)",
                origin);
}

// Returns the current origin, or makes one if there is none or a rotation is asked for. It works
// on the guest partition alone: a missing or different sync.owner ends in ErrPartitionMismatch
// before anything is written.
base::Result<std::string> guestOriginTx(Tx& tx, bool rotate) {
  SONAVEL_ASSIGN_OR_RETURN(auto owner,
                           TxText(tx, "SELECT value FROM library_meta WHERE key = 'sync.owner'"));
  if (!owner || *owner != kGuestOwner) return ErrPartitionMismatch;
  SONAVEL_ASSIGN_OR_RETURN(auto current,
                           TxText(tx, "SELECT value FROM library_meta WHERE key = 'stats.origin'"));
  if (current && !rotate) return std::move(*current);
  SONAVEL_ASSIGN_OR_RETURN(std::string origin, newOrigin());
  SONAVEL_RETURN_IF_ERROR(TxExec(
      tx, "INSERT OR REPLACE INTO library_meta(key, value) VALUES ('stats.origin', ?)", origin));
  // An origin made without rotation gets no baseline, so usage already in the tables counts toward
  // it.
  if (rotate) SONAVEL_RETURN_IF_ERROR(captureBaselineTx(tx, origin));
  return origin;
}

// Sums one integer column over a query's rows.
base::Result<Wide> sumRows(sqlite::Database& db, std::string_view sql) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db, sql));
  Wide sum = 0;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    // The 128-bit sum takes column values near the int64 limit without wrapping.
    sum += st.ColumnInt64(0);
  }
  return sum;
}

// Takes the baseline off a history already read from the usage tables. With 30 minutes of jazz in
// the baseline and 35 in the usage, 5 minutes stay. Baseline rows for days or IDs the history
// lacks have no effect.
base::Result<void> applyBaseline(sqlite::Database& db, GuestHistory& h) {
  SONAVEL_ASSIGN_OR_RETURN(auto of, metaValue(db, "stats.baseline.origin"));
  if (!of || *of != h.Origin) return base::Ok();
  std::map<std::string, GuestDay*> byDay;
  for (GuestDay& d : h.Days) byDay[d.Day] = &d;
  SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db, "SELECT day, kind, id, nanos FROM stats_baseline"));
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    auto it = byDay.find(st.ColumnText(0));
    if (it == byDay.end()) continue;
    GuestDay& d = *it->second;
    const std::string kind = st.ColumnText(1);
    // A negative baseline value counts as zero, so subtraction can't raise a figure.
    const int64_t nanos = std::max<int64_t>(st.ColumnInt64(3), 0);
    if (kind == "total") {
      d.Total = d.Total > nanos ? d.Total - nanos : 0;
      continue;
    }
    std::map<std::string, int64_t>* entries = kind == "station" ? &d.Stations
                                              : kind == "genre" ? &d.Genres
                                                                : nullptr;
    if (!entries) continue;
    auto e = entries->find(st.ColumnText(2));
    if (e == entries->end()) continue;
    // An entry used up by the baseline is removed instead of kept at zero, so the entries left are
    // above zero.
    if (e->second <= nanos) {
      entries->erase(e);
    } else {
      e->second -= nanos;
    }
  }
  // A day with no total left goes away along with its stations and genres. This has to come last,
  // because erasing moves elements of h.Days and the pointers in byDay would no longer match their
  // days.
  std::erase_if(h.Days, [](const GuestDay& d) { return d.Total <= 0; });
  return base::Ok();
}

// Adds a usage row's nanoseconds to a day's entry, saturating.
void addNanos(std::map<std::string, int64_t>& m, const std::string& id, int64_t v) {
  // A new entry starts at zero and readUsage passes positive values only, so max minus slot can't
  // overflow. Repeated rows for one ID add up.
  int64_t& slot = m[id];
  slot = v > std::numeric_limits<int64_t>::max() - slot ? std::numeric_limits<int64_t>::max()
                                                        : slot + v;
}

// Fills the station or genre breakdown of the days in byDay. Rows for a day that isn't there, with
// a count of zero or less, or with an ID that fails validation are passed over, so one bad row
// doesn't stop the history from being read.
base::Result<void> readUsage(sqlite::Database& db, std::string_view sql,
                             std::map<std::string, GuestDay*>& byDay, bool stations) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db, sql));
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    auto it = byDay.find(st.ColumnText(0));
    const std::string id = st.ColumnText(1);
    const int64_t nanos = st.ColumnInt64(2);
    if (it == byDay.end() || nanos <= 0) continue;
    if (stations) {
      if (!validStationRefID(id)) continue;
      addNanos(it->second->Stations, id, nanos);
    } else {
      if (!validGenreID(id)) continue;
      addNanos(it->second->Genres, id, nanos);
    }
  }
  return base::Ok();
}

}  // namespace

// ---- Origins and histories ----

base::Result<std::string> ensureGuestOrigin(sqlite::Database& db) {
  // Reading first spares a write when the origin exists already.
  SONAVEL_ASSIGN_OR_RETURN(auto current, metaValue(db, "stats.origin"));
  if (current) return std::move(*current);
  SONAVEL_ASSIGN_OR_RETURN(std::string origin, newOrigin());
  // Another connection may store an origin between the read and this insert. OR IGNORE keeps that
  // one, and reading again returns the stored value instead of the one generated here.
  SONAVEL_RETURN_IF_ERROR(Exec(
      db, "INSERT OR IGNORE INTO library_meta(key, value) VALUES ('stats.origin', ?)", origin));
  SONAVEL_ASSIGN_OR_RETURN(current, metaValue(db, "stats.origin"));
  if (!current) return ErrNoRows;
  return std::move(*current);
}

// Tells whether more was counted than the origin's baseline holds, from day totals alone. Right
// after a rotation both sums are equal and the answer is false; ten more minutes make it true.
// Rows that readGuestHistory leaves out, such as one with an impossible date, still count here.
base::Result<bool> guestDeltaExists(sqlite::Database& db, std::string_view origin) {
  SONAVEL_ASSIGN_OR_RETURN(Wide usage, sumRows(db, "SELECT play_time_nanos FROM usage_daily"));
  Wide baseline = 0;
  SONAVEL_ASSIGN_OR_RETURN(auto of, metaValue(db, "stats.baseline.origin"));
  if (of && *of == origin) {
    SONAVEL_ASSIGN_OR_RETURN(baseline,
                             sumRows(db, "SELECT nanos FROM stats_baseline WHERE kind = 'total'"));
  }
  return baseline < usage;
}

// Reads the listening that belongs to the current origin: day totals first, then the breakdowns of
// those days, then the baseline taken off. A missing or malformed origin gives an empty history
// and no error.
base::Result<GuestHistory> readGuestHistory(sqlite::Database& db) {
  GuestHistory h;
  SONAVEL_ASSIGN_OR_RETURN(auto origin, metaValue(db, "stats.origin"));
  if (!origin || !validOrigin(*origin)) return h;
  h.Origin = std::move(*origin);
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                            "SELECT day, play_time_nanos FROM usage_daily WHERE "
                                            "play_time_nanos > 0 ORDER BY day"));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      GuestDay d{st.ColumnText(0), st.ColumnInt64(1), {}, {}};
      // The limit applies to the raw count, before the baseline is subtracted. A day skipped here
      // also loses its station and genre rows, since readUsage finds no entry for it.
      if (!base::timeutil::ParseDay(d.Day) || d.Total > kMaxStatsSum) continue;
      h.Days.push_back(std::move(d));
    }
  }
  std::map<std::string, GuestDay*> byDay;
  // The pointers refer to elements of h.Days, so they may be taken only once the vector has
  // stopped growing.
  for (GuestDay& d : h.Days) byDay[d.Day] = &d;
  SONAVEL_RETURN_IF_ERROR(readUsage(
      db, "SELECT day, station_id, play_time_nanos FROM usage_station_time", byDay, true));
  SONAVEL_RETURN_IF_ERROR(
      readUsage(db, "SELECT day, genre_id, play_time_nanos FROM usage_genre_time", byDay, false));
  SONAVEL_RETURN_IF_ERROR(applyBaseline(db, h));
  return h;
}

// Splits one day into segments that hold a limited number of entries and whose totals add up to
// the day's total. Stations fill the segments first, then genres, each in ID order, so the same
// input gives the same split.
std::vector<StatsComponent> historyComponents(const std::string& day, int64_t total,
                                              const std::map<std::string, int64_t>& stations,
                                              const std::map<std::string, int64_t>& genres) {
  const std::map<std::string, int64_t> none;
  // A sum past 2^62 is larger than any total: that breakdown is dropped.
  auto fits = [&](const std::map<std::string, int64_t>& m) {
    std::optional<int64_t> sum = boundedStatsSum(m);
    return sum && *sum <= total;
  };
  const auto& keptStations = fits(stations) ? stations : none;
  const auto& keptGenres = fits(genres) ? genres : none;

  struct Seg {
    int64_t stationSum = 0, genreSum = 0;
    size_t entries = 0, estimate = 0;
    StatsComponent c;
  };
  // Starting with one segment means that a day without any breakdown still yields a component
  // carrying its total.
  std::vector<Seg> segs(1);
  auto add = [&](bool station, const std::string& id, int64_t v) {
    const size_t cost = id.size() + kEntryOverhead;
    // Whichever limit is reached first closes the segment. A 204-byte ID costs 236, so 260 such
    // entries fit into 61440 and the next one opens a new segment.
    if (segs.back().entries == kMaxSegmentEntries ||
        segs.back().estimate + cost > kSegmentEstimate) {
      segs.emplace_back();
    }
    // The reference is taken after emplace_back, which can move the segments.
    Seg& seg = segs.back();
    (station ? seg.c.StationNanos : seg.c.GenreNanos)[id] = v;
    // Bounded by the whole day's sum, which is at most 2^62.
    (station ? seg.stationSum : seg.genreSum) += v;
    ++seg.entries;
    seg.estimate += cost;
  };
  for (const auto& [id, v] : keptStations) add(true, id, v);
  for (const auto& [id, v] : keptGenres) add(false, id, v);

  // Segment 0 takes what the later segments leave of the total; stopping
  // at the first shortfall keeps the remainder far from overflowing.
  int64_t rest = total;
  bool shortfall = false;
  for (size_t i = 1; i < segs.size() && !shortfall; ++i) {
    // Stations and genres both break down the same listening time, so a segment needs the larger
    // of its two sums, not both together.
    segs[i].c.TotalNanos = std::max(segs[i].stationSum, segs[i].genreSum);
    rest -= segs[i].c.TotalNanos;
    shortfall = rest < 0;
  }
  // Each breakdown may fit the day and the split still fail. Take a total of 1100, 1000 stations
  // of 1 each in segment 0 and genres of 700 in segment 1: 400 is left for segment 0, whose
  // stations need 1000. The day is then sent as its bare total, without a breakdown.
  if (shortfall || rest < segs[0].stationSum || rest < segs[0].genreSum) {
    StatsComponent bare;
    bare.Day = day;
    bare.TotalNanos = total;
    return {bare};
  }
  segs[0].c.TotalNanos = rest;
  std::vector<StatsComponent> out;
  for (size_t i = 0; i < segs.size(); ++i) {
    segs[i].c.Day = day;
    segs[i].c.Segment = static_cast<int64_t>(i);
    out.push_back(std::move(segs[i].c));
  }
  return out;
}

// Stores a guest history in the account's partition as one source with its components. The source
// row and the components share the caller's transaction, so the row that marks an origin as
// imported isn't stored without its data.
base::Result<void> guestHistoryTx(Tx& tx, const SyncSession& s, std::string_view origin,
                                  const std::vector<GuestDay>& days) {
  if (origin.empty() || days.empty()) return base::Ok();
  // The partition and origin together identify an import, which makes repeating it with the same
  // snapshot harmless.
  SONAVEL_ASSIGN_OR_RETURN(auto seen, TxInt(tx,
                                            "SELECT 1 FROM sync_stats_source WHERE "
                                            "partition_id = ? AND origin_id = ?",
                                            s.PartitionID, origin));
  if (seen) return base::Ok();  // imported before
  SONAVEL_ASSIGN_OR_RETURN(int64_t generation, statsGenerationTx(tx, s));
  SONAVEL_ASSIGN_OR_RETURN(std::string hex, randomHex16());
  const std::string id = "src_" + hex;
  SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                 "INSERT INTO sync_stats_source(source_id, owner, partition_id, "
                                 "generation, frozen, origin_id) VALUES (?, ?, ?, ?, 1, ?)",
                                 id, s.AccountID, s.PartitionID, generation, origin));
  for (const GuestDay& d : days) {
    for (const StatsComponent& c : historyComponents(d.Day, d.Total, d.Stations, d.Genres)) {
      SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                     "INSERT INTO sync_stats_component(source_id, day, segment, "
                                     "total_nanos, body) VALUES (?, ?, ?, ?, ?)",
                                     id, c.Day, c.Segment, c.TotalNanos,
                                     Blob{statsBodyJSON(c.StationNanos, c.GenreNanos)}));
    }
  }
  return base::Ok();
}

// Gives an empty string for any failure: a file that can't be opened, no origin, or a malformed
// one. guestHistoryTx takes an empty origin as nothing to import.
std::string snapshotOrigin(const std::string& path) {
  auto db = sqlite::Database::Open(path, ReadOnlyOptions());
  if (!db) return "";
  auto origin = metaValue(*db, "stats.origin");
  if (!origin || !*origin || !validOrigin(**origin)) return "";
  return **origin;
}

// ---- Snapshot files ----

base::Result<void> copySnapshot(sqlite::Database& db, const std::string& path) {
  // VACUUM INTO writes a consistent copy into a single file, including changes still in the
  // write-ahead log. SQLite refuses it inside an open transaction and when the target already has
  // content, so the caller needs a fresh file name.
  SONAVEL_RETURN_IF_ERROR(Exec(db, "VACUUM INTO ?", path));
  base::Result<void> checked = base::Ok();
  if (::chmod(path.c_str(), 0600) != 0) {
    checked = base::files::SysError("chmod", path, errno);
  } else {
    checked = probe(path);
  }
  // A copy that fails either step is deleted, and the caller gets the error of that step.
  if (!checked) ::unlink(path.c_str());
  return checked;
}

// Also removes the side files SQLite may leave next to a database. A file that is already gone
// counts as removed, so the call can be repeated.
base::Result<void> removeSnapshot(const std::string& path) {
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return base::files::SysError("remove", p, errno);
    }
  }
  return base::Ok();
}

// ---- Store operations ----

base::Result<std::string> Store::GuestStatsOrigin() {
  std::string origin;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(origin, guestOriginTx(tx, false));
    return base::Ok();
  }));
  return origin;
}

// Starts a new origin on each call. What was counted up to now becomes its baseline and stays out
// of later history claims.
base::Result<std::string> Store::RotateGuestStatsOrigin() {
  std::string origin;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(origin, guestOriginTx(tx, true));
    return base::Ok();
  }));
  return origin;
}

// Makes a snapshot of guest listening not yet claimed. Having nothing to hand over is a success
// with an empty claim, so callers must look at the claim and not just at the result. The origin
// isn't marked as claimed here but in CompleteGuestHistory, so an interrupted hand-over can be
// claimed again.
base::Result<GuestClaim> Store::ClaimGuestHistory(std::string_view accountID) {
  GuestClaim claim;
  SONAVEL_RETURN_IF_ERROR(direct([&](sqlite::Database& db) -> base::Result<void> {
    // A store without a path has no folder to put the snapshot in.
    if (path_.empty() || accountID.empty()) return ErrPartitionMismatch;
    SONAVEL_ASSIGN_OR_RETURN(auto owner, metaValue(db, "sync.owner"));
    if (!owner || *owner != kGuestOwner) return ErrPartitionMismatch;
    SONAVEL_ASSIGN_OR_RETURN(auto origin, metaValue(db, "stats.origin"));
    if (!origin) return base::Ok();  // nothing was counted under an origin
    SONAVEL_ASSIGN_OR_RETURN(auto claimed, metaValue(db, "stats.claimed"));
    if (claimed && *claimed == *origin) return base::Ok();
    // A pending library claim carries the history in its own snapshot.
    SONAVEL_ASSIGN_OR_RETURN(
        auto state, QueryText(db, "SELECT state FROM sync_guest_claim WHERE singleton = 1"));
    if (state && *state == "pending") return base::Ok();
    SONAVEL_ASSIGN_OR_RETURN(bool delta, guestDeltaExists(db, *origin));
    if (!delta) return base::Ok();

    const fs::path dir = fs::path(path_).parent_path();
    // Only one history snapshot is kept; a failure here leaves a stale one.
    std::error_code ec;
    // The prefix also matches side files of older snapshots. This runs before the new copy is
    // made, which would otherwise be deleted too.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("hist-")) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
    SONAVEL_ASSIGN_OR_RETURN(std::string hex, randomHex16());
    const std::string file = (dir / ("hist-" + hex + ".db")).string();
    SONAVEL_RETURN_IF_ERROR(copySnapshot(db, file));
    // The claim is filled in only after the copy succeeded, so it doesn't name a file that failed.
    claim = {std::string(accountID), file, true, std::move(*origin)};
    return base::Ok();
  }));
  return claim;
}

// Ends a history claim: marks its origin as claimed, then deletes the snapshot. A claim that isn't
// history-only or has a malformed origin is refused before anything is written.
base::Result<void> Store::CompleteGuestHistory(const GuestClaim& claim) {
  if (!claim.HistoryOnly || !validOrigin(claim.Origin)) return ErrPartitionMismatch;
  return direct([&](sqlite::Database& db) -> base::Result<void> {
    if (path_.empty()) return ErrPartitionMismatch;
    // Stored before the file is touched, so a failed deletion can't lead to the same origin being
    // claimed again.
    SONAVEL_RETURN_IF_ERROR(
        Exec(db, "INSERT OR REPLACE INTO library_meta(key, value) VALUES ('stats.claimed', ?)",
             claim.Origin));
    // Both paths are normalized so that "a/b/../hist-1.db" and the folder "a" compare as equal
    // parents. Only a file with the prefix, directly in the store's folder, is deleted.
    const fs::path snapshot = fs::path(claim.SnapshotPath).lexically_normal();
    const fs::path dir = fs::path(path_).parent_path().lexically_normal();
    if (!snapshot.filename().string().starts_with("hist-") || snapshot.parent_path() != dir) {
      return ErrPartitionMismatch;
    }
    return removeSnapshot(snapshot.string());
  });
}

}  // namespace sonavel::library
