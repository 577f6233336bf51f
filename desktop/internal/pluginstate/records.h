// The `Records` port: how the plugin manager reaches the plugin records of
// the library store, and its adapter over library::Store.
//
//   pluginstate::StoreRecords records(store);
//   auto manager = pluginstate::Manager::New(fs, records, {});
//
// What the manager relies on, beyond the store's own rules (library/store.h):
// "conflict" is library::ErrPluginRecordConflict, "not found"
// library::ErrPluginRecordNotFound; every operation of a read-only store
// tests as library::ErrReadOnly.
//   PluginActivation          the record; nullopt, no error, when none
//   PluginActivations         every record, by key ID then package ID
//   PluginCommit              the whole commit in one transaction or nothing;
//                             conflict when Expect does not hold
//   PluginDelete              record, snapshots, epochs with their values and
//                             the grant, in one transaction
//   PluginDropEpochs          each listed epoch with its values and snapshot;
//                             unknown epochs are skipped
//   PluginEpochs              ascending
//   PluginMarkEffectsStarted  conflict unless the record has this digest and epoch
//   PluginNextEpoch           one above the highest epoch in epochs, record and
//                             snapshots; reserves nothing
//   PluginSetStatus           conflict unless the record has this digest
//   PluginSnapshots           highest epoch first
//   PluginStateCopy           creates and empties the target, copies values with
//                             their revisions; not found without the source
//   PluginStateDelete         a missing key is no error
//   PluginStateGet            nullopt when the key is absent
//   PluginStateList           ordered by key
//   PluginStatePrincipals     every principal owning an epoch
//   PluginStatePut            not found without the epoch; an expected revision
//                             of 0 or more must equal the stored one
//                             (ErrStateRevision), -1 skips the test; then the
//                             limits "value size", "key count", "total size"
//                             (ErrStateLimit); the new revision
//   PluginGrant..             the grant operations (grants.h)
//   PluginOtherPartitionDigests  code digests named by the other partitions
//                             sharing the plugin folder
//
// Thread safety: the store serialises its own calls; the adapter adds no
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/plugins.h"

namespace sonavel::library {
class Store;
}

namespace sonavel::pluginstate {

using Principal = library::PluginPrincipal;

class Records {
 public:
  virtual ~Records() = default;
  virtual base::Result<std::optional<library::PluginActivationRecord>> PluginActivation(
      const Principal& p) = 0;
  virtual base::Result<std::vector<library::PluginActivationRecord>> PluginActivations() = 0;
  virtual base::Result<void> PluginCommit(const library::PluginCommit& c) = 0;
  virtual base::Result<void> PluginDelete(const Principal& p) = 0;
  virtual base::Result<void> PluginDropEpochs(const Principal& p,
                                              const std::vector<int64_t>& epochs) = 0;
  virtual base::Result<std::vector<int64_t>> PluginEpochs(const Principal& p) = 0;
  virtual base::Result<std::optional<library::PluginGrantRecord>> PluginGrant(
      const Principal& p) = 0;
  virtual base::Result<int64_t> PluginGrantPut(const library::PluginGrantRecord& r,
                                               int64_t expectedRevision) = 0;
  virtual base::Result<int64_t> PluginGrantRevision(const Principal& p) = 0;
  virtual base::Result<int64_t> PluginGrantRevoke(const Principal& p, int64_t expectedRevision) = 0;
  virtual base::Result<void> PluginMarkEffectsStarted(const Principal& p,
                                                      std::string_view codeDigest,
                                                      int64_t epoch) = 0;
  virtual base::Result<int64_t> PluginNextEpoch(const Principal& p) = 0;
  virtual base::Result<void> PluginSetStatus(const Principal& p, std::string_view codeDigest,
                                             std::string_view status, std::string_view reason) = 0;
  virtual base::Result<std::vector<library::PluginSnapshot>> PluginSnapshots(
      const Principal& p) = 0;
  virtual base::Result<void> PluginStateCopy(const Principal& p, int64_t from, int64_t to) = 0;
  virtual base::Result<void> PluginStateDelete(const Principal& p, int64_t epoch,
                                               std::string_view key) = 0;
  virtual base::Result<std::optional<library::PluginStateValue>> PluginStateGet(
      const Principal& p, int64_t epoch, std::string_view key) = 0;
  virtual base::Result<std::vector<library::PluginStateValue>> PluginStateList(const Principal& p,
                                                                               int64_t epoch) = 0;
  virtual base::Result<std::vector<Principal>> PluginStatePrincipals() = 0;
  virtual base::Result<int64_t> PluginStatePut(const Principal& p, int64_t epoch,
                                               std::string_view key, std::string_view value,
                                               int64_t expectedRevision,
                                               const library::PluginStateLimits& limits) = 0;
  virtual base::Result<std::set<std::string>> PluginOtherPartitionDigests() = 0;
};

// Records over a library store, which must outlive it.
class StoreRecords : public Records {
 public:
  explicit StoreRecords(library::Store& store) : s_(store) {}
  base::Result<std::optional<library::PluginActivationRecord>> PluginActivation(
      const Principal& p) override;
  base::Result<std::vector<library::PluginActivationRecord>> PluginActivations() override;
  base::Result<void> PluginCommit(const library::PluginCommit& c) override;
  base::Result<void> PluginDelete(const Principal& p) override;
  base::Result<void> PluginDropEpochs(const Principal& p,
                                      const std::vector<int64_t>& epochs) override;
  base::Result<std::vector<int64_t>> PluginEpochs(const Principal& p) override;
  base::Result<std::optional<library::PluginGrantRecord>> PluginGrant(const Principal& p) override;
  base::Result<int64_t> PluginGrantPut(const library::PluginGrantRecord& r,
                                       int64_t expectedRevision) override;
  base::Result<int64_t> PluginGrantRevision(const Principal& p) override;
  base::Result<int64_t> PluginGrantRevoke(const Principal& p, int64_t expectedRevision) override;
  base::Result<void> PluginMarkEffectsStarted(const Principal& p, std::string_view codeDigest,
                                              int64_t epoch) override;
  base::Result<int64_t> PluginNextEpoch(const Principal& p) override;
  base::Result<void> PluginSetStatus(const Principal& p, std::string_view codeDigest,
                                     std::string_view status, std::string_view reason) override;
  base::Result<std::vector<library::PluginSnapshot>> PluginSnapshots(const Principal& p) override;
  base::Result<void> PluginStateCopy(const Principal& p, int64_t from, int64_t to) override;
  base::Result<void> PluginStateDelete(const Principal& p, int64_t epoch,
                                       std::string_view key) override;
  base::Result<std::optional<library::PluginStateValue>> PluginStateGet(
      const Principal& p, int64_t epoch, std::string_view key) override;
  base::Result<std::vector<library::PluginStateValue>> PluginStateList(const Principal& p,
                                                                       int64_t epoch) override;
  base::Result<std::vector<Principal>> PluginStatePrincipals() override;
  base::Result<int64_t> PluginStatePut(const Principal& p, int64_t epoch, std::string_view key,
                                       std::string_view value, int64_t expectedRevision,
                                       const library::PluginStateLimits& limits) override;
  base::Result<std::set<std::string>> PluginOtherPartitionDigests() override;

 private:
  library::Store& s_;
};

}  // namespace sonavel::pluginstate
