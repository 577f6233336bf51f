// Listening states, downloads, settings, speeds and the up-next queue.
#include <cmath>

#include "podcasts/store/pool.h"
#include "podcasts/store/rows.h"
#include "podcasts/store/store.h"

namespace sonavel::podcasts::store {

namespace sqlite = base::sqlite;
using rows::Statement;

namespace {

// 30 * 86,400,000 = 2,592,000,000, which is more than a signed 32-bit integer can hold, so the
// type must stay 64 bits wide.
constexpr int64_t kCleanupAge = 2592000000;  // 30 days in milliseconds

// Reads five neighbouring columns starting at c, in the order position, duration, played,
// played_at, updated_at. LoadState passes 0 and AllStates passes 2 to skip its two keys. A SELECT
// that changes this order would still compile and fill the wrong fields.
State readState(const Statement& st, int c) {
  State s;
  s.PositionMS = st.ColumnInt64(c);
  s.DurationMS = rows::optInt(st, c + 1);
  s.Played = st.ColumnInt64(c + 2) != 0;
  s.PlayedAt = rows::optInt(st, c + 3);
  s.UpdatedAt = st.ColumnInt64(c + 4);
  return s;
}

// The order must match the indexes 0 to 8 in readDownload, and a query that uses the list must
// give the download table the alias d. Nullable columns come back as 0 or an empty string, so
// Download needs no optional fields for them.
constexpr std::string_view kDownloadColumns =
    "d.episode_key, d.show_key, d.state, d.bytes_done, coalesce(d.bytes_total, 0), "
    "coalesce(d.file_name, ''), coalesce(d.validated_at, 0), coalesce(d.error, ''), "
    "d.requested_at";

Download readDownload(const Statement& st) {
  Download d;
  d.EpisodeKey = st.ColumnText(0);
  d.ShowKey = st.ColumnText(1);
  d.State = st.ColumnText(2);
  d.BytesDone = st.ColumnInt64(3);
  d.BytesTotal = st.ColumnInt64(4);
  d.FileName = st.ColumnText(5);
  d.ValidatedAt = st.ColumnInt64(6);
  d.Error = st.ColumnText(7);
  d.RequestedAt = st.ColumnInt64(8);
  return d;
}

// Zero, negative numbers and NaN are refused. There is no upper limit, so 7.5 passes.
bool validRate(double rate) { return !std::isnan(rate) && rate > 0; }

}  // namespace

// ---- listening states ----

base::Result<std::optional<State>> DB::LoadState(const base::Context& ctx,
                                                 std::string_view episodeKey) {
  // Stays empty when the episode has no row, so "never listened to" is a successful result and not
  // an error.
  std::optional<State> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx,
      "SELECT position_ms, duration_ms, played, played_at, updated_at FROM episode_state "
      "WHERE episode_key = ?1",
      [&](const Statement& st) -> base::Result<void> {
        out = readState(st, 0);
        return base::Ok();
      },
      episodeKey));
  return out;
}

// Stores the position without touching the played mark. On an existing row show_key is left alone
// too, so the first show key given for an episode stays.
base::Result<void> DB::SavePosition(const base::Context& ctx, std::string_view episodeKey,
                                    std::string_view showKey, int64_t positionMS,
                                    int64_t durationMS, int64_t now) {
  SONAVEL_ASSIGN_OR_RETURN(Pool::Lease lease, pool_->Acquire(ctx));
  // The macros return from this lambda, not from SavePosition. Each failure in preparing, binding
  // or running therefore reaches the single lease.Fail call below while the lease is still held.
  auto run = [&]() -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(
        Statement st,
        lease.Db().Prepare(
            "INSERT INTO episode_state(episode_key, show_key, position_ms, duration_ms, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(episode_key) DO UPDATE SET position_ms = excluded.position_ms, "
            "duration_ms = coalesce(excluded.duration_ms, episode_state.duration_ms), "
            "updated_at = excluded.updated_at"));
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, episodeKey));
    SONAVEL_RETURN_IF_ERROR(st.BindText(2, showKey));
    // A negative position is stored as 0, for example -5 becomes 0.
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(3, std::max<int64_t>(positionMS, 0)));
    // A duration of 0 or less means unknown and is bound as NULL, which the coalesce in the
    // statement turns into "keep the old one". With 60000 stored, a save with duration 0 leaves
    // 60000.
    SONAVEL_RETURN_IF_ERROR(durationMS > 0 ? st.BindInt64(4, durationMS) : st.BindNull(4));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(5, now));
    return st.Run();
  };
  if (auto r = run(); !r) return lease.Fail(r.error());
  return base::Ok();
}

// An existing row keeps its position and duration; a new one starts at position 0 with no
// duration. The one time ?3 serves as both played_at and updated_at.
base::Result<void> DB::MarkPlayed(const base::Context& ctx, std::string_view episodeKey,
                                  std::string_view showKey, int64_t now) {
  return rows::run(*pool_, ctx,
                   "INSERT INTO episode_state(episode_key, show_key, position_ms, played, "
                   "played_at, updated_at) VALUES (?1, ?2, 0, 1, ?3, ?3) "
                   "ON CONFLICT(episode_key) DO UPDATE SET played = 1, played_at = ?3, "
                   "updated_at = ?3",
                   episodeKey, showKey, now);
}

// Updates only, so an episode without a row stays without one and the call still succeeds. That is
// why the show key is not needed. The position goes back to 0 while a known duration is kept.
base::Result<void> DB::MarkUnplayed(const base::Context& ctx, std::string_view episodeKey,
                                    std::string_view, int64_t now) {
  return rows::run(*pool_, ctx,
                   "UPDATE episode_state SET played = 0, played_at = NULL, position_ms = 0, "
                   "updated_at = ?2 WHERE episode_key = ?1",
                   episodeKey, now);
}

base::Result<std::vector<StateRow>> DB::AllStates(const base::Context& ctx) {
  std::vector<StateRow> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx,
      "SELECT episode_key, show_key, position_ms, duration_ms, played, played_at, updated_at "
      "FROM episode_state ORDER BY episode_key",
      [&](const Statement& st) -> base::Result<void> {
        // The state columns begin at index 2, after the two keys.
        out.push_back(StateRow{st.ColumnText(0), st.ColumnText(1), readState(st, 2)});
        return base::Ok();
      }));
  return out;
}

// Overwrites the fields that the remote state carries, even if its times are older than the stored
// row; the times only decide updated_at, which never moves back. With updated_at 60 stored, a
// played=false stamped 40 clears the mark but leaves 60, while one stamped 70 raises it to 70.
// Fields not carried keep their stored value.
base::Result<void> DB::ApplyRemoteState(const base::Context& ctx, std::string_view episodeKey,
                                        const RemoteState& remote) {
  // Reading, merging and writing share one transaction, so the merged values go back to the same
  // row state they were computed from.
  return inTx(*pool_, ctx, [&](sqlite::Database& db) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(Statement rd,
                             db.Prepare("SELECT position_ms, played, played_at, updated_at "
                                        "FROM episode_state WHERE episode_key = ?1"));
    SONAVEL_RETURN_IF_ERROR(rd.BindText(1, episodeKey));
    SONAVEL_ASSIGN_OR_RETURN(bool exists, rd.Step());
    // These are the values for a missing row. If the remote state carries nothing either, an
    // unplayed row at position 0 is still inserted.
    int64_t position = 0, updated = 0;
    bool played = false;
    std::optional<int64_t> playedAt;
    if (exists) {
      position = rd.ColumnInt64(0);
      played = rd.ColumnInt64(1) != 0;
      playedAt = rows::optInt(rd, 2);
      updated = rd.ColumnInt64(3);
    }
    // Ends the read before the same table is written. The columns have to be copied out first,
    // since they are no longer available after the reset.
    SONAVEL_RETURN_IF_ERROR(rd.Reset());
    if (remote.PositionMS) {
      position = std::max<int64_t>(*remote.PositionMS, 0);
      updated = std::max(updated, remote.PositionAt);
    }
    if (remote.Played) {
      played = *remote.Played;
      // Marking as unplayed drops the played time, yet remote.PlayedAt still counts below as the
      // time of that change.
      playedAt = played ? std::optional<int64_t>(remote.PlayedAt) : std::nullopt;
      updated = std::max(updated, remote.PlayedAt);
    }
    // Parameters 1 to 5 mean the same in both statements, so one set of binds serves both. Neither
    // statement names duration_ms: an existing duration survives and a new row has none.
    SONAVEL_ASSIGN_OR_RETURN(
        Statement wr,
        db.Prepare(exists ? "UPDATE episode_state SET position_ms = ?2, played = ?3, "
                            "played_at = ?4, updated_at = ?5 WHERE episode_key = ?1"
                          : "INSERT INTO episode_state(episode_key, position_ms, played, "
                            "played_at, updated_at, show_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    SONAVEL_RETURN_IF_ERROR(wr.BindText(1, episodeKey));
    SONAVEL_RETURN_IF_ERROR(wr.BindInt64(2, position));
    SONAVEL_RETURN_IF_ERROR(wr.BindInt64(3, played ? 1 : 0));
    SONAVEL_RETURN_IF_ERROR(rows::bindOpt(wr, 4, playedAt));
    SONAVEL_RETURN_IF_ERROR(wr.BindInt64(5, updated));
    // Only the INSERT has a sixth parameter; binding it on the UPDATE would be an out-of-range
    // error. An existing row therefore keeps its show key.
    if (!exists) SONAVEL_RETURN_IF_ERROR(wr.BindText(6, remote.ShowKey));
    return wr.Run();
  });
}

// ---- downloads ----

base::Result<void> DB::UpsertDownload(const base::Context& ctx, const Download& d) {
  // On conflict show_key and requested_at keep their first values, so a progress update does not
  // move the download in the list. The remaining columns are overwritten without a coalesce, so
  // callers must pass the complete Download and not just what changed.
  SONAVEL_ASSIGN_OR_RETURN(Pool::Lease lease, pool_->Acquire(ctx));
  auto run = [&]() -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(
        Statement st,
        lease.Db().Prepare(
            "INSERT INTO download(episode_key, show_key, state, bytes_done, bytes_total, "
            "file_name, validated_at, error, requested_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT(episode_key) DO UPDATE SET state = excluded.state, "
            "bytes_done = excluded.bytes_done, bytes_total = excluded.bytes_total, "
            "file_name = excluded.file_name, validated_at = excluded.validated_at, "
            "error = excluded.error"));
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, d.EpisodeKey));
    SONAVEL_RETURN_IF_ERROR(st.BindText(2, d.ShowKey));
    SONAVEL_RETURN_IF_ERROR(st.BindText(3, d.State));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(4, d.BytesDone));
    // A NULL in bytes_total, file_name, validated_at or error is turned back into 0 or an empty
    // string by kDownloadColumns.
    SONAVEL_RETURN_IF_ERROR(rows::bindIntOrNull(st, 5, d.BytesTotal));
    SONAVEL_RETURN_IF_ERROR(rows::bindTextOrNull(st, 6, d.FileName));
    SONAVEL_RETURN_IF_ERROR(rows::bindIntOrNull(st, 7, d.ValidatedAt));
    SONAVEL_RETURN_IF_ERROR(rows::bindTextOrNull(st, 8, d.Error));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(9, d.RequestedAt));
    return st.Run();
  };
  if (auto r = run(); !r) return lease.Fail(r.error());
  return base::Ok();
}

base::Result<std::vector<DownloadGroup>> DB::Downloads(const base::Context& ctx) {
  // Sets the order of the groups in the result. A state missing from this list matches no group
  // and its rows are left out, so a state added to the table has to be added here too.
  static constexpr std::string_view kOrder[] = {"queued", "downloading", "paused", "downloaded",
                                                "failed"};
  std::vector<DownloadGroup> groups;
  for (std::string_view s : kOrder) groups.push_back(DownloadGroup{std::string(s), {}, 0});
  // The left joins keep downloads whose episode or show is not in the database; their titles are
  // then empty. The titles sit at indexes 9 and 10, right after the nine shared columns. Within a
  // group the newest request comes first, and equal times are ordered by key.
  const std::string sql = "SELECT " + std::string(kDownloadColumns) +
                          ", coalesce(e.title, ''), coalesce(s.title, '') FROM download d "
                          "LEFT JOIN episode e ON e.episode_key = d.episode_key "
                          "LEFT JOIN show s ON s.show_key = d.show_key "
                          "ORDER BY d.requested_at DESC, d.episode_key ASC";
  SONAVEL_RETURN_IF_ERROR(
      rows::query(*pool_, ctx, sql, [&](const Statement& st) -> base::Result<void> {
        DownloadRow r{readDownload(st), st.ColumnText(9), st.ColumnText(10)};
        for (DownloadGroup& g : groups) {
          if (g.State == r.D.State) {
            // A total that is not known counts as 0 in the sum. The loop has to stop after the
            // push, because r has been moved from and its state can no longer be compared.
            g.BytesTotal += r.D.BytesTotal;
            g.Items.push_back(std::move(r));
            break;
          }
        }
        return base::Ok();
      }));
  // Groups were created up front to fix their order, so the ones that received no row are removed
  // here.
  std::erase_if(groups, [](const DownloadGroup& g) { return g.Items.empty(); });
  return groups;
}

base::Result<std::optional<Download>> DB::GetDownload(const base::Context& ctx,
                                                      std::string_view episodeKey) {
  std::optional<Download> out;
  const std::string sql =
      "SELECT " + std::string(kDownloadColumns) + " FROM download d WHERE d.episode_key = ?1";
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx, sql,
      [&](const Statement& st) -> base::Result<void> {
        out = readDownload(st);
        return base::Ok();
      },
      episodeKey));
  return out;
}

// Removes the row only; nothing here touches the downloaded file.
base::Result<void> DB::DeleteDownload(const base::Context& ctx, std::string_view episodeKey) {
  return rows::run(*pool_, ctx, "DELETE FROM download WHERE episode_key = ?1", episodeKey);
}

// Changes the state alone, so bytes_done and the file name survive the pause. Downloads in the
// other three states are not affected.
base::Result<void> DB::PauseActiveDownloads(const base::Context& ctx) {
  return rows::run(*pool_, ctx,
                   "UPDATE download SET state = 'paused' "
                   "WHERE state IN ('queued', 'downloading')");
}

// Removes shows last opened more than 30 days before now that have no subscription, listening
// state or download. With now at day 100 the limit is day 70: a show opened on day 69 goes, one
// opened exactly at the limit stays. The result counts the deleted shows, not the episodes and
// speeds that go with them.
base::Result<int64_t> DB::Cleanup(const base::Context& ctx, int64_t now) {
  return rows::exec(
      *pool_, ctx,
      "DELETE FROM show WHERE opened_at < ?1 "
      "AND NOT EXISTS (SELECT 1 FROM subscription sub WHERE sub.show_key = show.show_key) "
      "AND NOT EXISTS (SELECT 1 FROM episode_state st WHERE st.show_key = show.show_key) "
      "AND NOT EXISTS (SELECT 1 FROM download d WHERE d.show_key = show.show_key)",
      now - kCleanupAge);
}

// ---- settings ----

base::Result<std::optional<std::string>> DB::Setting(const base::Context& ctx,
                                                     std::string_view key) {
  // An empty optional means the key was never stored, which differs from a stored empty string.
  std::optional<std::string> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx, "SELECT value FROM setting WHERE key = ?1",
      [&](const Statement& st) -> base::Result<void> {
        out = st.ColumnText(0);
        return base::Ok();
      },
      key));
  return out;
}

base::Result<void> DB::SetSetting(const base::Context& ctx, std::string_view key,
                                  std::string_view value) {
  // The set of allowed keys is enforced by the table, so an unknown key comes back as a constraint
  // error from SQLite.
  return rows::run(*pool_, ctx, "INSERT OR REPLACE INTO setting(key, value) VALUES (?1, ?2)", key,
                   value);
}

// ---- speeds ----

base::Result<std::optional<double>> DB::ShowSpeed(const base::Context& ctx,
                                                  std::string_view showKey) {
  // Shares the query with ShowSpeedStamp and drops the time. A show without its own speed gives an
  // empty optional, and the choice of a default is left to the caller.
  SONAVEL_ASSIGN_OR_RETURN(auto s, ShowSpeedStamp(ctx, showKey));
  if (!s) return std::optional<double>();
  return std::optional<double>(s->Rate);
}

base::Result<std::optional<DB::SpeedStamp>> DB::ShowSpeedStamp(const base::Context& ctx,
                                                               std::string_view showKey) {
  std::optional<SpeedStamp> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx, "SELECT rate, updated_at FROM show_speed WHERE show_key = ?1",
      [&](const Statement& st) -> base::Result<void> {
        out = SpeedStamp{st.ColumnDouble(0), st.ColumnInt64(1)};
        return base::Ok();
      },
      showKey));
  return out;
}

base::Result<std::vector<SpeedRow>> DB::ListShowSpeeds(const base::Context& ctx) {
  std::vector<SpeedRow> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx, "SELECT show_key, rate, updated_at FROM show_speed ORDER BY show_key",
      [&](const Statement& st) -> base::Result<void> {
        out.push_back(SpeedRow{st.ColumnText(0), st.ColumnDouble(1), st.ColumnInt64(2)});
        return base::Ok();
      }));
  return out;
}

base::Result<void> DB::SetShowSpeed(const base::Context& ctx, std::string_view showKey, double rate,
                                    int64_t stampMS) {
  // Checked before the database is touched, so a bad rate is reported as such even for an unknown
  // show.
  if (!validRate(rate)) return ErrInvalidValue;
  // The last write wins whatever its stamp: after 40, a write stamped 30 replaces both rate and
  // time. The show must already be stored, or the table's constraint refuses the row.
  return rows::run(*pool_, ctx,
                   "INSERT OR REPLACE INTO show_speed(show_key, rate, updated_at) "
                   "VALUES (?1, ?2, ?3)",
                   showKey, rate, stampMS);
}

base::Result<void> DB::ApplyRemoteSpeed(const base::Context& ctx, std::string_view showKey,
                                        double rate, int64_t stampMS) {
  if (!validRate(rate)) return ErrInvalidValue;
  // Looking the show up first turns a missing one into ErrShowNotCached, which callers can tell
  // apart from the plain constraint error that SetShowSpeed would give.
  SONAVEL_ASSIGN_OR_RETURN(auto show, GetShow(ctx, showKey));
  if (!show) return ErrShowNotCached;
  return SetShowSpeed(ctx, showKey, rate, stampMS);
}

// ---- up next ----

base::Result<std::vector<QueueEntry>> DB::UpNext(const base::Context& ctx) {
  // Only the order of pos matters. Values may be negative or have gaps, so pos is not an index
  // into this list.
  std::vector<QueueEntry> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx, "SELECT episode_key, show_key, added_at FROM up_next ORDER BY pos",
      [&](const Statement& st) -> base::Result<void> {
        out.push_back(QueueEntry{st.ColumnText(0), st.ColumnText(1), st.ColumnInt64(2)});
        return base::Ok();
      }));
  return out;
}

// Shared by QueueNext and QueueLast. An episode is in the queue at most once: queueing it again
// moves it and gives it a new added_at.
base::Result<void> DB::queueAt(const base::Context& ctx, std::string_view episodeKey,
                               std::string_view showKey, int64_t now, bool first) {
  if (episodeKey.empty()) return ErrInvalidValue;
  return inTx(*pool_, ctx, [&](sqlite::Database& db) -> base::Result<void> {
    // The old entry must go first, or its own pos would count in the min or max below. Doing both
    // in one transaction means that a failed insert does not lose the entry.
    SONAVEL_ASSIGN_OR_RETURN(Statement del,
                             db.Prepare("DELETE FROM up_next WHERE episode_key = ?1"));
    SONAVEL_RETURN_IF_ERROR(del.BindText(1, episodeKey));
    SONAVEL_RETURN_IF_ERROR(del.Run());
    // An aggregate without GROUP BY returns one row even for an empty table, so the insert still
    // happens there; min or max is then NULL and coalesce supplies 0 or 1. Queueing a next, b last
    // and c next gives a 0, b 1 and c -1, which plays as c, a, b.
    SONAVEL_ASSIGN_OR_RETURN(
        Statement ins,
        db.Prepare(first ? "INSERT INTO up_next(episode_key, show_key, pos, added_at) "
                           "SELECT ?1, ?2, coalesce(min(pos) - 1, 0), ?3 FROM up_next"
                         : "INSERT INTO up_next(episode_key, show_key, pos, added_at) "
                           "SELECT ?1, ?2, coalesce(max(pos) + 1, 1), ?3 FROM up_next"));
    SONAVEL_RETURN_IF_ERROR(rows::bindAll(ins, episodeKey, showKey, now));
    return ins.Run();
  });
}

base::Result<void> DB::QueueNext(const base::Context& ctx, std::string_view episodeKey,
                                 std::string_view showKey, int64_t now) {
  return queueAt(ctx, episodeKey, showKey, now, true);
}

base::Result<void> DB::QueueLast(const base::Context& ctx, std::string_view episodeKey,
                                 std::string_view showKey, int64_t now) {
  return queueAt(ctx, episodeKey, showKey, now, false);
}

base::Result<std::optional<QueueEntry>> DB::PopUpNext(const base::Context& ctx) {
  // Reading and deleting in one transaction keeps two callers from getting the same entry.
  return inTx(*pool_, ctx, [&](sqlite::Database& db) -> base::Result<std::optional<QueueEntry>> {
    SONAVEL_ASSIGN_OR_RETURN(
        Statement rd,
        db.Prepare("SELECT episode_key, show_key, added_at FROM up_next ORDER BY pos LIMIT 1"));
    SONAVEL_ASSIGN_OR_RETURN(bool found, rd.Step());
    // An empty queue is a normal result, not an error.
    if (!found) return std::optional<QueueEntry>();
    QueueEntry e{rd.ColumnText(0), rd.ColumnText(1), rd.ColumnInt64(2)};
    // The entry was copied into e above, so the read can end before the row is deleted.
    SONAVEL_RETURN_IF_ERROR(rd.Reset());
    SONAVEL_ASSIGN_OR_RETURN(Statement del,
                             db.Prepare("DELETE FROM up_next WHERE episode_key = ?1"));
    SONAVEL_RETURN_IF_ERROR(del.BindText(1, e.EpisodeKey));
    SONAVEL_RETURN_IF_ERROR(del.Run());
    return std::optional<QueueEntry>(std::move(e));
  });
}

base::Result<void> DB::RemoveFromQueue(const base::Context& ctx, std::string_view episodeKey) {
  // The other entries keep their pos; the gap does no harm because the queue is only sorted by it.
  return rows::run(*pool_, ctx, "DELETE FROM up_next WHERE episode_key = ?1", episodeKey);
}

base::Result<void> DB::ClearQueue(const base::Context& ctx) {
  return rows::run(*pool_, ctx, "DELETE FROM up_next");
}

}  // namespace sonavel::podcasts::store
