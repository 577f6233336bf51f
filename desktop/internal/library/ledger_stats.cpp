// Statistics sources and their day segments: what the engine's statistics
// hook counts into, what the statistics push sends, and what the service's
// answers and resets do to them.

#include <charconv>

#include "base/json/decode.h"
#include "library/ledger_internal.h"
#include "library/records_json.h"
#include "library/store.h"

namespace sonavel::library {

namespace json = base::json;

namespace {

using Nanos = std::map<std::string, int64_t>;

// The two breakdowns of one stored segment, keyed by ID with nanoseconds as values.
struct Body {
  Nanos Stations, Genres;
};

// Reads back what statsBodyJSON wrote. An absent "stations" or "genres" leaves that map empty, but
// one that is present and is not an object, or holds a value ReadInt64 refuses, fails the whole
// body: callers get nullopt and never a half-filled Body.
std::optional<Body> decodeBody(std::string_view text) {
  auto doc = parseLenient(text);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  Body b;
  auto readMap = [](json::Value v, Nanos& out) -> base::Result<void> {
    if (!v.IsObject()) return base::Error::New("not an object");
    for (json::Member m : v.Members()) {
      SONAVEL_ASSIGN_OR_RETURN(int64_t n, json::ReadInt64(m.Val));
      out[std::string(m.Name())] = n;
    }
    return base::Ok();
  };
  json::ObjectReader r(doc->Root(), kLenient);
  std::optional<json::Value> stations = r.Find("stations");
  std::optional<json::Value> genres = r.Find("genres");
  if (!r.Ok()) return std::nullopt;
  if (stations && !readMap(*stations, b.Stations)) return std::nullopt;
  if (genres && !readMap(*genres, b.Genres)) return std::nullopt;
  return b;
}

// Every stored value at most the new one (a missing ID counting as 0).
bool grows(const Nanos& stored, const Nanos& next) {
  for (const auto& [id, v] : stored) {
    // The walk is over the stored IDs, so an ID that is new in next is not looked at and a
    // breakdown may gain entries. An ID that disappears passes only if its stored value was 0: a
    // stored 10 with no successor compares as 10 > 0 and fails.
    auto it = next.find(id);
    if (v > (it == next.end() ? 0 : it->second)) return false;
  }
  return true;
}

}  // namespace

// Adds up one breakdown. An empty map gives 0; a negative value, or a sum past kMaxStatsSum, gives
// nullopt.
std::optional<int64_t> boundedStatsSum(const Nanos& values) {
  int64_t sum = 0;
  // After each step sum lies between 0 and kMaxStatsSum, so the subtraction in the check below
  // cannot go negative.
  for (const auto& [id, v] : values) {
    // Compared before adding: nothing overflows whatever the values.
    if (v < 0 || v > kMaxStatsSum - sum) return std::nullopt;
    sum += v;
  }
  return sum;
}

// The maps iterate in key order, so equal contents always give equal bytes. StoreStatsComponent
// relies on this when it compares a new body with the stored one as text.
std::string statsBodyJSON(const Nanos& stations, const Nanos& genres) {
  json::Writer w = newWriter();
  w.BeginObject().Key("stations").BeginObject();
  for (const auto& [id, n] : stations) w.Member(id, n);
  w.EndObject().Key("genres").BeginObject();
  for (const auto& [id, n] : genres) w.Member(id, n);
  w.EndObject().EndObject();
  return finished(w);
}

// Makes a new source the single unfrozen one of this account and partition. It does not check the
// session, so callers run checkSyncSession first, in the same transaction.
base::Result<std::string> beginSourceTx(Tx& tx, const SyncSession& s, int64_t generation) {
  SONAVEL_ASSIGN_OR_RETURN(std::string hex, randomHex16());
  const std::string id = "src_" + hex;
  // Freezing comes before the insert: the other way round, this update would freeze the new row as
  // well.
  SONAVEL_RETURN_IF_ERROR(
      TxExec(tx, "UPDATE sync_stats_source SET frozen = 1 WHERE owner = ? AND partition_id = ?",
             s.AccountID, s.PartitionID));
  SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                 "INSERT INTO sync_stats_source(source_id, owner, partition_id, "
                                 "generation, frozen) VALUES (?, ?, ?, ?, 0)",
                                 id, s.AccountID, s.PartitionID, generation));
  return id;
}

// Reads the generation from the confirmed record. No record, or a deleted one, means generation 1;
// a record that is there but cannot be read is an error and does not fall back to 1.
base::Result<int64_t> statsGenerationTx(Tx& tx, const SyncSession& s) {
  SONAVEL_ASSIGN_OR_RETURN(auto r, confirmedRecord(tx, s, "statsGeneration", "generation"));
  if (!r || r->Deleted) return int64_t{1};
  auto doc = parseLenient(r->Data);
  if (!doc || !doc->Root().IsObject()) return ErrInvalidRecord;
  // The number is held as a JSON string, as in {"generation":"4"}, so it is read as text and
  // converted here.
  std::string text;
  json::ObjectReader rd(doc->Root(), kLenient);
  rd.Optional("generation", text);
  int64_t g = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), g);
  // from_chars stops at the first character it cannot use and still reports success, so "4x" is
  // caught by comparing end with the end of the text. A number too large for 64 bits sets ec, and
  // "0" fails the last test.
  if (!rd.Ok() || text.empty() || ec != std::errc() || end != text.data() + text.size() || g <= 0) {
    return ErrInvalidRecord;
  }
  return g;
}

// ---- Store operations ----

base::Result<std::string> Store::BeginStatsSource(const SyncSession& s, int64_t generation) {
  // The callback returns no value, so the ID leaves through this captured variable, and it is
  // handed out only once write has succeeded. Other operations here use the same pattern.
  std::string id;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(id, beginSourceTx(tx, s, generation));
    return base::Ok();
  }));
  return id;
}

// Stores a segment as its full running state, not as an amount to add: the new content replaces
// the row and may not fall below it. The source is the one named by sourceID; the SourceID and
// Generation inside c are not read. Checks that need no database come before the transaction.
base::Result<void> Store::StoreStatsComponent(const SyncSession& s, std::string_view sourceID,
                                              const StatsComponent& c) {
  // The day is checked by length: ten characters, as in 2025-03-01.
  if (c.TotalNanos < 0 || c.Segment < 0 || c.Day.size() != 10) return ErrInvalidStatsComponent;
  auto stationSum = boundedStatsSum(c.StationNanos);
  auto genreSum = boundedStatsSum(c.GenreNanos);
  // Each breakdown is compared with the total on its own, never their sum, since both divide up
  // the same time. A total of 100 with stations 60 + 10 and a genre of 40 is accepted, although
  // the two breakdowns together make 110.
  if (!stationSum || !genreSum || c.TotalNanos < *stationSum || c.TotalNanos < *genreSum) {
    return ErrInvalidStatsComponent;
  }
  // Stations and genres share one entry limit. The body has a byte limit as well, because a few
  // long names can fill it with few entries.
  if (c.StationNanos.size() + c.GenreNanos.size() > kMaxSegmentEntries) return ErrStatsSegmentFull;
  const std::string body = statsBodyJSON(c.StationNanos, c.GenreNanos);
  if (body.size() > kMaxSegmentBody) return ErrStatsSegmentFull;

  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(auto frozen, TxInt(tx,
                                                "SELECT frozen FROM sync_stats_source WHERE "
                                                "source_id = ? AND owner = ? AND partition_id = ?",
                                                sourceID, s.AccountID, s.PartitionID));
    // The query also matches owner and partition, so a source of another account gives the same
    // answer as one that does not exist.
    if (!frozen) return ErrNoRows;
    SONAVEL_ASSIGN_OR_RETURN(auto st, TxQuery(tx,
                                              "SELECT total_nanos, body FROM sync_stats_component "
                                              "WHERE source_id = ? AND day = ? AND segment = ?",
                                              sourceID, c.Day, c.Segment));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
    if (row) {
      const int64_t total = st->ColumnInt64(0);
      const std::string stored = st->ColumnBlob(1);
      // Total and body are copied out above, since Reset ends the row they are read from.
      SONAVEL_RETURN_IF_ERROR(st->Reset());
      if (c.TotalNanos < total) return ErrStatsComponentOlder;
      auto old = decodeBody(stored);
      if (!old) return ErrInvalidStatsComponent;
      // The total alone is not enough: it can stay at 100 while one station drops from 60 to 59,
      // and that is refused too.
      if (!grows(old->Stations, c.StationNanos) || !grows(old->Genres, c.GenreNanos)) {
        return ErrStatsComponentOlder;
      }
      // Storing the same content again succeeds without a write. This stands before the frozen
      // check so that a repeated store still succeeds after its source has been replaced.
      if (c.TotalNanos == total && body == stored) return base::Ok();
    } else {
      SONAVEL_RETURN_IF_ERROR(st->Reset());
    }
    if (*frozen != 0) return ErrStatsSourceFrozen;
    // The update leaves acked_nanos alone. A segment acknowledged at 100 that grows to 120
    // therefore counts as pending again.
    return TxExec(tx,
                  "INSERT INTO sync_stats_component(source_id, day, segment, total_nanos, body) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT(source_id, day, segment) DO UPDATE SET "
                  "total_nanos = excluded.total_nanos, body = excluded.body",
                  sourceID, c.Day, c.Segment, c.TotalNanos, Blob{body});
  });
}

// Lists the unacknowledged segments whatever the registration state of their source, and leaves
// Generation at 0. PendingStatsWork is the variant that respects registration and fills the
// generation in.
base::Result<std::vector<StatsComponent>> Store::PendingStatsComponents(const SyncSession& s) {
  std::vector<StatsComponent> out;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(
        auto st, Query(tx.db,
                       "SELECT c.source_id, c.day, c.segment, c.total_nanos, c.body FROM "
                       "sync_stats_component c JOIN sync_stats_source src ON src.source_id = "
                       "c.source_id WHERE src.owner = ? AND src.partition_id = ? AND "
                       "c.total_nanos > c.acked_nanos ORDER BY c.source_id, c.day, c.segment",
                       s.AccountID, s.PartitionID));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      auto body = decodeBody(st.ColumnBlob(4));
      // One unreadable body fails the whole call; the segments read before it are not returned.
      if (!body) return ErrInvalidStatsComponent;
      out.push_back({st.ColumnText(0), 0, st.ColumnText(1), st.ColumnInt64(2), st.ColumnInt64(3),
                     std::move(body->Stations), std::move(body->Genres)});
    }
    return base::Ok();
  }));
  return out;
}

// Records how much of a segment's total has been acknowledged. The mark only rises: after 120, a
// late 100 matches no row and still succeeds. If the total has grown past nanos in the meantime,
// the segment stays pending.
base::Result<void> Store::AckStatsComponent(const SyncSession& s, std::string_view sourceID,
                                            std::string_view day, int64_t segment, int64_t nanos) {
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    return TxExec(tx,
                  "UPDATE sync_stats_component SET acked_nanos = ?1 WHERE source_id = ?2 AND "
                  "day = ?3 AND segment = ?4 AND acked_nanos < ?1 AND source_id IN (SELECT "
                  "source_id FROM sync_stats_source WHERE owner = ?5 AND partition_id = ?6)",
                  nanos, sourceID, day, segment, s.AccountID, s.PartitionID);
  });
}

// Moves to a new generation in one transaction. The comparison is strict: with generation 3,
// sources of 1 and 2 lose their segments and are retired, while a source of 3 keeps both segments
// and registration and is merely frozen when the new source begins. Each call begins another
// source, even for a generation seen before.
base::Result<std::string> Store::ObserveStatsReset(const SyncSession& s, int64_t generation) {
  std::string id;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                   "DELETE FROM sync_stats_component WHERE source_id IN (SELECT "
                                   "source_id FROM sync_stats_source WHERE owner = ? AND "
                                   "partition_id = ? AND generation < ?)",
                                   s.AccountID, s.PartitionID, generation));
    // The source rows stay, but -1 is neither of the states PendingStatsWork asks for, so they are
    // not offered for registration again.
    SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                   "UPDATE sync_stats_source SET registered = -1, frozen = 1 "
                                   "WHERE owner = ? AND partition_id = ? AND generation < ?",
                                   s.AccountID, s.PartitionID, generation));
    SONAVEL_ASSIGN_OR_RETURN(id, beginSourceTx(tx, s, generation));
    return base::Ok();
  }));
  return id;
}

// Splits the work by registration state: 0 puts the source itself in Sources, 1 puts its
// unacknowledged segments in Components, and -1 yields nothing. Both queries run in one
// transaction, so a source cannot appear in both lists.
base::Result<StatsWork> Store::PendingStatsWork(const SyncSession& s) {
  StatsWork work;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    {
      // The table's row order is the order the sources were begun in.
      SONAVEL_ASSIGN_OR_RETURN(auto st, Query(tx.db,
                                              "SELECT source_id, generation, origin_id FROM "
                                              "sync_stats_source WHERE owner = ? AND "
                                              "partition_id = ? AND registered = 0 ORDER BY rowid",
                                              s.AccountID, s.PartitionID));
      for (;;) {
        SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        work.Sources.push_back({st.ColumnText(0), st.ColumnInt64(1), st.ColumnText(2)});
      }
    }
    // The frozen flag plays no part here: a source that has been replaced goes on sending what is
    // still unacknowledged.
    SONAVEL_ASSIGN_OR_RETURN(
        auto st, Query(tx.db,
                       "SELECT c.source_id, src.generation, c.day, c.segment, c.total_nanos, "
                       "c.body FROM sync_stats_component c JOIN sync_stats_source src ON "
                       "src.source_id = c.source_id WHERE src.owner = ? AND src.partition_id = ? "
                       "AND src.registered = 1 AND c.total_nanos > c.acked_nanos ORDER BY "
                       "src.rowid, c.day, c.segment",
                       s.AccountID, s.PartitionID));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      auto body = decodeBody(st.ColumnBlob(5));
      if (!body) return ErrInvalidStatsComponent;
      work.Components.push_back({st.ColumnText(0), st.ColumnInt64(1), st.ColumnText(2),
                                 st.ColumnInt64(3), st.ColumnInt64(4), std::move(body->Stations),
                                 std::move(body->Genres)});
    }
    return base::Ok();
  }));
  return work;
}

namespace {

// Shared body of the three state changes below. The statement must take its parameters in the
// order source ID, owner, partition. The source is not looked up first, so an ID that matches no
// row changes nothing.
base::Result<void> setSourceState(Tx& tx, const SyncSession& s, std::string_view sourceID,
                                  std::string_view sql) {
  SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
  return TxExec(tx, sql, sourceID, s.AccountID, s.PartitionID);
}

}  // namespace

// From here on PendingStatsWork offers the source's segments instead of the source.
base::Result<void> Store::MarkStatsSourceRegistered(const SyncSession& s,
                                                    std::string_view sourceID) {
  return write([&](Tx& tx) {
    return setSourceState(tx, s, sourceID,
                          "UPDATE sync_stats_source SET registered = 1 WHERE source_id = ? AND "
                          "owner = ? AND partition_id = ?");
  });
}

// Freezes as well, so the source takes no more time and ActiveStatsSource stops returning it. No
// successor is begun here; that takes BeginStatsSource or ObserveStatsReset.
base::Result<void> Store::MarkStatsSourceRejected(const SyncSession& s, std::string_view sourceID) {
  return write([&](Tx& tx) {
    return setSourceState(tx, s, sourceID,
                          "UPDATE sync_stats_source SET registered = -1, frozen = 1 WHERE "
                          "source_id = ? AND owner = ? AND partition_id = ?");
  });
}

// Puts the source back in the list to register and holds its segments back until it is marked
// registered again. Acknowledged amounts and the frozen flag stay as they are.
base::Result<void> Store::ResetStatsSourceRegistration(const SyncSession& s,
                                                       std::string_view sourceID) {
  return write([&](Tx& tx) {
    return setSourceState(tx, s, sourceID,
                          "UPDATE sync_stats_source SET registered = 0 WHERE source_id = ? AND "
                          "owner = ? AND partition_id = ?");
  });
}

base::Result<int64_t> Store::StatsGeneration(const SyncSession& s) {
  int64_t g = 0;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(g, statsGenerationTx(tx, s));
    return base::Ok();
  }));
  return g;
}

// Gives nullopt when no source is unfrozen, as before the first one is begun or after the active
// one was rejected.
base::Result<std::optional<ActiveSource>> Store::ActiveStatsSource(const SyncSession& s) {
  std::optional<ActiveSource> out;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(auto st, TxQuery(tx,
                                              "SELECT source_id, generation FROM "
                                              "sync_stats_source WHERE owner = ? AND "
                                              "partition_id = ? AND frozen = 0 ORDER BY rowid "
                                              "DESC LIMIT 1",
                                              s.AccountID, s.PartitionID));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
    if (row) out = ActiveSource{st->ColumnText(0), st->ColumnInt64(1)};
    return st->Reset();
  }));
  return out;
}

// Stores the record and nothing else: sources of older generations are retired by
// ObserveStatsReset, not here. The kind is tested first so that a record of another kind is
// refused whatever its content.
base::Result<void> Store::StoreStatsGenerationRecord(const SyncSession& s, const SyncRecord& r) {
  if (r.Kind != "statsGeneration") return ErrInvalidRecord;
  SONAVEL_RETURN_IF_ERROR(CheckSyncRecord(kDesktop, r));
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    // The value upsertRecord returns is dropped; callers learn only of a failure.
    SONAVEL_RETURN_IF_ERROR(upsertRecord(tx, s, r));
    return base::Ok();
  });
}

}  // namespace sonavel::library
