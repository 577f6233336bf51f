// Reading listening statistics: the stored tables plus what is still
// pending in memory, under the collector's mutex so both are one state.

#include <algorithm>
#include <optional>

#include "base/sqlite/sqlite.h"
#include "base/timeutil/timeutil.h"
#include "library/sqlutil.h"
#include "stats/collector.h"

namespace sonavel::stats {

namespace sqlite = base::sqlite;
namespace tu = base::timeutil;

namespace {

// All-time reports fill the days without records between the first day and
// today; a day far in the past or in the future (a clock that was wrong)
// stays a day of its own and does not stretch that filling.
constexpr int64_t kMaxFilledDays = 3660;

// Adding half a second before the truncating division rounds non-negative values to the nearest
// second, halves upward: 1400000000 gives 1 and 1500000000 gives 2.
int64_t roundSeconds(int64_t nanos) { return (nanos + 500000000) / 1000000000; }

// Inclusive bounds as day texts. Both are set or both are empty, and empty means no bound: the
// reader tests only `first` and then dereferences both.
struct Window {
  std::optional<std::string> first, last;
};

// Sums of one day. Time stays in nanoseconds until the report is built, so that stored and pending
// parts are added before any rounding.
struct Entry {
  int64_t bytes = 0, tracks = 0, nanos = 0;
};

// The table reads of one report; the statements carry the day condition
// only for bounded windows.
struct Reader {
  // Both references are borrowed; the caller must keep the database guard and the window alive
  // while reading.
  sqlite::Database& db;
  const Window& w;

  // Runs one of the two statements and hands each row to `row`. The two texts must select the same
  // columns in the same order, since the callback reads them by index. An error in a later step
  // leaves the rows already delivered in the caller's containers, so callers drop these on
  // failure.
  template <class F>
  base::Result<void> each(std::string_view bounded, std::string_view all, F&& row) {
    auto st = w.first ? library::Query(db, bounded, *w.first, *w.last) : db.Prepare(all);
    if (!st) return st.error();
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool more, st->Step());
      if (!more) return base::Ok();
      row(*st);
    }
  }
};

// Adds to its outputs instead of replacing them, which keeps days seeded beforehand and lets
// pending counts be added later. The total comes from the daily table alone, not from the station
// or genre times. Stations and genres are counted from their own tables, so one without play time
// still counts.
base::Result<void> readTables(Reader& r, std::map<std::string, Entry>& days, int64_t& total,
                              std::set<std::string>& stations, std::set<std::string>& genres,
                              std::map<std::string, int64_t>& stationNanos,
                              std::map<std::string, int64_t>& genreNanos) {
  SONAVEL_RETURN_IF_ERROR(r.each(
      "SELECT day, bytes_received, play_time_nanos, track_changes FROM usage_daily "
      "WHERE day >= ? AND day <= ? ORDER BY day",
      "SELECT day, bytes_received, play_time_nanos, track_changes FROM usage_daily ORDER BY day",
      [&](const sqlite::Statement& st) {
        Entry& e = days[st.ColumnText(0)];
        e.bytes += st.ColumnInt64(1);
        e.nanos += st.ColumnInt64(2);
        e.tracks += st.ColumnInt64(3);
        total += st.ColumnInt64(2);
      }));
  SONAVEL_RETURN_IF_ERROR(
      r.each("SELECT DISTINCT station_id FROM usage_station WHERE day >= ? AND day <= ?",
             "SELECT DISTINCT station_id FROM usage_station",
             [&](const sqlite::Statement& st) { stations.insert(st.ColumnText(0)); }));
  SONAVEL_RETURN_IF_ERROR(
      r.each("SELECT DISTINCT genre_id FROM usage_genre WHERE day >= ? AND day <= ?",
             "SELECT DISTINCT genre_id FROM usage_genre",
             [&](const sqlite::Statement& st) { genres.insert(st.ColumnText(0)); }));
  SONAVEL_RETURN_IF_ERROR(r.each(
      "SELECT genre_id, SUM(play_time_nanos) FROM usage_genre_time WHERE day >= ? AND day <= ? "
      "GROUP BY genre_id",
      "SELECT genre_id, SUM(play_time_nanos) FROM usage_genre_time GROUP BY genre_id",
      [&](const sqlite::Statement& st) { genreNanos[st.ColumnText(0)] += st.ColumnInt64(1); }));
  return r.each(
      "SELECT station_id, SUM(play_time_nanos) FROM usage_station_time WHERE day >= ? AND "
      "day <= ? GROUP BY station_id",
      "SELECT station_id, SUM(play_time_nanos) FROM usage_station_time GROUP BY station_id",
      [&](const sqlite::Statement& st) { stationNanos[st.ColumnText(0)] += st.ColumnInt64(1); });
}

// The map yields ids in ascending order and the stable sort keeps that order among equal times, so
// the ranking is deterministic: b=2, a=2, c=3 becomes c, a, b. Ids without positive time are left
// out.
std::vector<IDNanos> ranked(const std::map<std::string, int64_t>& m) {
  std::vector<IDNanos> out;
  for (const auto& [id, n] : m) {
    if (n > 0) out.push_back({id, n});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const IDNanos& a, const IDNanos& b) { return a.Nanos > b.Nanos; });
  return out;
}

// Adds zero entries from the earliest plausible day through today. When no day qualifies nothing
// is added, so an empty history gives a report without days.
void fillAllTime(std::map<std::string, Entry>& days, int64_t today) {
  std::optional<int64_t> lo;
  int64_t hi = today;
  for (const auto& [text, e] : days) {
    auto d = tu::ParseDay(text);
    // Texts that do not parse as a day are passed over too. A skipped day only loses its say in
    // where the filling starts; its entry stays in the map. The day exactly kMaxFilledDays before
    // today still qualifies.
    if (!d || *d > today || *d < today - kMaxFilledDays) continue;
    if (!lo || *d < *lo) lo = *d;
  }
  if (!lo) return;
  // try_emplace leaves days that already have counts untouched.
  for (int64_t d = *lo; d <= hi; ++d) days.try_emplace(tu::FormatDay(d));
}

}  // namespace

// Copies the pending buckets and adds the bytes still held in the slots, without clearing either,
// so a later flush still finds them. The callers here hold mu_.
std::map<std::string, Collector::Bucket> Collector::snapshotPendingLocked() const {
  std::map<std::string, Bucket> snap = pending_;
  for (const ByteSlot& slot : slots_) {
    int64_t day = slot.day.load();
    int64_t bytes = slot.bytes.load();
    if (day != 0 && bytes != 0) snap[tu::FormatDay(day)].bytes += bytes;
  }
  return snap;
}

// Takes mu_ first and the database lock second, as DailyListening does; keep that order to avoid a
// deadlock between the two. A failed table read returns the error, not a partial report.
base::Result<Report> Collector::QueryReport(Period p) {
  std::scoped_lock lock(mu_);
  const int64_t today = todayNumber();
  Window w;
  int64_t span = 0;
  switch (p) {
    case Period::kToday:
      span = 1;
      break;
    case Period::kWeek:
      span = 7;
      break;
    case Period::kMonth:
      span = 30;
      break;
    case Period::kAllTime:
      break;
    // A value cast from outside the enumeration ends here, before the database is touched.
    default:
      return ErrPeriod;
  }
  std::map<std::string, Entry> days;
  if (span > 0) {
    // Today is part of the window, hence the plus one: with span 7 and today 2025-03-01 the first
    // day is 2025-02-23.
    w.first = tu::FormatDay(today - span + 1);
    w.last = tu::FormatDay(today);
    // Seeding every day of the window makes days without records appear with zeros.
    for (int64_t d = today - span + 1; d <= today; ++d) days[tu::FormatDay(d)];
  }
  auto snap = snapshotPendingLocked();
  int64_t total = 0;
  std::set<std::string> stations, genres;
  std::map<std::string, int64_t> stationNanos, genreNanos;
  {
    auto g = db_->Lock();
    if (g.DB() == nullptr) return library::ErrConnClosed;
    Reader r{*g.DB(), w};
    SONAVEL_RETURN_IF_ERROR(readTables(r, days, total, stations, genres, stationNanos, genreNanos));
  }
  for (const auto& [day, b] : snap) {
    // Comparing texts is comparing dates, because year, month and day stand in that order with
    // fixed width. The SQL conditions rely on the same property.
    if (w.first && (day < *w.first || day > *w.last)) continue;
    for (const auto& [id, n] : b.stationNanos) stationNanos[id] += n;
    for (const auto& [id, n] : b.genreNanos) genreNanos[id] += n;
    Entry& e = days[day];
    e.bytes += b.bytes;
    e.tracks += b.tracks;
    e.nanos += b.playNanos;
    total += b.playNanos;
    stations.insert(b.stations.begin(), b.stations.end());
    genres.insert(b.genres.begin(), b.genres.end());
  }
  // Must follow the merge: a day that exists only in memory can then be the earliest one, and its
  // counts are kept.
  if (p == Period::kAllTime) fillAllTime(days, today);

  Report rep;
  for (const auto& [day, e] : days) {
    rep.Days.push_back({day, e.bytes, roundSeconds(e.nanos), e.tracks});
    rep.Usage.BytesReceived += e.bytes;
    rep.Usage.TrackChanges += e.tracks;
  }
  rep.PlayTimeNanos = total;
  // Rounded once from the exact total, so it can differ from the sum of the daily seconds: two
  // days of 0.6 s show 1 each, but together 1.2 s gives 1.
  rep.Usage.PlayTimeSeconds = roundSeconds(total);
  rep.Usage.StationCount = static_cast<int64_t>(stations.size());
  rep.Usage.GenreCount = static_cast<int64_t>(genres.size());
  rep.Genres = ranked(genreNanos);
  rep.Stations = ranked(stationNanos);
  return rep;
}

// Builds the whole report and keeps only its totals, so it costs as much as QueryReport and fails
// in the same cases.
base::Result<Usage> Collector::Query(Period p) {
  SONAVEL_ASSIGN_OR_RETURN(Report r, QueryReport(p));
  return r.Usage;
}

// Both bounds are inclusive and compared as text, without parsing. Unlike QueryReport, days
// without listening are absent from the result.
base::Result<std::vector<DayListening>> Collector::DailyListening(std::string_view firstDay,
                                                                  std::string_view lastDay) {
  std::scoped_lock lock(mu_);
  struct DayNanos {
    std::map<std::string, int64_t> stations, genres;
  };
  std::map<std::string, DayNanos> days;
  {
    auto g = db_->Lock();
    if (g.DB() == nullptr) return library::ErrConnClosed;
    // Both statements yield day, id and time in the same columns; the flag picks the map that
    // receives the row.
    for (auto [sql, genre] :
         {std::pair{"SELECT day, station_id, play_time_nanos FROM usage_station_time WHERE "
                    "day >= ? AND day <= ?",
                    false},
          std::pair{"SELECT day, genre_id, play_time_nanos FROM usage_genre_time WHERE "
                    "day >= ? AND day <= ?",
                    true}}) {
      SONAVEL_ASSIGN_OR_RETURN(auto st, library::Query(*g.DB(), sql, firstDay, lastDay));
      for (;;) {
        SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        DayNanos& d = days[st.ColumnText(0)];
        (genre ? d.genres : d.stations)[st.ColumnText(1)] += st.ColumnInt64(2);
      }
    }
  }
  for (const auto& [day, b] : snapshotPendingLocked()) {
    if (day < firstDay || day > lastDay) continue;
    for (const auto& [id, n] : b.stationNanos) days[day].stations[id] += n;
    for (const auto& [id, n] : b.genreNanos) days[day].genres[id] += n;
  }
  std::vector<DayListening> out;
  for (const auto& [day, d] : days) {
    DayListening l{day, {}, {}};
    for (const auto& [id, n] : d.stations) {
      // Rounding comes after stored and pending time are joined, so 0.3 s from each side shows as
      // 1. Anything under half a second in sum is dropped.
      if (int64_t s = roundSeconds(n); s > 0) l.Stations[id] = s;
    }
    for (const auto& [id, n] : d.genres) {
      if (int64_t s = roundSeconds(n); s > 0) l.Genres[id] = s;
    }
    if (!l.Stations.empty() || !l.Genres.empty()) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace sonavel::stats
