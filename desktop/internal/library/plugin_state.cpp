// Plugin state: key/value pairs per principal and epoch, with per-key
// revisions, compare-and-set puts under caller limits, and epoch copies.

#include "library/plugin_internal.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// Reads go through readDB, each handing it a ready-made error from closedRead(), while changes run
// in a write() callback on its Tx. Rows in plugin_state_epoch say which epochs exist, and rows in
// plugin_state hold the keys. Put and copy demand the epoch row first; get, list and delete do
// not, so an unknown epoch just looks empty to them. Put checks in the order epoch, revision,
// limits, and that order decides which error a caller sees.
base::Error closedRead() { return base::Errorf("{}: closed", ErrReadOnly); }

// Presence of the row is the whole answer; the selected 1 carries no meaning. It takes the
// caller's Tx so that the check and the change after it belong to the same write.
base::Result<bool> epochExists(Tx& tx, const PluginPrincipal& p, int64_t epoch) {
  SONAVEL_ASSIGN_OR_RETURN(auto v, QueryInt(tx.db,
                                            "SELECT 1 FROM plugin_state_epoch WHERE "
                                            "publisher_key_id = ? AND package_id = ? AND "
                                            "epoch = ?",
                                            p.PublisherKeyID, p.PackageID, epoch));
  return v.has_value();
}

// Judges the state as it would be after the put. The key being written is left out of the sums and
// then added back with its new size, so a replacement is not counted twice. With keys a and b
// stored and MaxKeys 2, writing b gives 1 + 1 = 2 and passes, while writing c gives 2 + 1 = 3 and
// fails.
base::Result<void> checkLimits(Tx& tx, const PluginPrincipal& p, int64_t epoch,
                               std::string_view key, int64_t size, const PluginStateLimits& l) {
  // Needs no query, so it comes first. A value of exactly the maximum size passes.
  if (l.MaxValueBytes > 0 && size > l.MaxValueBytes) {
    return base::Errorf("{}: value size", ErrPluginStateLimit);
  }
  // The cast makes length() count bytes; on text it would count characters. SUM over no rows is
  // NULL, which COALESCE turns into 0 for the first key of an epoch.
  SONAVEL_ASSIGN_OR_RETURN(auto st, Query(tx.db,
                                          "SELECT COUNT(*), COALESCE(SUM(length(CAST(value AS "
                                          "BLOB))), 0) FROM plugin_state WHERE "
                                          "publisher_key_id = ? AND package_id = ? AND "
                                          "epoch = ? AND key <> ?",
                                          p.PublisherKeyID, p.PackageID, epoch, key));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  const int64_t others = row ? st.ColumnInt64(0) : 0;
  const int64_t otherBytes = row ? st.ColumnInt64(1) : 0;
  if (l.MaxKeys > 0 && others + 1 > l.MaxKeys) {
    return base::Errorf("{}: key count", ErrPluginStateLimit);
  }
  // Value bytes alone count here; the length of the keys is not included.
  if (l.MaxTotalBytes > 0 && otherBytes + size > l.MaxTotalBytes) {
    return base::Errorf("{}: total size", ErrPluginStateLimit);
  }
  return base::Ok();
}

}  // namespace

// A missing key and a missing epoch both give an empty optional, not an error.
base::Result<std::optional<PluginStateValue>> Store::PluginStateGet(const PluginPrincipal& p,
                                                                    int64_t epoch,
                                                                    std::string_view key) const {
  using R = base::Result<std::optional<PluginStateValue>>;
  return readDB(R(closedRead()), [&](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                            "SELECT value, revision FROM plugin_state WHERE "
                                            "publisher_key_id = ? AND package_id = ? AND "
                                            "epoch = ? AND key = ?",
                                            p.PublisherKeyID, p.PackageID, epoch, key));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::optional<PluginStateValue>();
    return std::optional<PluginStateValue>(
        PluginStateValue{std::string(key), st.ColumnBlob(0), st.ColumnInt64(1)});
  });
}

// Ordered by key, so the result does not depend on the order of the puts. An unknown epoch gives
// an empty list.
base::Result<std::vector<PluginStateValue>> Store::PluginStateList(const PluginPrincipal& p,
                                                                   int64_t epoch) const {
  using R = base::Result<std::vector<PluginStateValue>>;
  return readDB(R(closedRead()), [&](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                            "SELECT key, value, revision FROM plugin_state "
                                            "WHERE publisher_key_id = ? AND package_id = ? AND "
                                            "epoch = ? ORDER BY key",
                                            p.PublisherKeyID, p.PackageID, epoch));
    std::vector<PluginStateValue> out;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      out.push_back({st.ColumnText(0), st.ColumnBlob(1), st.ColumnInt64(2)});
    }
    return out;
  });
}

// Returns the new revision of the key. A negative expectedRevision writes unconditionally, 0
// demands that the key is absent, and a positive one must equal the stored revision.
base::Result<int64_t> Store::PluginStatePut(const PluginPrincipal& p, int64_t epoch,
                                            std::string_view key, std::string_view value,
                                            int64_t expectedRevision,
                                            const PluginStateLimits& limits) {
  // Lives outside the callback because write() hands back no value; it is read only after the
  // write succeeded.
  int64_t next = 0;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(bool exists, epochExists(tx, p, epoch));
    if (!exists) return ErrPluginRecordNotFound;
    SONAVEL_ASSIGN_OR_RETURN(auto cur, QueryInt(tx.db,
                                                "SELECT revision FROM plugin_state WHERE "
                                                "publisher_key_id = ? AND package_id = ? AND "
                                                "epoch = ? AND key = ?",
                                                p.PublisherKeyID, p.PackageID, epoch, key));
    // An absent key counts as revision 0, so its first put stores 1. The same holds after a
    // delete, as no trace of the old revision is kept.
    const int64_t current = cur.value_or(0);
    // Comes before the limits, so a caller with an outdated revision learns that first, even if
    // its value is also too large.
    if (expectedRevision >= 0 && expectedRevision != current) return ErrPluginStateRevision;
    SONAVEL_RETURN_IF_ERROR(
        checkLimits(tx, p, epoch, key, static_cast<int64_t>(value.size()), limits));
    next = current + 1;
    // Blob binds the value as bytes, in line with the byte counting in checkLimits and the
    // ColumnBlob reads.
    return Exec(tx.db,
                "INSERT OR REPLACE INTO plugin_state(publisher_key_id, package_id, epoch, key, "
                "value, revision) VALUES (?, ?, ?, ?, ?, ?)",
                p.PublisherKeyID, p.PackageID, epoch, key, Blob{value}, next);
  });
  if (!r) return r.error();
  return next;
}

// Checks neither epoch nor revision. Deleting an absent key matches no row and still succeeds.
base::Result<void> Store::PluginStateDelete(const PluginPrincipal& p, int64_t epoch,
                                            std::string_view key) {
  return write([&](Tx& tx) {
    return Exec(tx.db,
                "DELETE FROM plugin_state WHERE publisher_key_id = ? AND package_id = ? AND "
                "epoch = ? AND key = ?",
                p.PublisherKeyID, p.PackageID, epoch, key);
  });
}

// Makes the target epoch a replica of the source: keys that only the target had disappear, and
// revisions are carried over instead of restarting at 1. A source epoch that exists but holds no
// keys leaves the target empty.
base::Result<void> Store::PluginStateCopy(const PluginPrincipal& p, int64_t from, int64_t to) {
  // Copying an epoch onto itself would first empty it; the callers never
  // ask for it, and refusing keeps the state.
  if (from == to) return ErrPluginRecordConflict;
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(bool exists, epochExists(tx, p, from));
    if (!exists) return ErrPluginRecordNotFound;
    // The target may exist already, hence OR IGNORE. Without this row a later PluginStatePut into
    // the copied epoch would be refused.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "INSERT OR IGNORE INTO plugin_state_epoch(publisher_key_id, "
                                 "package_id, epoch) VALUES (?, ?, ?)",
                                 p.PublisherKeyID, p.PackageID, to));
    // Must precede the insert, or old keys of the target would survive beside the copied ones or
    // collide with them.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "DELETE FROM plugin_state WHERE publisher_key_id = ? AND "
                                 "package_id = ? AND epoch = ?",
                                 p.PublisherKeyID, p.PackageID, to));
    // The placeholders are numbered because they do not appear in argument order: ?3 is the target
    // epoch, written into the new rows, and ?4 the source epoch that is read.
    return Exec(tx.db,
                "INSERT INTO plugin_state(publisher_key_id, package_id, epoch, key, value, "
                "revision) SELECT publisher_key_id, package_id, ?3, key, value, revision "
                "FROM plugin_state WHERE publisher_key_id = ?1 AND package_id = ?2 AND "
                "epoch = ?4",
                p.PublisherKeyID, p.PackageID, to, from);
  });
}

// Based on epoch rows, not on stored keys, so a principal whose epochs are still empty is listed
// too.
base::Result<std::vector<PluginPrincipal>> Store::PluginStatePrincipals() const {
  using R = base::Result<std::vector<PluginPrincipal>>;
  return readDB(R(closedRead()), [](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT DISTINCT publisher_key_id, package_id "
                                                 "FROM plugin_state_epoch ORDER BY "
                                                 "publisher_key_id, package_id"));
    std::vector<PluginPrincipal> out;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      out.push_back({st.ColumnText(0), st.ColumnText(1)});
    }
    return out;
  });
}

// Newest epoch first; callers can take the front element as the latest snapshot.
base::Result<std::vector<PluginSnapshot>> Store::PluginSnapshots(const PluginPrincipal& p) const {
  using R = base::Result<std::vector<PluginSnapshot>>;
  return readDB(R(closedRead()), [&](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                            "SELECT epoch, code_digest, version, taken_at, "
                                            "superseded_at, grant_revision, selection FROM "
                                            "plugin_snapshot WHERE publisher_key_id = ? AND "
                                            "package_id = ? ORDER BY epoch DESC",
                                            p.PublisherKeyID, p.PackageID));
    std::vector<PluginSnapshot> out;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      // Filled by position: the SELECT list, these column indexes and the field order of
      // PluginSnapshot have to change together.
      out.push_back({st.ColumnInt64(0), st.ColumnText(1), st.ColumnText(2), st.ColumnText(3),
                     st.ColumnText(4), st.ColumnInt64(5), st.ColumnText(6)});
    }
    return out;
  });
}

}  // namespace sonavel::library
