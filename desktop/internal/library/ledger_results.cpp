// Push results, quarantine, send attempts and recovery entries.

#include "base/json/decode.h"
#include "library/ledger_internal.h"
#include "library/names.h"
#include "library/records_json.h"
#include "library/store.h"

namespace sonavel::library {

namespace json = base::json;

// The switch has no default, so a compiler can point out an enumerator added without a name. The
// last return covers values outside the enumeration.
std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kIgnored:
      return "ignored";
    case Outcome::kApplied:
      return "applied";
    case Outcome::kDropped:
      return "dropped";
    case Outcome::kRetry:
      return "retry";
    case Outcome::kRecovery:
      return "recovery";
  }
  return "ignored";
}

// Owner and partition are part of the condition, so an operation of another account stays
// untouched. Deleting an id that is not there changes nothing.
base::Result<void> deleteOp(Tx& tx, const SyncSession& s, std::string_view opID) {
  return TxExec(tx, "DELETE FROM sync_op WHERE op_id = ? AND owner = ? AND partition_id = ?", opID,
                s.AccountID, s.PartitionID);
}

namespace {

// A change carried by a patch may meet five conflicts and be tried again;
// any other change one.
int64_t favoriteRetryLimit(std::string_view type) { return type == "patch" ? 5 : 1; }

// Settles one answered favourite operation in three steps: store the server's record, decide by
// operation type what becomes of the changes it carried, then delete the operation. Everything
// runs in the caller's transaction, so an error halfway undoes the earlier steps with it.
base::Result<Outcome> applyFavoriteResult(Tx& tx, const SyncSession& s, const OpRow& op,
                                          const PushResult& r) {
  // Tested before anything is written, so an unknown status leaves both the operation and its
  // changes as they were.
  if (r.Status != "applied" && r.Status != "conflict") return ErrUnknownPushStatus;
  // Cuts off the four characters of fav:. ApplyPushResult sends only ids with that prefix here.
  const std::string station = op.RecordID.substr(4);
  // A version below 1 means the answer brought no record to store; the decision then rests on what
  // was confirmed earlier.
  if (r.Record.Version >= 1) {
    SyncFavorite rec = r.Record;
    if (rec.Deleted) {
      // A deletion is tied to the operation's station whatever id it names. A live record must
      // name that station itself, or the answer is refused.
      rec.StationID = station;
    } else if (rec.StationID != station) {
      return ErrResultMismatch;
    }
    SONAVEL_RETURN_IF_ERROR(upsertConfirmed(tx, s, rec));
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> carried, consumedBy(tx, s, r.OperationID));
  // Each outcome ends here, after the carried changes have been dealt with. Reprojection comes
  // last so that it works from the final state of the queue and the confirmed record.
  auto finish = [&](Outcome o) -> base::Result<Outcome> {
    SONAVEL_RETURN_IF_ERROR(deleteOp(tx, s, r.OperationID));
    SONAVEL_RETURN_IF_ERROR(reprojectFavorite(tx, s, station));
    return o;
  };
  auto drop = [&]() -> base::Result<Outcome> {
    SONAVEL_RETURN_IF_ERROR(deleteIntents(tx, carried));
    return finish(Outcome::kDropped);
  };
  auto recovery = [&](std::string_view reason) -> base::Result<Outcome> {
    // Without carried changes there is nothing to set aside, but the outcome is still reported as
    // recovery.
    if (!carried.empty()) SONAVEL_RETURN_IF_ERROR(recoverTx(tx, s, op.RecordID, reason, carried));
    return finish(Outcome::kRecovery);
  };
  auto retry = [&]() -> base::Result<Outcome> {
    const int64_t limit = favoriteRetryLimit(op.Type);
    // All changes are tested before any is updated. If one has used up its tries, the whole group
    // goes to recovery together instead of being split.
    for (const PendRow& p : carried) {
      if (p.Retries >= limit) return recovery("conflict");
    }
    for (const PendRow& p : carried) {
      // Clearing op_id returns the change to the waiting ones, so a later preparation can give it
      // a new operation. For a create with a limit of 1, the first conflict raises retries from 0
      // to 1, and the second finds 1 >= 1 and ends in recovery.
      SONAVEL_RETURN_IF_ERROR(TxExec(
          tx, "UPDATE sync_pending SET op_id = NULL, retries = retries + 1 WHERE id = ?", p.ID));
    }
    return finish(Outcome::kRetry);
  };

  if (r.Status == "applied") {
    SONAVEL_RETURN_IF_ERROR(deleteIntents(tx, carried));
    return finish(Outcome::kApplied);
  }
  // Read after the upsert above, so the decision uses the newest state known, even if the answer
  // held no record or an older one.
  SONAVEL_ASSIGN_OR_RETURN(std::optional<SyncFavorite> confirmed, confirmedOf(tx, s, station));
  const bool live = confirmed && !confirmed->Deleted;
  const bool deleted = confirmed && confirmed->Deleted;
  // If the favourite is already live, the create has nothing left to add. One the server has
  // deleted needs the user's decision, and one it does not know is tried again.
  if (op.Type == "create") {
    if (live) return drop();
    if (deleted) return recovery("deleted");
    return retry();
  }
  // The mirror image of create: restoring makes sense only while the record is deleted, so that is
  // the case tried again.
  if (op.Type == "restore") {
    if (live) return drop();
    if (deleted) return retry();
    return recovery("missing");
  }
  // Once the favourite is gone, there is nothing left to move or delete, and the change can go
  // without a recovery entry.
  if (op.Type == "move" || op.Type == "delete") {
    if (live) return retry();
    return drop();
  }
  if (op.Type == "patch") {
    if (!live) return recovery("deleted");
    // If the confirmed name is still the one the rename started from, the conflict lies elsewhere
    // and a new try overwrites nobody's name. With a base of A and a confirmed name of B, someone
    // else renamed it, so the change is set aside.
    if (confirmed->CustomName == op.BaseName) return retry();
    return recovery("server_changed");
  }
  return recovery("invalid_operation");
}

// The read form of what recoveryEntryTx writes. The station id is filled for favourites only;
// other entries leave it empty.
struct RecoveryPayload {
  std::string stationID;
  struct Intent {
    std::string kind;
    std::string payload;  // raw JSON
  };
  std::vector<Intent> intents;
};

// A returned value holds at least one intent, each with a kind and a payload, so callers may use
// front() and back() without a test of their own.
std::optional<RecoveryPayload> decodeRecovery(std::string_view text) {
  auto doc = parseLenient(text);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  RecoveryPayload p;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("stationID", p.stationID);
  r.OptionalArray("intents", [&](json::Value v, const std::string&) -> base::Result<void> {
    if (!v.IsObject()) return base::Error::New("not an object");
    RecoveryPayload::Intent in;
    json::ReadOptions o = kLenient;
    o.nulls = json::Nulls::kRefuse;  // a null payload is still a payload
    json::ObjectReader ir(v, o);
    ir.Optional("kind", in.kind);
    if (auto pv = ir.Find("payload")) in.payload = std::string(pv->Raw());
    SONAVEL_RETURN_IF_ERROR(ir.Finish());
    // An explicit null payload passes, since its raw text is the four letters and not empty; only
    // a missing one fails.
    if (in.kind.empty() || in.payload.empty()) return base::Error::New("incomplete intent");
    p.intents.push_back(std::move(in));
    return base::Ok();
  });
  if (!r.Ok() || p.intents.empty()) return std::nullopt;
  return p;
}

// The snapshot of an add payload; the rest of it is not needed again.
std::optional<FavoriteSnapshot> addSnapshot(std::string_view payload) {
  auto doc = parseLenient(payload);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  json::ObjectReader r(doc->Root(), kLenient);
  // An add without a snapshot is still usable and gets an empty one. A snapshot that is present
  // but not an object makes the entry invalid.
  std::optional<json::Value> snap = r.Find("snapshot");
  if (!r.Ok()) return std::nullopt;
  if (!snap) return FavoriteSnapshot{};
  if (!snap->IsObject()) return std::nullopt;
  return DecodeSnapshot(snap->Raw());
}

// The kind is that of the entry, which recoveryEntryTx takes from its first change. The changes
// are queued as new intents, not under their former operation.
base::Result<void> reapplyFavorite(Tx& tx, const SyncSession& s, std::string_view kind,
                                   const RecoveryPayload& p) {
  if (!validStationRefID(p.stationID)) return ErrInvalidRecoveryEntry;
  if (kind == "favorite.add") {
    // The entry's kind came from the first intent, so that is the one holding the add payload.
    auto snap = addSnapshot(p.intents.front().payload);
    if (!snap) return ErrInvalidRecoveryEntry;
    return reapplyAddTx(tx, s, p.stationID, *snap);
  }
  if (kind == "favorite.remove") return removeIntentTx(tx, s, p.stationID);
  if (kind == "favorite.rename") {
    // After several renames the last one holds the name the user settled on.
    auto name = decodeRename(p.intents.back().payload);
    if (!name) return ErrInvalidRecoveryEntry;
    // The stored name is put through the current rules again; if they refuse it, their error
    // reaches the caller and the entry stays.
    SONAVEL_ASSIGN_OR_RETURN(std::string normalized, NormalizeFavoriteName(*name));
    return renameIntentTx(tx, s, p.stationID, normalized);
  }
  // Reached by moves among others: their entries can be listed and dismissed, but not applied
  // again.
  return ErrRecoveryNotReapplicable;
}

}  // namespace

// ---- Transaction level ----

base::Result<std::vector<PendRow>> consumedBy(Tx& tx, const SyncSession& s, std::string_view opID) {
  // The order by id matters. Recovery entries take their kind from the first row, and reapplying a
  // rename uses the last as the newest.
  SONAVEL_ASSIGN_OR_RETURN(auto st, TxQuery(tx,
                                            "SELECT id, kind, payload, retries FROM sync_pending "
                                            "WHERE owner = ? AND partition_id = ? AND op_id = ? "
                                            "ORDER BY id",
                                            s.AccountID, s.PartitionID, opID));
  std::vector<PendRow> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
    if (!row) break;
    out.push_back({st->ColumnInt64(0), st->ColumnText(1), st->ColumnBlob(2), st->ColumnInt64(3)});
  }
  return out;
}

base::Result<void> recoveryEntryTx(Tx& tx, const SyncSession& s, std::string_view recordID,
                                   std::string_view reason, const std::vector<PendRow>& rows) {
  // Needed for rows.front() below, and it keeps entries without any intent out of the table.
  if (rows.empty()) return base::Ok();
  json::Writer w = newWriter();
  w.BeginObject();
  if (recordID.starts_with("fav:")) w.Member("stationID", recordID.substr(4));
  w.Member("recordID", recordID).Key("intents").BeginArray();
  for (const PendRow& r : rows) {
    // The payload is nested through Raw, and decodeRecovery later takes it out again as raw text.
    w.BeginObject().Member("kind", r.Kind).Key("payload").Raw(rawOrString(r.Payload)).EndObject();
  }
  w.EndArray().EndObject();
  // Several changes share one row, which is listed under the kind of the oldest. The kinds of the
  // others survive only inside the payload.
  return TxExec(tx,
                "INSERT INTO sync_recovery(owner, partition_id, record_id, "
                "kind, reason, payload, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                s.AccountID, s.PartitionID, recordID, rows.front().Kind, reason, Blob{finished(w)},
                tx.Stamp());
}

// Copies the changes into an entry first and deletes them after that, in one transaction, so they
// cannot be lost between the two. The operation that carried them is not touched; callers delete
// it themselves.
base::Result<void> recoverTx(Tx& tx, const SyncSession& s, std::string_view recordID,
                             std::string_view reason, const std::vector<PendRow>& rows) {
  // The last station is simply written again later; its changes are not
  // worth keeping aside.
  if (recordID != "last:current") {
    SONAVEL_RETURN_IF_ERROR(recoveryEntryTx(tx, s, recordID, reason, rows));
  }
  return deleteIntents(tx, rows);
}

// For favourites only: the station id is cut from the record id by position, without a look at the
// prefix.
base::Result<void> recoverAndProject(Tx& tx, const SyncSession& s, std::string_view recordID,
                                     std::string_view reason, const std::vector<PendRow>& rows) {
  SONAVEL_RETURN_IF_ERROR(recoverTx(tx, s, recordID, reason, rows));
  return reprojectFavorite(tx, s, recordID.substr(4));
}

// Takes an operation out of the queue for good and keeps its changes for the user. An id that is
// no longer stored counts as done, so a repeated call does nothing.
base::Result<void> quarantineTx(Tx& tx, const SyncSession& s, std::string_view opID,
                                std::string_view reason) {
  SONAVEL_ASSIGN_OR_RETURN(std::optional<OpRow> op, loadOp(tx, s, opID));
  if (!op) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> carried, consumedBy(tx, s, opID));
  if (!carried.empty()) SONAVEL_RETURN_IF_ERROR(recoverTx(tx, s, op->RecordID, reason, carried));
  SONAVEL_RETURN_IF_ERROR(deleteOp(tx, s, opID));
  // Only favourites are reprojected after the removal; for other kinds the work ends with the
  // deletion.
  if (op->RecordID.starts_with("fav:")) {
    return reprojectFavorite(tx, s, std::string_view(op->RecordID).substr(4));
  }
  return base::Ok();
}

// ---- Store operations ----

base::Result<Outcome> Store::ApplyPushResult(const SyncSession& s, const PushResult& r) {
  // Remains the answer when the operation is not found. If the same result arrives twice, the
  // first deletes the operation and the second returns kIgnored without changing anything.
  Outcome outcome = Outcome::kIgnored;
  bool continueList = false;
  auto res = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(std::optional<OpRow> op, loadOp(tx, s, r.OperationID));
    if (!op) return base::Ok();
    // Noted inside the transaction because the operation row may be gone by the time the
    // notification is due.
    continueList = op->RecordID == "cont:current";
    if (op->RecordID.starts_with("fav:")) {
      SONAVEL_ASSIGN_OR_RETURN(outcome, applyFavoriteResult(tx, s, *op, r));
    } else {
      SONAVEL_ASSIGN_OR_RETURN(outcome, applyKindResult(tx, s, *op, r));
    }
    return base::Ok();
  });
  if (!res) return res.error();
  // Fired only after the write has succeeded, so a listener is not told about an answer that was
  // rolled back.
  if (continueList) fireContinue(ContinuePushAnswered);
  return outcome;
}

base::Result<void> Store::QuarantineOperation(const SyncSession& s, std::string_view opID,
                                              std::string_view reason) {
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    return quarantineTx(tx, s, opID, reason);
  });
}

base::Result<void> Store::RecordSendAttempt(const SyncSession& s,
                                            const std::vector<std::string>& ids) {
  // One transaction covers all ids, so either all the counters rise or none does. Ids that are no
  // longer stored are passed over, and one listed twice is counted twice.
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    for (const std::string& id : ids) {
      SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                     "UPDATE sync_op SET attempts = attempts + 1 WHERE op_id = ? "
                                     "AND owner = ? AND partition_id = ?",
                                     id, s.AccountID, s.PartitionID));
    }
    return base::Ok();
  });
}

base::Result<std::vector<RecoveryEntry>> Store::SyncRecoveries(const SyncSession& s) {
  std::vector<RecoveryEntry> out;
  // The session check and the query share one transaction, so the rows belong to the session that
  // was just checked. On an error the rows read so far are discarded.
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(tx.db,
                                            "SELECT id, record_id, kind, reason, payload, "
                                            "created_at FROM sync_recovery WHERE owner = ? AND "
                                            "partition_id = ? ORDER BY id",
                                            s.AccountID, s.PartitionID));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      out.push_back({st.ColumnInt64(0), st.ColumnText(1), st.ColumnText(2), st.ColumnText(3),
                     st.ColumnBlob(4), st.ColumnText(5)});
    }
    return base::Ok();
  });
  if (!r) return r.error();
  return out;
}

// An unknown id, or one of another account, matches no row and is not reported as an error.
base::Result<void> Store::DismissRecovery(const SyncSession& s, int64_t id) {
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    return TxExec(tx, "DELETE FROM sync_recovery WHERE id = ? AND owner = ? AND partition_id = ?",
                  id, s.AccountID, s.PartitionID);
  });
}

// Queueing the change again and deleting its entry happen in one transaction. If any step fails,
// the entry stays and can be tried or dismissed later.
base::Result<void> Store::ReapplyRecovery(const SyncSession& s, int64_t id) {
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(auto st, TxQuery(tx,
                                              "SELECT record_id, kind, payload FROM sync_recovery "
                                              "WHERE id = ? AND owner = ? AND partition_id = ?",
                                              id, s.AccountID, s.PartitionID));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
    if (!row) return ErrNoRows;
    const std::string recordID = st->ColumnText(0), kind = st->ColumnText(1);
    const std::string payload = st->ColumnBlob(2);
    // The texts were copied out above, so the read can end before the same transaction starts to
    // write.
    SONAVEL_RETURN_IF_ERROR(st->Reset());
    auto p = decodeRecovery(payload);
    if (!p) return ErrInvalidRecoveryEntry;
    // Favourite ids have no row in the kind table and take the other branch. For the remaining
    // kinds only the newest intent is queued again, with its own kind and not that of the entry.
    if (splitRecord(recordID)) {
      const RecoveryPayload::Intent& last = p->intents.back();
      SONAVEL_RETURN_IF_ERROR(reapplyKindIntent(tx, s, recordID, last.kind, last.payload));
    } else {
      SONAVEL_RETURN_IF_ERROR(reapplyFavorite(tx, s, kind, *p));
    }
    // The id alone is enough here, because the query above already matched it against this owner
    // and partition.
    return TxExec(tx, "DELETE FROM sync_recovery WHERE id = ?", id);
  });
}

}  // namespace sonavel::library
