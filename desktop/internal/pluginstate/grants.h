// The grant store: the permissions and network endpoints a user approved
// for exactly the installed package version, one grant per principal, each
// approval and revocation raising the principal's grant revision by one.
//
//   pluginstate::GrantStore grants(records, manifests, base::SystemClock());
//   SONAVEL_ASSIGN_OR_RETURN(uint64_t rev, grants.Revision(p));   // before asking the user
//   SONAVEL_ASSIGN_OR_RETURN(library::PluginGrantWrite w, grants.GrantWrite({
//       .Principal = p, .Origin = "external", .ContentDigest = digest,
//       .Permissions = chosen, .EndpointIDs = endpoints, .ExpectRevision = rev}));
//   SONAVEL_RETURN_IF_ERROR(manager.Activate({..., .Grant = w}));   // one commit
//
// An approval is checked against the package's manifest with
// pluginauthority::GrantsFrom before anything is written; a refused one
// never reaches the store or an activation. Writes are a compare-and-set on
// the revision: a stale expectation fails with ErrStateRevision and changes
// nothing; the caller reads Revision again and asks again. The revision
// counter survives revocation and uninstallation, so a number is never used
// twice for a principal.
//
// It implements the authority's GrantStore (ApprovedGrant, Manifest).
//
// Errors: the ManifestSource's, GrantsFrom's refusal (pluginauthority::Error
// "permission_denied" with its rule), ErrStateRevision,
// library::ErrInvalidPluginGrant, library::ErrPluginRecordNotFound (revoking
// without a grant), ErrCorruptGrant, store errors.
//
// Thread safety: keeps no mutable state; all coordination is the store's
// compare-and-set, so any number of threads and holders may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "library/plugins.h"
#include "pluginauthority/grants.h"
#include "pluginstate/records.h"

namespace sonavel::pluginstate {

// A stored grant with an unreadable approval time or a revision below 1.
inline const base::ErrorId ErrCorruptGrant{"pluginstate: corrupt grant record"};

// The permissions and endpoints a package version declares; the shell
// implements it from its installed packages.
class ManifestSource {
 public:
  virtual ~ManifestSource() = default;
  virtual base::Result<pluginauthority::Manifest> Manifest(const pluginauthority::Principal& p,
                                                           std::string_view contentDigest) = 0;
};

// What the user approved.
struct Approval {
  pluginauthority::Principal Principal;
  pluginauthority::Origin Origin;  // "external" or "bundled"
  std::string ContentDigest;
  std::vector<pluginauthority::Permission> Permissions;
  std::vector<std::string> EndpointIDs;
  // The grant revision the caller read with Revision before asking the user.
  uint64_t ExpectRevision = 0;
};

class GrantStore : public pluginauthority::GrantStore {
 public:
  // `rec`, `src` and `clock` must outlive the store.
  GrantStore(Records& rec, ManifestSource& src, base::Clock& clock)
      : rec_(rec), src_(src), clock_(clock) {}

  // The approved grant; nullopt without one (also after a revocation).
  base::Result<std::optional<pluginauthority::Record>> ApprovedGrant(
      const pluginauthority::Principal& p) override;
  // Forwards to the ManifestSource.
  base::Result<pluginauthority::Manifest> Manifest(const pluginauthority::Principal& p,
                                                   std::string_view contentDigest) override;
  // The principal's grant revision; 0 before the first approval.
  base::Result<uint64_t> Revision(const pluginauthority::Principal& p);
  // The checked grant write for an activation; writes nothing. The
  // activation that commits it gets the revision ExpectRevision + 1.
  base::Result<library::PluginGrantWrite> GrantWrite(const Approval& a);
  // Checks and stores the grant; the record with the revision the store
  // assigned.
  base::Result<pluginauthority::Record> Approve(const Approval& a);
  // Deletes the grant at the expected revision; the new revision.
  base::Result<uint64_t> Revoke(const pluginauthority::Principal& p, uint64_t expectedRevision);

 private:
  struct built {
    pluginauthority::Record record;
    library::PluginGrantRecord grant;
  };
  base::Result<built> build(const Approval& a);

  Records& rec_;
  ManifestSource& src_;
  base::Clock& clock_;
};

}  // namespace sonavel::pluginstate
