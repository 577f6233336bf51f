// Library partitions: one file per signed-in account and one for the guest,
// in a private folder (mode 0700).
//
//   partitions/guest.db                      owner "guest"
//   partitions/account-<sha256 hex>.db       owner the account identifier
//   partitions/account-<sha256 hex>.locked   lock marker ("locked\n", 0600)
//
// A partition file that exists is always fully migrated and owned: a new one
// is built under a temporary name (".partition-*.db") and published with a
// hard link; when two openers race, the first publication wins and both use
// it. A partition is never opened read-only: every failure gives no store.
//
// Thread safety: any thread; creation and removal take no store lock.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "library/store.h"

namespace sonavel::library {

// Errors: the folder error, ErrNotHealthy, ErrPartitionMismatch (another
// owner or none), ErrNewerSchema, ErrMigrationFailed, "library: publish
// partition: ..." when the link fails for another reason than a race.
base::Result<std::unique_ptr<Store>> OpenGuestPartition(const std::filesystem::path& dir,
                                                        StoreOptions opts = {});
// As above; ErrPartitionMismatch for an identifier that is not an "acc"
// Flake identifier, ErrPartitionLocked while a lock marker exists.
base::Result<std::unique_ptr<Store>> OpenAccountPartition(const std::filesystem::path& dir,
                                                          std::string_view accountID,
                                                          StoreOptions opts = {});
// Writes the lock marker (replacing an earlier one). ErrPartitionMismatch.
base::Result<void> LockAccountPartition(const std::filesystem::path& dir,
                                        std::string_view accountID);
// Deletes the partition file, its "-wal", "-shm" and "-journal" files, its
// unsaved settings and listening and its lock marker; missing files are skipped, the first other
// failure stops. ErrPartitionMismatch.
base::Result<void> RemoveAccountPartition(const std::filesystem::path& dir,
                                          std::string_view accountID);

std::filesystem::path accountPartitionPath(const std::filesystem::path& dir,
                                           std::string_view accountID);
// The partition path with ".db" replaced by ".locked".
std::filesystem::path lockMarkerPath(const std::filesystem::path& partition);
// The side file of a library file that keeps the setting writes the quit
// cut short (Store::SetSetting): the path with ".unsaved-settings" added.
std::filesystem::path unsavedSettingsPath(const std::filesystem::path& library);
// The side file of a library file that keeps the listening statistics a
// flush the quit cut short could not write (stats::Collector): the path
// with ".unsaved-listening" added.
std::filesystem::path unsavedListeningPath(const std::filesystem::path& library);

}  // namespace sonavel::library
