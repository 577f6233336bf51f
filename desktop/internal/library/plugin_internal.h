// Grant steps shared by the plugin commit, uninstall and the grant
// operations (component internal). All run inside the caller's write
// transaction.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "library/internal.h"
#include "library/plugins.h"

namespace sonavel::library {

// The principal's grant revision counter; 0 without a counter row.
base::Result<int64_t> grantRevision(Tx& tx, const PluginPrincipal& p);
// Compare-and-set approval: ErrPluginStateRevision unless `expect` is the
// current revision; gives the new revision.
base::Result<int64_t> putGrant(Tx& tx, const PluginGrantRecord& r, int64_t expect);
// Compare-and-set revocation: ErrPluginStateRevision, ErrPluginRecordNotFound.
base::Result<int64_t> revokeGrant(Tx& tx, const PluginPrincipal& p, int64_t expect);
// A commit's grant write for principal `p`.
base::Result<int64_t> applyGrantWrite(Tx& tx, const PluginPrincipal& p, const PluginGrantWrite& w);
// Revokes at the current revision; no grant is no error.
base::Result<int64_t> revokeGrantIfAny(Tx& tx, const PluginPrincipal& p);

}  // namespace sonavel::library
