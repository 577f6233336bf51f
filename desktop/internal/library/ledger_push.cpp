// Push preparation: queued intents become operations (at most one per
// record), and the next push body is assembled from the stored operation
// bodies without encoding any of them again.

#include <algorithm>

#include "contracts/account-sync/push.h"
#include "library/ledger_internal.h"
#include "library/store.h"

namespace sonavel::library {

namespace as = contracts::accountsync;

namespace {

// Serves as both ceiling and default: PreparePush turns a limit outside 1 to 100 into 100, so 0
// and 250 both give 100 while 2 stays 2.
constexpr int kMaxBatchOperations = 100;

std::string stationPayload(std::string_view stationID) {
  base::json::Writer w = newWriter();
  w.BeginObject().Member("stationID", stationID).EndObject();
  return finished(w);
}

// An empty name goes out as null, not as "". A move with an empty After and a Before of "x"
// becomes {"after":null,"before":"x"}.
void nameOrNull(base::json::Writer& w, std::string_view name) {
  if (name.empty()) {
    w.Null();
  } else {
    w.Value(name);
  }
}

std::string moveOpPayload(const MovePayload& p) {
  base::json::Writer w = newWriter();
  w.BeginObject().Key("after");
  nameOrNull(w, p.After);
  w.Key("before");
  nameOrNull(w, p.Before);
  w.EndObject();
  return finished(w);
}

// The mask names customName even when the value is null, so clearing a name is sent explicitly as
// {"fieldMask":["customName"],"values":{"customName":null}}.
std::string patchNamePayload(std::string_view name) {
  base::json::Writer w = newWriter();
  w.BeginObject().Key("fieldMask").BeginArray().Value("customName").EndArray();
  w.Key("values").BeginObject().Key("customName");
  nameOrNull(w, name);
  w.EndObject().EndObject();
  return finished(w);
}

// A base of 0 means no base version, and opWire then leaves the member out. BaseName starts unset;
// the rename case fills it in afterwards.
OpFrame favoriteFrame(std::string_view recordID, std::string type, int64_t base,
                      std::string payload) {
  return {std::move(type),    "shared",    "favorite", std::string(recordID), base,
          std::move(payload), std::nullopt};
}

// Copies the n oldest rows; n must not exceed rows.size().
std::vector<PendRow> prefix(const std::vector<PendRow>& rows, size_t n) {
  return std::vector<PendRow>(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(n));
}

// One step of a favorite record's assignment: whether to look at the
// record's queue again.
enum class Step { kDone, kAgain };

// Looks at the oldest unbound intent of the record and compares it with the server's confirmed
// state. It stores at most one operation. When intents are dropped or set aside instead, it may
// return kAgain so that the next one gets its turn.
base::Result<Step> assignFavoriteStep(Tx& tx, const SyncSession& s, std::string_view recordID,
                                      const OperationIDFunc& ids) {
  // Skips the "fav:" prefix, which assignOp has checked before calling.
  const std::string_view station = recordID.substr(4);
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> rows, pendingOf(tx, s, recordID, false));
  if (rows.empty()) return Step::kDone;
  SONAVEL_ASSIGN_OR_RETURN(std::optional<SyncFavorite> confirmed, confirmedOf(tx, s, station));
  auto recover = [&](const std::vector<PendRow>& which, std::string_view reason) {
    return recoverAndProject(tx, s, recordID, reason, which);
  };
  // The intents are deleted before the reprojection, so the favorite is rebuilt from a queue that
  // no longer holds them.
  auto drop = [&](const std::vector<PendRow>& which) -> base::Result<Step> {
    SONAVEL_RETURN_IF_ERROR(deleteIntents(tx, which));
    SONAVEL_RETURN_IF_ERROR(reprojectFavorite(tx, s, station));
    return Step::kAgain;
  };
  // Storing an operation ends the work on this record. Intents that were not carried stay unbound
  // until a later push.
  auto write = [&](const OpFrame& op, const std::vector<PendRow>& carried) -> base::Result<Step> {
    SONAVEL_RETURN_IF_ERROR(insertOp(tx, s, recordID, ids, op, carried));
    return Step::kDone;
  };
  const PendRow& first = rows.front();
  const std::vector<PendRow> one{first};

  if (first.Kind == "favorite.add") {
    auto p = decodeAdd(first.Payload);
    // An unreadable payload is set aside and the record is left for this push, so intents behind
    // it are not looked at yet.
    if (!p) {
      SONAVEL_RETURN_IF_ERROR(recover(one, "invalid_intent"));
      return Step::kDone;
    }
    if (!confirmed) {
      // The server has never confirmed this favorite, so an add and a later remove cancel out with
      // everything between them. From add, rename, remove, add the first three are dropped and the
      // last add is looked at next.
      for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].Kind == "favorite.remove") return drop(prefix(rows, i + 1));
      }
      // Only the add is bound to the create. Renames and moves behind it wait, since they need a
      // confirmed favorite.
      return write(favoriteFrame(recordID, "create", 0, stationPayload(station)), one);
    }
    if (!confirmed->Deleted) return drop(one);  // the server has it already
    // The server has deleted the favorite. An add not marked as made after that deletion must not
    // undo it, so it is set aside; a marked one becomes a restore based on the deleted version.
    if (!p->AfterDelete) {
      SONAVEL_RETURN_IF_ERROR(recover(one, "stale_add"));
      return Step::kAgain;
    }
    return write(favoriteFrame(recordID, "restore", confirmed->Version, stationPayload(station)),
                 one);
  }
  if (first.Kind == "favorite.move") {
    // Consecutive moves collapse into one operation: the payload of the last is sent, but all rows
    // of the run are bound to it, so none is sent again by itself.
    std::vector<PendRow> run = runOf(rows);
    auto p = decodeMove(run.back().Payload);
    if (!p) {
      SONAVEL_RETURN_IF_ERROR(recover(run, "invalid_intent"));
      return Step::kDone;
    }
    if (!confirmed) return Step::kDone;  // waits for the create's answer
    if (confirmed->Deleted) return drop(run);
    // A move is sent without a base version, unlike delete, restore and patch.
    return write(favoriteFrame(recordID, "move", 0, moveOpPayload(*p)), run);
  }
  if (first.Kind == "favorite.remove") {
    // With nothing confirmed, or a deletion already confirmed, there is nothing left to delete on
    // the server.
    if (!confirmed || confirmed->Deleted) return drop(one);
    return write(favoriteFrame(recordID, "delete", confirmed->Version, "{}"), one);
  }
  if (first.Kind == "favorite.rename") {
    std::vector<PendRow> run = runOf(rows);
    auto name = decodeRename(run.back().Payload);
    if (!name) {
      SONAVEL_RETURN_IF_ERROR(recover(run, "invalid_intent"));
      return Step::kDone;
    }
    if (!confirmed) return Step::kDone;
    if (confirmed->Deleted) {
      // A rename of a deleted favorite is kept as a recovery entry, whereas a move in the same
      // case is simply dropped.
      SONAVEL_RETURN_IF_ERROR(recover(run, "deleted"));
      return Step::kAgain;
    }
    // Renaming from "A" to "B" and back to "A" leaves the confirmed name, so the whole run goes
    // without an operation.
    if (*name == confirmed->CustomName) return drop(run);
    OpFrame op = favoriteFrame(recordID, "patch", confirmed->Version, patchNamePayload(*name));
    // Stores the name the patch starts from next to the operation. It is not part of the body, and
    // an empty confirmed name leaves it unset.
    if (!confirmed->CustomName.empty()) op.BaseName = confirmed->CustomName;
    return write(op, run);
  }
  SONAVEL_RETURN_IF_ERROR(recover(one, "invalid_intent"));
  return Step::kDone;
}

struct StoredOp {
  std::string id;
  std::string body;
  std::string recordID;
};

}  // namespace

// ---- Rows ----

std::vector<PendRow> runOf(const std::vector<PendRow>& rows) {
  // rows must not be empty, because front() is read unchecked. From move, move, rename, move the
  // first two are returned: the run stops at the first other kind, so order across kinds is kept.
  std::vector<PendRow> run{rows.front()};
  for (size_t i = 1; i < rows.size() && rows[i].Kind == rows.front().Kind; ++i) {
    run.push_back(rows[i]);
  }
  return run;
}

// With all set, intents already bound to an operation are included; otherwise just the unbound
// ones. Ordering by id gives the order in which they were queued.
base::Result<std::vector<PendRow>> pendingOf(Tx& tx, const SyncSession& s,
                                             std::string_view recordID, bool all) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto st, all ? TxQuery(tx,
                             "SELECT id, kind, payload, retries FROM sync_pending WHERE owner = ? "
                             "AND partition_id = ? AND record_id = ? ORDER BY id",
                             s.AccountID, s.PartitionID, recordID)
                   : TxQuery(tx,
                             "SELECT id, kind, payload, retries FROM sync_pending WHERE owner = ? "
                             "AND partition_id = ? AND record_id = ? AND op_id IS NULL ORDER BY id",
                             s.AccountID, s.PartitionID, recordID));
  std::vector<PendRow> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
    if (!row) break;
    out.push_back({st->ColumnInt64(0), st->ColumnText(1), st->ColumnBlob(2), st->ColumnInt64(3)});
  }
  return out;
}

base::Result<void> deleteIntents(Tx& tx, const std::vector<PendRow>& rows) {
  for (const PendRow& r : rows) {
    SONAVEL_RETURN_IF_ERROR(TxExec(tx, "DELETE FROM sync_pending WHERE id = ?", r.ID));
  }
  return base::Ok();
}

// An operation of another account or partition counts as not found and gives nullopt, while a
// failed query gives an error.
base::Result<std::optional<OpRow>> loadOp(Tx& tx, const SyncSession& s, std::string_view opID) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, TxQuery(tx,
                                            "SELECT record_id, type, base_name FROM sync_op "
                                            "WHERE op_id = ? AND owner = ? AND partition_id = ?",
                                            opID, s.AccountID, s.PartitionID));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
  std::optional<OpRow> out;
  if (row) out = OpRow{st->ColumnText(0), st->ColumnText(1), st->ColumnText(2)};
  SONAVEL_RETURN_IF_ERROR(st->Reset());
  return out;
}

// ---- Operations ----

std::string opWire(std::string_view opID, const OpFrame& op) {
  // The payload is inserted as raw text, so it must already be valid JSON.
  base::json::Writer w = newWriter();
  w.BeginObject()
      .Member("operationID", opID)
      .Member("type", op.Type)
      .Member("namespace", op.Namespace)
      .Member("kind", op.Kind)
      .Member("key", op.Key);
  // The base version travels as a decimal string, so 7 is written as "7".
  if (op.BaseVersion > 0) w.Member("baseVersion", std::to_string(op.BaseVersion));
  w.Key("payload").Raw(op.Payload).EndObject();
  return finished(w);
}

base::Result<void> insertOp(Tx& tx, const SyncSession& s, std::string_view recordID,
                            const OperationIDFunc& ids, const OpFrame& op,
                            const std::vector<PendRow>& rows) {
  SONAVEL_ASSIGN_OR_RETURN(std::string opID, ids());
  // The body is encoded once, with its ID inside, and stored. A later push sends the same bytes
  // under the same ID.
  const std::string body = opWire(opID, op);
  SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                 "INSERT INTO sync_op(op_id, owner, partition_id, record_id, "
                                 "type, body, base_version, base_name) VALUES (?, ?, ?, ?, ?, ?, "
                                 "?, ?)",
                                 opID, s.AccountID, s.PartitionID, recordID, op.Type, Blob{body},
                                 op.BaseVersion, op.BaseName));
  // Setting op_id takes the carried intents out of the unbound queue, in the same transaction that
  // stores the operation.
  for (const PendRow& r : rows) {
    SONAVEL_RETURN_IF_ERROR(
        TxExec(tx, "UPDATE sync_pending SET op_id = ? WHERE id = ?", opID, r.ID));
  }
  return base::Ok();
}

// Joins finished operation bodies as they are, so each must be a complete JSON object. With no
// bodies it yields an empty operations array, which PreparePush uses to measure the fixed part.
std::string envelope(const std::vector<std::string_view>& bodies, std::string_view epoch) {
  std::string out = R"({"protocolVersion":1,"platformFamily":"desktop",)";
  if (!epoch.empty()) {
    // A stored epoch is digits only (validEpoch): nothing to escape.
    out += R"("streamEpoch":")";
    out += epoch;
    out += "\",";
  }
  out += R"("operations":[)";
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) out += ',';
    out += bodies[i];
  }
  out += "]}";
  return out;
}

// Decides which records are held back while podcast sync is closed. PreparePush asks it before
// assigning and again before sending.
bool isPodcastRecord(std::string_view recordID) {
  return recordID.starts_with("pfol:") || recordID.starts_with("pst:") ||
         recordID.starts_with("pspd:");
}

base::Result<void> assignOp(Tx& tx, const SyncSession& s, std::string_view recordID,
                            const OperationIDFunc& ids) {
  if (!recordID.starts_with("fav:")) return assignKindOp(tx, s, recordID, ids);
  // The loop ends because each kAgain follows the removal of at least one intent from the unbound
  // queue; a step that left its rows there would repeat forever.
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(Step step, assignFavoriteStep(tx, s, recordID, ids));
    if (step == Step::kDone) return base::Ok();
  }
}

// ---- The push ----

base::Result<PushBatch> Store::PreparePush(const SyncSession& s, const OperationIDFunc& ids,
                                           int limit) {
  if (limit < 1 || limit > kMaxBatchOperations) limit = kMaxBatchOperations;
  PushBatch batch;
  // Assignment, quarantine and batch selection share one write transaction, so the batch is chosen
  // from the operations just stored.
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    // Read once so that both loops below act on the same answer.
    const bool podcasts = PodcastSyncOpen();

    // Picks records that have unbound intents and no stored operation, oldest intent first. A
    // record whose operation is still stored is passed over, which keeps it to one operation at a
    // time.
    SONAVEL_ASSIGN_OR_RETURN(
        std::vector<std::string> records,
        stringsOf(tx,
                  "SELECT record_id FROM sync_pending p WHERE owner = ?1 AND partition_id = ?2 "
                  "AND op_id IS NULL AND NOT EXISTS (SELECT 1 FROM sync_op o WHERE o.owner = ?1 "
                  "AND o.partition_id = ?2 AND o.record_id = p.record_id) GROUP BY record_id "
                  "ORDER BY min(id)",
                  s));
    for (const std::string& rec : records) {
      if (!podcasts && isPodcastRecord(rec)) continue;
      SONAVEL_RETURN_IF_ERROR(assignOp(tx, s, rec, ids));
    }

    std::vector<StoredOp> ops;
    {
      // The operations are read into memory in seq order, and the statement is closed at the end
      // of this block, before the loop below may quarantine rows.
      SONAVEL_ASSIGN_OR_RETURN(auto st, Query(tx.db,
                                              "SELECT op_id, body, record_id FROM sync_op WHERE "
                                              "owner = ? AND partition_id = ? ORDER BY seq",
                                              s.AccountID, s.PartitionID));
      for (;;) {
        SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        ops.push_back({st.ColumnText(0), st.ColumnBlob(1), st.ColumnText(2)});
      }
    }
    SONAVEL_ASSIGN_OR_RETURN(std::string epoch, getState(tx, s, "stream_epoch"));

    // These views point into the bodies held by ops, so ops must not change until the envelope is
    // built.
    std::vector<std::string_view> taken;
    size_t size = envelope({}, epoch).size();
    for (const StoredOp& op : ops) {
      if (static_cast<int>(taken.size()) == limit) break;
      if (!podcasts && isPodcastRecord(op.recordID)) continue;
      // Each operation is checked alone in an envelope without an epoch. One bad operation is
      // quarantined here instead of failing the whole batch.
      if (!as::ValidatePush(envelope({op.body}, ""))) {
        SONAVEL_RETURN_IF_ERROR(quarantineTx(tx, s, op.id, "invalid_operation"));
        continue;
      }
      // The extra byte is for the comma. One too many is counted: a fixed part of 90 with bodies
      // of 200 and 300 gives 592, while the real length is 591.
      size += op.body.size() + 1;
      // Stops rather than skips, so a smaller operation further back does not overtake the one
      // that did not fit.
      if (size > as::kMaxPushBytes) break;
      taken.push_back(op.body);
      batch.OperationIDs.push_back(op.id);
    }
    // Having nothing to send is a success with an empty body and no IDs; assignments and
    // quarantines made above still stand.
    if (taken.empty()) return base::Ok();
    batch.Body = envelope(taken, epoch);
    if (!as::ValidatePush(batch.Body)) return ErrInvalidPushEnvelope;
    return base::Ok();
  });
  if (!r) return r.error();
  return batch;
}

}  // namespace sonavel::library
