// StoreRecords: each operation is the library store's own.
#include "pluginstate/records.h"

#include "library/store.h"

namespace sonavel::pluginstate {

// An empty optional and an error mean different things: the first says that the principal has no
// record, which Manager::Session turns into ErrNotInstalled, while the second says that the read
// failed.
base::Result<std::optional<library::PluginActivationRecord>> StoreRecords::PluginActivation(
    const Principal& p) {
  return s_.PluginActivation(p);
}

base::Result<std::vector<library::PluginActivationRecord>> StoreRecords::PluginActivations() {
  return s_.PluginActivations();
}

// Must stay a single store call. The rollback test counts calls and expects the commit to be the
// third one.
base::Result<void> StoreRecords::PluginCommit(const library::PluginCommit& c) {
  return s_.PluginCommit(c);
}

base::Result<void> StoreRecords::PluginDelete(const Principal& p) { return s_.PluginDelete(p); }

// Leaves the activation record alone, so a record can go on naming an epoch that was dropped.
// Recover disables such a record with the reason "state".
base::Result<void> StoreRecords::PluginDropEpochs(const Principal& p,
                                                  const std::vector<int64_t>& epochs) {
  return s_.PluginDropEpochs(p, epochs);
}

base::Result<std::vector<int64_t>> StoreRecords::PluginEpochs(const Principal& p) {
  return s_.PluginEpochs(p);
}

base::Result<std::optional<library::PluginGrantRecord>> StoreRecords::PluginGrant(
    const Principal& p) {
  return s_.PluginGrant(p);
}

base::Result<int64_t> StoreRecords::PluginGrantPut(const library::PluginGrantRecord& r,
                                                   int64_t expectedRevision) {
  return s_.PluginGrantPut(r, expectedRevision);
}

// Remains readable without a grant: after an uninstall PluginGrant is empty while this still gives
// the last revision.
base::Result<int64_t> StoreRecords::PluginGrantRevision(const Principal& p) {
  return s_.PluginGrantRevision(p);
}

base::Result<int64_t> StoreRecords::PluginGrantRevoke(const Principal& p,
                                                      int64_t expectedRevision) {
  return s_.PluginGrantRevoke(p, expectedRevision);
}

// Digest and epoch tie the marker to one activation, not to the principal as a whole.
// Manager::admitLocked puts the text of an error from here into its own message.
base::Result<void> StoreRecords::PluginMarkEffectsStarted(const Principal& p,
                                                          std::string_view codeDigest,
                                                          int64_t epoch) {
  return s_.PluginMarkEffectsStarted(p, codeDigest, epoch);
}

base::Result<int64_t> StoreRecords::PluginNextEpoch(const Principal& p) {
  return s_.PluginNextEpoch(p);
}

base::Result<void> StoreRecords::PluginSetStatus(const Principal& p, std::string_view codeDigest,
                                                 std::string_view status, std::string_view reason) {
  return s_.PluginSetStatus(p, codeDigest, status, reason);
}

base::Result<std::vector<library::PluginSnapshot>> StoreRecords::PluginSnapshots(
    const Principal& p) {
  return s_.PluginSnapshots(p);
}

base::Result<void> StoreRecords::PluginStateCopy(const Principal& p, int64_t from, int64_t to) {
  return s_.PluginStateCopy(p, from, to);
}

// Returns success for a key that does not exist, which Session::Delete passes on.
base::Result<void> StoreRecords::PluginStateDelete(const Principal& p, int64_t epoch,
                                                   std::string_view key) {
  return s_.PluginStateDelete(p, epoch, key);
}

// A missing key is an empty optional, not an error. Session::Get hands both outcomes on unchanged.
base::Result<std::optional<library::PluginStateValue>> StoreRecords::PluginStateGet(
    const Principal& p, int64_t epoch, std::string_view key) {
  return s_.PluginStateGet(p, epoch, key);
}

base::Result<std::vector<library::PluginStateValue>> StoreRecords::PluginStateList(
    const Principal& p, int64_t epoch) {
  return s_.PluginStateList(p, epoch);
}

base::Result<std::vector<Principal>> StoreRecords::PluginStatePrincipals() {
  return s_.PluginStatePrincipals();
}

// Session::Put has checked only the key and the value's size by now, so the key count and total
// size limits are left to this call. An expectedRevision of -1 writes unconditionally, 0 demands a
// new key and any other number must equal the current revision. Errors pass through unchanged,
// which lets callers match the library's own identities.
base::Result<int64_t> StoreRecords::PluginStatePut(const Principal& p, int64_t epoch,
                                                   std::string_view key, std::string_view value,
                                                   int64_t expectedRevision,
                                                   const library::PluginStateLimits& limits) {
  return s_.PluginStatePut(p, epoch, key, value, expectedRevision, limits);
}

base::Result<std::set<std::string>> StoreRecords::PluginOtherPartitionDigests() {
  return s_.PluginOtherPartitionDigests();
}

}  // namespace sonavel::pluginstate
