// Sync sessions, the intent queue, local-only marks, the partition's sync
// state, and the store's observers and podcast holder.

#include <limits>

#include "base/crypto/random.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_internal.h"
#include "library/store.h"

namespace sonavel::library {

namespace {

// The bound for both uses below: the generation updates match only rows under it, so generation +
// 1 cannot overflow a signed 64-bit column, and validEpoch accepts nothing above it.
constexpr int64_t kMaxGeneration = std::numeric_limits<int64_t>::max();

}  // namespace

// Turns 16 random bytes into 32 lowercase hex digits. A failure of the random source is returned,
// so no partition ever gets a shortened or fixed id.
base::Result<std::string> randomHex16() {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, base::crypto::RandomBytes(16));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    // High nibble first: 0x3c gives '3' (0x3c >> 4 is 3), then 'c' (0x3c & 15 is 12).
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// ---- Sessions ----

base::Result<SyncSession> Store::BeginAccountSession(std::string_view accountID) {
  // A malformed ID is refused before a transaction is opened, with the same error as a wrong
  // owner.
  if (!contracts::flakeid::Valid("acc", accountID)) return ErrPartitionMismatch;
  SyncSession out;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(auto owner,
                             TxText(tx, "SELECT value FROM library_meta WHERE key = 'sync.owner'"));
    // A file with no sync.owner row is refused just like one that belongs to another account.
    if (!owner || *owner != accountID) return ErrPartitionMismatch;
    SONAVEL_ASSIGN_OR_RETURN(
        auto partition,
        TxText(tx, "SELECT partition_id FROM sync_session WHERE singleton = 1 AND owner = ?",
               accountID));
    // No row means the first session of this file: it gets a new partition ID and generation 1.
    // Later sessions keep the ID, because the queued intents and sync state are keyed by it.
    if (!partition) {
      SONAVEL_ASSIGN_OR_RETURN(std::string id, randomHex16());
      // A row of another owner makes this insert fail on the singleton key.
      SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                     "INSERT INTO sync_session(singleton, owner, partition_id, "
                                     "generation, active) VALUES (1, ?, ?, 1, 1)",
                                     accountID, id));
      partition = std::move(id);
    } else {
      // Raising the generation is what retires earlier sessions, since checkSyncSession compares
      // it exactly. Begin, begin, end, begin yields generations 1, 2, 3 and 4.
      SONAVEL_ASSIGN_OR_RETURN(int64_t n, TxChanges(tx,
                                                    "UPDATE sync_session SET generation = "
                                                    "generation + 1, active = 1 WHERE singleton = "
                                                    "1 AND owner = ? AND generation < ?",
                                                    accountID, kMaxGeneration));
      // No row changes when the generation already stands at the maximum, so no further session
      // can begin.
      if (n != 1) return ErrStaleSession;
    }
    // Read back in the same transaction, so both branches get the stored number and no other begin
    // can slip in between.
    SONAVEL_ASSIGN_OR_RETURN(auto generation,
                             TxInt(tx, "SELECT generation FROM sync_session WHERE singleton = 1"));
    if (!generation) return ErrStaleSession;
    out = {std::string(accountID), std::move(*partition), *generation};
    return base::Ok();
  });
  // The session is handed out only after the write succeeded; one filled in by a failed
  // transaction is dropped.
  if (!r) return r.error();
  return out;
}

base::Result<void> Store::EndAccountSession(const SyncSession& s) {
  return write([&](Tx& tx) -> base::Result<void> {
    // This check proves that the singleton row belongs to s, which is why the update below need
    // not name the owner again.
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    // Ending raises the generation as well as clearing active: a session at generation 2 leaves 3
    // and inactive behind. The ended session stays refused even after a later begin sets active
    // again.
    SONAVEL_ASSIGN_OR_RETURN(int64_t n, TxChanges(tx,
                                                  "UPDATE sync_session SET active = 0, generation "
                                                  "= generation + 1 WHERE singleton = 1 AND "
                                                  "generation < ?",
                                                  kMaxGeneration));
    if (n != 1) return ErrStaleSession;
    return base::Ok();
  });
}

// Call this in the same transaction as the work it guards. Checked in an earlier one, the session
// could be replaced by a begin before the work ran.
base::Result<void> checkSyncSession(Tx& tx, const SyncSession& s) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto n, TxInt(tx,
                    "SELECT count(*) FROM sync_session WHERE singleton = 1 AND owner = ? AND "
                    "partition_id = ? AND generation = ? AND active = 1",
                    s.AccountID, s.PartitionID, s.Generation));
  // A wrong account, partition or generation and an inactive row all end in a count of 0 and the
  // same error. A failed query returns its own error instead.
  if (n.value_or(0) != 1) return ErrStaleSession;
  return base::Ok();
}

// ---- Intents ----

base::Result<void> insertIntent(Tx& tx, const SyncSession& s, std::string_view recordID,
                                std::string_view kind, std::string_view payloadJSON) {
  // The payload is bound as a blob and read back as one by PendingSyncIntents. No op_id is given,
  // so the intent starts out unbound to an operation.
  SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                 "INSERT INTO sync_pending(owner, partition_id, record_id, kind, "
                                 "payload) VALUES (?, ?, ?, ?, ?)",
                                 s.AccountID, s.PartitionID, recordID, kind, Blob{payloadJSON}));
  // Every pending intent is queued here, whichever write made it: the one
  // place where the engine's wake cannot be forgotten (Store::write).
  tx.queuedIntent = true;
  return base::Ok();
}

// Goes through write although it only reads, so that the session check and the list come from one
// transaction.
base::Result<std::vector<PendingSyncIntent>> Store::PendingSyncIntents(const SyncSession& s) {
  std::vector<PendingSyncIntent> out;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    // There is no filter on op_id: intents already bound to an operation are listed too, in the
    // order they were queued.
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(tx.db,
                                            "SELECT id, record_id, kind, payload FROM "
                                            "sync_pending WHERE owner = ? AND partition_id = ? "
                                            "ORDER BY id",
                                            s.AccountID, s.PartitionID));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      out.push_back({st.ColumnInt64(0), st.ColumnText(1), st.ColumnText(2), st.ColumnBlob(3)});
    }
    return base::Ok();
  });
  if (!r) return r.error();
  return out;
}

// ---- Local-only marks ----

base::Result<void> markLocalOnlyTx(Tx& tx, const SyncSession& s, std::string_view kind,
                                   std::string_view key) {
  // Only a live confirmed record can be marked. For an unknown or deleted one the call succeeds
  // and writes nothing, so Ok does not prove that a mark exists.
  SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedRecord(tx, s, kind, key));
  if (!confirmed || confirmed->Deleted) return base::Ok();
  // OR IGNORE makes a second mark of the same record harmless.
  return TxExec(tx,
                "INSERT OR IGNORE INTO sync_local_only(owner, partition_id, record_id) "
                "VALUES (?, ?, ?)",
                s.AccountID, s.PartitionID, recordID(kind, key));
}

base::Result<void> clearLocalOnlyTx(Tx& tx, const SyncSession& s, std::string_view kind,
                                    std::string_view key) {
  return TxExec(tx,
                "DELETE FROM sync_local_only WHERE owner = ? AND partition_id = ? AND "
                "record_id = ?",
                s.AccountID, s.PartitionID, recordID(kind, key));
}

base::Result<bool> isLocalOnlyTx(Tx& tx, const SyncSession& s, std::string_view kind,
                                 std::string_view key) {
  SONAVEL_ASSIGN_OR_RETURN(auto n, TxInt(tx,
                                         "SELECT 1 FROM sync_local_only WHERE owner = ? AND "
                                         "partition_id = ? AND record_id = ?",
                                         s.AccountID, s.PartitionID, recordID(kind, key)));
  // The mark has no value to read; the row's presence is the answer.
  return n.has_value();
}

// ---- Sync state ----

base::Result<std::string> getState(Tx& tx, const SyncSession& s, std::string_view key) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto v, TxText(tx, "SELECT value FROM sync_state WHERE owner=? AND partition_id=? AND key=?",
                     s.AccountID, s.PartitionID, key));
  // A missing key and a stored empty value both come back as "", so callers cannot tell them
  // apart.
  return v.value_or("");
}

base::Result<void> setState(Tx& tx, const SyncSession& s, std::string_view key,
                            std::string_view value) {
  return TxExec(tx,
                "INSERT INTO sync_state(owner,partition_id,key,value) VALUES(?,?,?,?)\n"
                "ON CONFLICT(owner,partition_id,key) DO UPDATE SET value=excluded.value",
                s.AccountID, s.PartitionID, key, value);
}

bool validEpoch(std::string_view text) {
  // The length limit must come before the loop, as it is what keeps v from wrapping. Refusing a
  // leading zero rules out 0 and leaves one spelling for each number.
  if (text.empty() || text.size() > 19 || text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    // Works on bytes, so signs, spaces and the bytes of non-ASCII digits fail, whether char is
    // signed or not.
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in 64 unsigned bits
  }
  // Nineteen digits can still exceed the signed range: 9223372036854775808 gets through the loop
  // and is refused here.
  return v <= static_cast<uint64_t>(kMaxGeneration);
}

base::Result<void> Store::MarkInitialPullComplete(const SyncSession& s) {
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    return setState(tx, s, "initial_pull_complete", "1");
  });
}

// The return type is qualified because inside Store the plain name SyncStatus means this method.
base::Result<library::SyncStatus> Store::SyncStatus(const SyncSession& s) {
  library::SyncStatus out;
  base::Error late;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    // Three scalar subqueries make one row, so the counts belong to the same moment. The owner and
    // partition are bound three times, in the order of the placeholders.
    SONAVEL_ASSIGN_OR_RETURN(
        auto st, TxQuery(tx,
                         "SELECT\n"
                         "(SELECT count(*) FROM sync_pending WHERE owner=? AND partition_id=?),\n"
                         "(SELECT count(*) FROM sync_op WHERE owner=? AND partition_id=?),\n"
                         "(SELECT count(*) FROM sync_recovery WHERE owner=? AND partition_id=?)",
                         s.AccountID, s.PartitionID, s.AccountID, s.PartitionID, s.AccountID,
                         s.PartitionID));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
    if (row) {
      out.Pending = st->ColumnInt64(0);
      out.InFlight = st->ColumnInt64(1);
      out.Recovery = st->ColumnInt64(2);
    }
    SONAVEL_RETURN_IF_ERROR(st->Reset());
    // The counts stand even when the flag cannot be read.
    auto done = getState(tx, s, "initial_pull_complete");
    if (!done) {
      late = done.error();
      return base::Ok();
    }
    // Only the exact text "1", as written by MarkInitialPullComplete, counts as done.
    out.InitialPullDone = *done == "1";
    return base::Ok();
  });
  if (!r) return r.error();
  if (late) return late;
  return out;
}

base::Result<std::string> Store::SyncEpoch(const SyncSession& s) {
  std::string epoch;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(epoch, getState(tx, s, "stream_epoch"));
    return base::Ok();
  });
  if (!r) return r.error();
  return epoch;
}

base::Result<void> Store::SetSyncEpoch(const SyncSession& s, std::string_view epoch) {
  // The form is checked before the session, so a malformed epoch gives this error even when the
  // session is stale.
  if (!validEpoch(epoch)) return base::Error::New("library: invalid stream epoch");
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    return setState(tx, s, "stream_epoch", epoch);
  });
}

// ---- Observers and the podcast holder ----

void Store::SetContinueObserver(ContinueObserver observer) {
  // An empty function is stored as a null pointer, so the null test in fireContinue is enough to
  // avoid calling nothing.
  if (!observer) {
    continueObs_.store(nullptr);
    return;
  }
  continueObs_.store(std::make_shared<const ContinueObserver>(std::move(observer)));
}

void Store::OnLocalChange(std::function<void()> observer) {
  if (!observer) {
    localObs_.store(nullptr);
    return;
  }
  localObs_.store(std::make_shared<const std::function<void()>>(std::move(observer)));
}

void Store::fireContinue(ContinueEvent e) const {
  // The loaded pointer keeps the observer alive during the call, even if it is replaced meanwhile.
  // A replaced observer can therefore still be finishing a call after SetContinueObserver returns.
  if (auto obs = continueObs_.load()) (*obs)(e);
}

void Store::SetPodcastPort(std::shared_ptr<PodcastPort> port) { podPort_.store(std::move(port)); }

// Returns true only when the gate changed: opening a closed gate gives true, opening it again
// gives false. The exchange is one step, so of two threads opening it together just one sees the
// change.
bool Store::SetPodcastSync(bool open) { return podGate_.exchange(open) != open; }

bool Store::PodcastSyncOpen() const { return podGate_.load(); }

}  // namespace sonavel::library
