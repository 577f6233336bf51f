// Approved plugin grants with a per-principal revision counter that never
// goes back.

#include <algorithm>
#include <set>

#include "base/json/scan.h"
#include "base/regex/regex.h"
#include "library/plugin_internal.h"
#include "library/records_json.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

// Keeps at most one approved grant per plugin principal, and beside it a counter in a table of its
// own that outlives the grant. Approval and revocation both compare the caller's expected revision
// with that counter and then raise it by one, so a caller working from an old state is refused.
// The Tx functions do the work inside a transaction that is already open, which lets a plugin
// commit or uninstall change the grant together with its own rows. The Store operations wrap them
// in a transaction each, and putGrant relies on its callers to have run validGrant first.
base::Result<void> validGrant(const PluginGrantRecord& r) {
  // The patterns are compiled once, on first use, and never destroyed, so a call during program
  // exit can still use them.
  static const base::regex::Regex& kPublisher =
      *new base::regex::Regex("^ed25519-sha256:[0-9a-f]{64}$");
  // Needs at least two parts, each starting with a letter: "org.example" passes, "example" and
  // "org.1st" do not.
  static const base::regex::Regex& kPackage =
      *new base::regex::Regex("^[A-Za-z][A-Za-z0-9-]*(\\.[A-Za-z][A-Za-z0-9-]*)+$");
  static const base::regex::Regex& kDigest = *new base::regex::Regex("^sha256:[0-9a-f]{64}$");
  static const base::regex::Regex& kEndpoint = *new base::regex::Regex("^[A-Za-z][A-Za-z0-9-]*$");
  const PluginPrincipal& p = r.Principal;
  const bool bundled = r.Origin == "bundled";
  if (r.Origin != "external" && !bundled) return ErrInvalidPluginGrant;
  if (p.PublisherKeyID != "sonavel-bundled" && !kPublisher.FullMatch(p.PublisherKeyID)) {
    return ErrInvalidPluginGrant;
  }
  if (p.PackageID.size() > 128 || !kPackage.FullMatch(p.PackageID)) return ErrInvalidPluginGrant;
  // Origin, publisher key and package prefix must agree. An external grant for "sonavel.x" fails
  // on the next check, and one with the bundled key fails here, so an external plugin cannot pass
  // as a bundled one.
  if (bundled != (p.PublisherKeyID == "sonavel-bundled")) return ErrInvalidPluginGrant;
  if (bundled != p.PackageID.starts_with("sonavel.")) return ErrInvalidPluginGrant;
  if (!kDigest.FullMatch(r.ContentDigest)) return ErrInvalidPluginGrant;
  if (r.ApprovedAt.empty()) return ErrInvalidPluginGrant;
  if (r.Permissions.size() > 8 || r.EndpointIDs.size() > 8) return ErrInvalidPluginGrant;
  // The views point into the strings of r, which outlives both sets.
  std::set<std::string_view> seen;
  for (const std::string& perm : r.Permissions) {
    bool known = std::find(kPluginPermissions.begin(), kPluginPermissions.end(), perm) !=
                 kPluginPermissions.end();
    // insert gives false for a repeated entry, so a duplicate is refused, not merged.
    if (!known || !seen.insert(perm).second) return ErrInvalidPluginGrant;
  }
  std::set<std::string_view> endpoints;
  for (const std::string& e : r.EndpointIDs) {
    if (e.size() > 128 || !kEndpoint.FullMatch(e) || !endpoints.insert(e).second) {
      return ErrInvalidPluginGrant;
    }
  }
  // Endpoints and "network.request" must come together. The permission without endpoints compares
  // true with true, endpoints without the permission false with false; both are refused.
  if (r.EndpointIDs.empty() == seen.contains("network.request")) return ErrInvalidPluginGrant;
  return base::Ok();
}

// Reads the counter table and not the grant row, so the number is still there after a revocation.
base::Result<int64_t> grantRevision(Tx& tx, const PluginPrincipal& p) {
  SONAVEL_ASSIGN_OR_RETURN(auto v, QueryInt(tx.db,
                                            "SELECT revision FROM plugin_grant_revision "
                                            "WHERE publisher_key_id = ? AND package_id = ?",
                                            p.PublisherKeyID, p.PackageID));
  return v.value_or(0);
}

// A principal without history expects 0 and gets 1. Revoking with 1 gives 2, and the next approval
// must then expect 2 and gives 3, so a number is not used twice.
base::Result<int64_t> putGrant(Tx& tx, const PluginGrantRecord& r, int64_t expect) {
  const PluginPrincipal& p = r.Principal;
  SONAVEL_ASSIGN_OR_RETURN(int64_t current, grantRevision(tx, p));
  if (expect != current) return ErrPluginStateRevision;
  const int64_t next = current + 1;
  // Stores next as the revision; the Revision field of r is not read.
  SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                               "INSERT OR REPLACE INTO plugin_grant(publisher_key_id, package_id, "
                               "origin, content_digest, permissions_json, endpoint_ids_json, "
                               "revision, approved_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               p.PublisherKeyID, p.PackageID, r.Origin, r.ContentDigest,
                               StringListJSON(r.Permissions), StringListJSON(r.EndpointIDs), next,
                               r.ApprovedAt));
  SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                               "INSERT OR REPLACE INTO plugin_grant_revision(publisher_key_id, "
                               "package_id, revision) VALUES (?, ?, ?)",
                               p.PublisherKeyID, p.PackageID, next));
  return next;
}

// Deletes the grant row but raises the counter, so a revision read before the revocation no longer
// matches.
base::Result<int64_t> revokeGrant(Tx& tx, const PluginPrincipal& p, int64_t expect) {
  SONAVEL_ASSIGN_OR_RETURN(int64_t current, grantRevision(tx, p));
  if (expect != current) return ErrPluginStateRevision;
  SONAVEL_ASSIGN_OR_RETURN(
      int64_t n,
      ExecChanges(tx.db, "DELETE FROM plugin_grant WHERE publisher_key_id = ? AND package_id = ?",
                  p.PublisherKeyID, p.PackageID));
  // Without a grant nothing was deleted, and the counter stays as it is.
  if (n != 1) return ErrPluginRecordNotFound;
  const int64_t next = current + 1;
  SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                               "INSERT OR REPLACE INTO plugin_grant_revision(publisher_key_id, "
                               "package_id, revision) VALUES (?, ?, ?)",
                               p.PublisherKeyID, p.PackageID, next));
  return next;
}

base::Result<int64_t> applyGrantWrite(Tx& tx, const PluginPrincipal& p, const PluginGrantWrite& w) {
  if (!w.Record) return revokeGrant(tx, p, w.ExpectRevision);
  // The record names its own principal; without this check a commit for one plugin could write the
  // grant of another.
  if (w.Record->Principal != p) return ErrInvalidPluginGrant;
  return putGrant(tx, *w.Record, w.ExpectRevision);
}

// Passes the revision it has just read in the same transaction as the expected one, so the
// comparison in revokeGrant holds and a missing grant is the one outcome to handle here.
base::Result<int64_t> revokeGrantIfAny(Tx& tx, const PluginPrincipal& p) {
  SONAVEL_ASSIGN_OR_RETURN(int64_t current, grantRevision(tx, p));
  auto r = revokeGrant(tx, p, current);
  // revokeGrant has written nothing at this point, so the caller's transaction can go on.
  if (!r && base::Is(r.error(), ErrPluginRecordNotFound)) return current;
  return r;
}

// ---- Store operations ----

namespace {

base::Error closedRead() { return base::Errorf("{}: closed", ErrReadOnly); }

}  // namespace

base::Result<std::optional<PluginGrantRecord>> Store::PluginGrant(const PluginPrincipal& p) const {
  using R = base::Result<std::optional<PluginGrantRecord>>;
  return readDB(R(closedRead()), [&](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                            "SELECT origin, content_digest, permissions_json, "
                                            "endpoint_ids_json, revision, approved_at "
                                            "FROM plugin_grant WHERE publisher_key_id = ? AND "
                                            "package_id = ?",
                                            p.PublisherKeyID, p.PackageID));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    // Empty means no grant now; the principal may still have a counter above 0 from an earlier
    // one.
    if (!row) return std::optional<PluginGrantRecord>();
    PluginGrantRecord g;
    g.Principal = p;
    g.Origin = st.ColumnText(0);
    g.ContentDigest = st.ColumnText(1);
    auto perms = DecodeStringList(st.ColumnText(2));
    auto ends = DecodeStringList(st.ColumnText(3));
    // A damaged list fails the whole read, so the caller does not see a grant with fewer
    // permissions than were approved.
    if (!perms || !ends) return base::Error::New("library: plugin grant lists do not decode");
    g.Permissions = std::move(*perms);
    g.EndpointIDs = std::move(*ends);
    g.Revision = st.ColumnInt64(4);
    g.ApprovedAt = st.ColumnText(5);
    return std::optional<PluginGrantRecord>(std::move(g));
  });
}

// Gives the number to pass as expectedRevision, also after a revocation, when PluginGrant has no
// record to take it from.
base::Result<int64_t> Store::PluginGrantRevision(const PluginPrincipal& p) const {
  using R = base::Result<int64_t>;
  return readDB(R(closedRead()), [&](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(auto v, QueryInt(db,
                                              "SELECT revision FROM plugin_grant_revision "
                                              "WHERE publisher_key_id = ? AND package_id = ?",
                                              p.PublisherKeyID, p.PackageID));
    return v.value_or(0);
  });
}

base::Result<int64_t> Store::PluginGrantPut(const PluginGrantRecord& r, int64_t expectedRevision) {
  // Checked before the transaction starts, so a malformed record takes no write.
  SONAVEL_RETURN_IF_ERROR(validGrant(r));
  // Carries the new revision out of the callback, which returns no value itself. It is handed on
  // only once write has succeeded.
  int64_t next = 0;
  auto w = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(next, putGrant(tx, r, expectedRevision));
    return base::Ok();
  });
  if (!w) return w.error();
  return next;
}

// Unlike revokeGrantIfAny, a missing grant is an error here, and so is an outdated revision.
base::Result<int64_t> Store::PluginGrantRevoke(const PluginPrincipal& p, int64_t expectedRevision) {
  int64_t next = 0;
  auto w = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(next, revokeGrant(tx, p, expectedRevision));
    return base::Ok();
  });
  if (!w) return w.error();
  return next;
}

}  // namespace sonavel::library
