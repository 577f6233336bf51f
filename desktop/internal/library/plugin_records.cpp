// Plugin activations and state epochs: one transaction moves a principal
// from one activation to the next.

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "base/regex/regex.h"
#include "library/plugin_internal.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// Stores which version of a plugin is active for each principal, together with the numbered state
// epochs and snapshots that belong to it. A change of activation goes through one commit that
// first compares the stored code digest and epoch with what the caller expects, then updates
// epochs, snapshots and grant, and writes the activation row last. The smaller updates name the
// code digest they are meant for and report a conflict when that activation is gone. A caller
// takes a number from the next-epoch query and hands it back in a commit, since the query reserves
// nothing. Uninstalling clears all of this but leaves the grant counter standing.
base::Error closedRead() { return base::Errorf("{}: closed", ErrReadOnly); }

// The nine record columns from index `first` on.
PluginActivationRecord scanPluginRecord(const sqlite::Statement& st, int first,
                                        const PluginPrincipal& p) {
  PluginActivationRecord r;
  r.Principal = p;
  r.Version = st.ColumnText(first);
  r.CodeDigest = st.ColumnText(first + 1);
  r.StateEpoch = st.ColumnInt64(first + 2);
  r.GrantRevision = st.ColumnInt64(first + 3);
  r.Selection = st.ColumnText(first + 4);
  // Just a stored 1 reads as true.
  r.EffectsStarted = st.ColumnInt64(first + 5) == 1;
  r.Status = st.ColumnText(first + 6);
  r.DisabledReason = st.ColumnText(first + 7);
  r.ActivatedAt = st.ColumnText(first + 8);
  return r;
}

// Takes the bare connection and not a Tx, so the read operations and PluginCommit can share it;
// the commit sees the row inside its own transaction.
base::Result<std::optional<PluginActivationRecord>> readActivation(sqlite::Database& db,
                                                                   const PluginPrincipal& p) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto st, Query(db,
                     "SELECT version, code_digest, state_epoch, grant_revision, selection, "
                     "effects_started, status, disabled_reason, activated_at "
                     "FROM plugin_activation WHERE publisher_key_id = ? AND package_id = ?",
                     p.PublisherKeyID, p.PackageID));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<PluginActivationRecord>();
  return std::optional<PluginActivationRecord>(scanPluginRecord(st, 0, p));
}

// Removes the epoch and its snapshot together, so no snapshot is left for an epoch that was
// dropped. An epoch without rows is no error.
base::Result<void> dropEpoch(Tx& tx, const PluginPrincipal& p, int64_t epoch) {
  SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                               "DELETE FROM plugin_state_epoch WHERE publisher_key_id = ? AND "
                               "package_id = ? AND epoch = ?",
                               p.PublisherKeyID, p.PackageID, epoch));
  return Exec(tx.db,
              "DELETE FROM plugin_snapshot WHERE publisher_key_id = ? AND package_id = ? AND "
              "epoch = ?",
              p.PublisherKeyID, p.PackageID, epoch);
}

// Compares the code digest and state epoch only. A status change since the caller's read is
// therefore no conflict, while another version or another epoch is.
base::Result<void> checkExpect(const std::optional<PluginActivationRecord>& current,
                               const std::optional<PluginExpect>& expect) {
  // No expectation means a first install: an activation that is already there is a conflict.
  if (!expect) return current ? base::Result<void>(ErrPluginRecordConflict) : base::Ok();
  if (!current || current->CodeDigest != expect->CodeDigest ||
      current->StateEpoch != expect->StateEpoch) {
    return ErrPluginRecordConflict;
  }
  return base::Ok();
}

// The order matters when one epoch is in several lists: dropped and added leaves the new row, and
// a superseded time is applied after the insert, so it also reaches a snapshot added in this
// commit.
base::Result<void> commitSnapshots(Tx& tx, const library::PluginCommit& c) {
  const PluginPrincipal& p = c.Principal;
  for (int64_t e : c.DropSnapshots) {
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "DELETE FROM plugin_snapshot WHERE publisher_key_id = ? AND "
                                 "package_id = ? AND epoch = ?",
                                 p.PublisherKeyID, p.PackageID, e));
  }
  for (const PluginSnapshot& s : c.AddSnapshots) {
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "INSERT OR REPLACE INTO plugin_snapshot(publisher_key_id, "
                                 "package_id, epoch, code_digest, version, taken_at, "
                                 "superseded_at, grant_revision, selection) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 p.PublisherKeyID, p.PackageID, s.Epoch, s.CodeDigest, s.Version,
                                 s.TakenAt, s.SupersededAt, s.GrantRevision, s.Selection));
  }
  // An epoch without a snapshot matches no row and is passed over without an error.
  for (const auto& [e, at] : c.SetSuperseded) {
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "UPDATE plugin_snapshot SET superseded_at = ? WHERE "
                                 "publisher_key_id = ? AND package_id = ? AND epoch = ?",
                                 at, p.PublisherKeyID, p.PackageID, e));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<PluginActivationRecord>> Store::PluginActivation(
    const PluginPrincipal& p) const {
  using R = base::Result<std::optional<PluginActivationRecord>>;
  return readDB(R(closedRead()), [&](sqlite::Database& db) -> R { return readActivation(db, p); });
}

base::Result<std::vector<PluginActivationRecord>> Store::PluginActivations() const {
  using R = base::Result<std::vector<PluginActivationRecord>>;
  return readDB(R(closedRead()), [](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(
        auto st, db.Prepare("SELECT publisher_key_id, package_id, version, code_digest, "
                            "state_epoch, grant_revision, selection, effects_started, status, "
                            "disabled_reason, activated_at FROM plugin_activation "
                            "ORDER BY publisher_key_id, package_id"));
    std::vector<PluginActivationRecord> out;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      // Columns 0 and 1 are the principal, so the record starts at 2; effects_started, for
      // example, is read at 2 + 5 = 7.
      out.push_back(scanPluginRecord(st, 2, {st.ColumnText(0), st.ColumnText(1)}));
    }
    return out;
  });
}

base::Result<void> Store::PluginCommit(const library::PluginCommit& c) {
  const PluginPrincipal& p = c.Principal;
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(auto current, readActivation(tx.db, p));
    // Read and compared in the same transaction as the writes below, so the activation cannot
    // change between the check and the replacement.
    SONAVEL_RETURN_IF_ERROR(checkExpect(current, c.Expect));
    // Adding an epoch that exists already is harmless. One listed as both new and dropped ends up
    // dropped, because the drops run afterwards.
    for (int64_t e : c.NewEpochs) {
      SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                   "INSERT OR IGNORE INTO plugin_state_epoch(publisher_key_id, "
                                   "package_id, epoch) VALUES (?, ?, ?)",
                                   p.PublisherKeyID, p.PackageID, e));
    }
    for (int64_t e : c.DropEpochs) SONAVEL_RETURN_IF_ERROR(dropEpoch(tx, p, e));
    // Must follow the epoch drops: dropEpoch also deletes snapshots and would otherwise take away
    // one that this commit has just added for the same epoch.
    SONAVEL_RETURN_IF_ERROR(commitSnapshots(tx, c));
    if (c.Grant) {
      // applyGrantWrite does not check the record's contents, so that happens here. A revocation
      // has no record to check.
      if (c.Grant->Record) SONAVEL_RETURN_IF_ERROR(validGrant(*c.Grant->Record));
      // The new revision is not copied into the activation; the caller fills Record.GrantRevision
      // itself. An approval expecting 4, for example, moves the counter to 5.
      SONAVEL_RETURN_IF_ERROR(applyGrantWrite(tx, p, *c.Grant));
    }
    const PluginActivationRecord& r = c.Record;
    // The key comes from c.Principal; the principal inside the record is not used.
    return Exec(tx.db,
                "INSERT OR REPLACE INTO plugin_activation(publisher_key_id, package_id, version, "
                "code_digest, state_epoch, grant_revision, selection, effects_started, status, "
                "disabled_reason, activated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                p.PublisherKeyID, p.PackageID, r.Version, r.CodeDigest, r.StateEpoch,
                r.GrantRevision, r.Selection, r.EffectsStarted ? 1 : 0, r.Status, r.DisabledReason,
                r.ActivatedAt);
  });
}

// The digest ties the change to the code the caller saw, so a late report about an old version
// cannot disable its successor.
base::Result<void> Store::PluginSetStatus(const PluginPrincipal& p, std::string_view codeDigest,
                                          std::string_view status, std::string_view reason) {
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(
        int64_t n, ExecChanges(tx.db,
                               "UPDATE plugin_activation SET status = ?, "
                               "disabled_reason = ? WHERE publisher_key_id = ? AND "
                               "package_id = ? AND code_digest = ?",
                               status, reason, p.PublisherKeyID, p.PackageID, codeDigest));
    // SQLite counts matched rows even if the values stay the same, so setting the same status
    // again succeeds. Zero means no activation, or one with other code.
    if (n != 1) return ErrPluginRecordConflict;
    return base::Ok();
  });
}

// Matches the epoch as well as the digest, since the same code can be activated again on another
// epoch. Repeating the call is no error.
base::Result<void> Store::PluginMarkEffectsStarted(const PluginPrincipal& p,
                                                   std::string_view codeDigest, int64_t epoch) {
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(int64_t n,
                             ExecChanges(tx.db,
                                         "UPDATE plugin_activation SET effects_started = 1 "
                                         "WHERE publisher_key_id = ? AND package_id = ? AND "
                                         "code_digest = ? AND state_epoch = ?",
                                         p.PublisherKeyID, p.PackageID, codeDigest, epoch));
    if (n != 1) return ErrPluginRecordConflict;
    return base::Ok();
  });
}

// Looks at all three tables, so a number that survives in just one of them is not given out again.
// With highest epochs 3, 2 and 5 the answer is 6; with no rows it is 1. Two calls without a commit
// between them give the same number.
base::Result<int64_t> Store::PluginNextEpoch(const PluginPrincipal& p) const {
  using R = base::Result<int64_t>;
  return readDB(R(closedRead()), [&](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(
        auto v, QueryInt(db,
                         "SELECT max("
                         " (SELECT COALESCE(MAX(epoch), 0) FROM plugin_state_epoch"
                         "  WHERE publisher_key_id = ?1 AND package_id = ?2),"
                         " (SELECT COALESCE(MAX(state_epoch), 0) FROM plugin_activation"
                         "  WHERE publisher_key_id = ?1 AND package_id = ?2),"
                         " (SELECT COALESCE(MAX(epoch), 0) FROM plugin_snapshot"
                         "  WHERE publisher_key_id = ?1 AND package_id = ?2)) + 1",
                         p.PublisherKeyID, p.PackageID));
    return v.value_or(1);
  });
}

// Lists the rows of plugin_state_epoch in rising order; an epoch known only from a snapshot or the
// activation is not included.
base::Result<std::vector<int64_t>> Store::PluginEpochs(const PluginPrincipal& p) const {
  using R = base::Result<std::vector<int64_t>>;
  return readDB(R(closedRead()), [&](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                            "SELECT epoch FROM plugin_state_epoch WHERE "
                                            "publisher_key_id = ? AND package_id = ? "
                                            "ORDER BY epoch",
                                            p.PublisherKeyID, p.PackageID));
    std::vector<int64_t> out;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      out.push_back(st.ColumnInt64(0));
    }
    return out;
  });
}

// Drops the whole list in one transaction. The active epoch is not looked up here, so the caller
// must leave it out of the list.
base::Result<void> Store::PluginDropEpochs(const PluginPrincipal& p,
                                           const std::vector<int64_t>& epochs) {
  return write([&](Tx& tx) -> base::Result<void> {
    for (int64_t e : epochs) SONAVEL_RETURN_IF_ERROR(dropEpoch(tx, p, e));
    return base::Ok();
  });
}

// Rows that are missing are no error, so the call can be repeated.
base::Result<void> Store::PluginDelete(const PluginPrincipal& p) {
  return write([&](Tx& tx) -> base::Result<void> {
    for (std::string_view sql :
         {"DELETE FROM plugin_activation WHERE publisher_key_id = ? AND package_id = ?",
          "DELETE FROM plugin_snapshot WHERE publisher_key_id = ? AND package_id = ?",
          "DELETE FROM plugin_state_epoch WHERE publisher_key_id = ? AND package_id = ?"}) {
      SONAVEL_RETURN_IF_ERROR(Exec(tx.db, sql, p.PublisherKeyID, p.PackageID));
    }
    // Raises the grant counter if there was a grant and keeps its row, so after a reinstall the
    // first approval must expect that higher number, not 0. Epochs, in contrast, start at 1 again.
    SONAVEL_RETURN_IF_ERROR(revokeGrantIfAny(tx, p));
    return base::Ok();
  });
}

// Collects the code digests that the other partitions in this folder still refer to, from
// activations and snapshots alike. Any failure gives an error and no partial set, because a digest
// left out would look like code that nobody uses.
base::Result<std::set<std::string>> Store::PluginOtherPartitionDigests() const {
  namespace fs = std::filesystem;
  // Matches the names partition.cpp gives to finished partitions, so temporary ".partition-"
  // files, "-wal" files, lock markers and unsaved side files are passed over.
  static const base::regex::Regex& kPartition =
      *new base::regex::Regex(R"(^(guest|account-[0-9a-f]{64})\.db$)");
  std::set<std::string> out;
  const std::string own = Path();
  if (own.empty()) return out;
  const fs::path ownPath(own);
  // A bare file name has no parent path, and the current folder is listed then.
  const fs::path dir = ownPath.parent_path().empty() ? fs::path(".") : ownPath.parent_path();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The store's own file is skipped by name. A partition with a lock marker is still read, since
    // its ".db" file matches.
    if (name == ownPath.filename().string() || !kPartition.FullMatch(name)) continue;
    // Another process or store may be writing to that partition, so a busy database is waited for,
    // up to five seconds.
    auto db = sqlite::Database::Open(it->path().string(), {.flags = SQLITE_OPEN_READONLY,
                                                           .busyTimeout = std::chrono::seconds(5)});
    if (!db) return base::Errorf("library: read partition {}: {}", name, db.error());
    SONAVEL_ASSIGN_OR_RETURN(auto st, db->Prepare("SELECT code_digest FROM plugin_activation "
                                                  "UNION SELECT code_digest FROM plugin_snapshot"));
    for (;;) {
      auto row = st.Step();
      if (!row) return base::Errorf("library: read partition {}: {}", name, row.error());
      if (!*row) break;
      out.insert(st.ColumnText(0));
    }
  }
  // A listing error ends the loop just as the end of the folder does; without this test a listing
  // cut short would pass as complete.
  if (ec) return base::Errorf("library: list partitions: {}", ec.message());
  return out;
}

}  // namespace sonavel::library
