// The catalog folder ("Sonavel/catalog" in the user's configuration folder)
// and its active revision.
//
//   catalog/
//     active.json            {"revision":"2026-03-05.1","previous":"2026-03-01.2"}
//     highest.json           {"revision":"2026-03-05.1"}     the rollback floor
//     last-failure.json      the last failed update (FailureRecord)
//     analytics-switch.json  {"disabled":false,"createdAt":"…"}
//     revisions/<revision>/catalog.db
//     staging/               work folder of one install, removed when it ends
//
//   Store store = NewStore(configHome / "Sonavel" / "catalog");
//   SONAVEL_RETURN_IF_ERROR(store.EnsureSeed());
//   SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<Catalog> cat, store.OpenActive());
//
// `Store` holds only the folder's path: no state, no lock, no cache. Every
// operation reads or writes the files anew, and several Store values may
// address one folder. Pointer files are written atomically (a ".tmp" file,
// fsync, rename), so an interrupted update leaves the old or the new state.
// Folders are made 0700, files 0600, JSON compact; files are read leniently
// (unknown members ignored) and a damaged pointer counts as absent.
//
// Writers (the seed step and the installer) run one after another on the
// start-up path and the "catalog.update" task, never at once; readers on any
// task see whole files only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "catalog/failure.h"

namespace sonavel::catalog {

class Catalog;

// OpenActive with nothing to open; tested by identity.
inline const base::ErrorId ErrNoInstalledCatalog{"catalog: no installed catalog"};

// The seed revision of this program; a changed built-in list needs a higher
// sequence number, or installed seeds are not replaced.
inline constexpr std::string_view kSeedRevision = "2026-01-01.9";

struct ActivePointer {
  std::string Revision;
  std::string Previous;  // empty when none
  bool operator==(const ActivePointer&) const = default;
};

// "last-failure.json".
struct FailureRecord {
  std::string Kind;
  std::string Rule;  // empty when none
  std::string Msg;
  std::string Revision;  // empty when the failure came before a manifest was accepted
  std::string At;        // UTC, RFC 3339 whole seconds
  bool operator==(const FailureRecord&) const = default;
};

// "analytics-switch.json" as read.
struct AnalyticsState {
  bool Disabled = false;
  std::string CreatedAt;  // text as stored
  base::WallTime CreatedAtTime{};
  bool Present = false;
};

struct Manifest;

class Store {
 public:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& Dir() const noexcept { return dir_; }
  // dir/revisions/<revision>/catalog.db; the revision is not tested.
  std::filesystem::path DBPath(std::string_view revision) const;
  std::filesystem::path revisionDir(std::string_view revision) const;
  std::filesystem::path stagingDir() const;

  // "active.json": absent when missing, unreadable or not a revision; a
  // "previous" that is not a revision reads as empty.
  std::optional<ActivePointer> Active() const;
  // Writes "active.json" atomically ("previous" left out when empty).
  // Errors: the file system's (files::PathError).
  base::Result<void> setActive(std::string_view revision, std::string_view previous) const;
  // Atomic write of one file of the folder (see the top); a failed write
  // leaves the ".tmp" file behind. Errors: the file system's.
  base::Result<void> writeAtomic(std::string_view name, std::string_view bytes) const;

  // Opens the active revision, else the previous one. Errors:
  // ErrNoInstalledCatalog, alone or as "%w: %v" with the first open error.
  base::Result<std::shared_ptr<Catalog>> OpenActive() const;

  // "highest.json" when it reads and holds a revision.
  std::optional<std::string> HighestInstalled() const;
  // Raises the floor to `revision` when there is none or it is higher; a
  // comparison Failure is returned; the floor never goes down.
  base::Result<void> raiseFloor(std::string_view revision) const;
  // The revision below which nothing may be installed: the higher of the
  // floor and the active revision; the floor alone when there is no active
  // revision or the two do not compare.
  std::optional<std::string> floorFor() const;

  // Writes "last-failure.json" directly (no temporary file); errors ignored.
  void recordFailure(const Failure& f, std::string_view revision, base::WallTime at) const;
  // Removes "last-failure.json"; errors ignored.
  void clearFailure() const;
  // "last-failure.json" when it reads.
  std::optional<FailureRecord> LastFailure() const;
  // Removes every entry of "revisions" not named in `keep`; errors ignored.
  void prune(const std::vector<std::string>& keep) const;

  // The analytics switch file: missing gives {false, not present}; damaged
  // (unreadable, bad JSON, createdAt not RFC 3339) gives disabled TRUE.
  AnalyticsState readAnalytics() const;
  // readAnalytics().Disabled: the usage-analytics kill switch.
  bool AnalyticsDisabled() const;
  struct Applied {
    bool Disabled = false;
    bool Applied = false;
  };
  // Stores the switch a manifest sets unless the stored one is newer
  // ("disabled" exactly when its "analytics"."enabled" is false). File
  // errors are ignored. A manifest no older than the stored switch is
  // applied (also when its value is unchanged or the write failed); one
  // without a readable createdAt, or older, is not.
  Applied applyAnalytics(const Manifest& m) const;

  // Makes sure a usable revision is active: installs the seed built from the
  // built-in list when none opens or an older seed is active (seed.cpp).
  // Errors: the list's parse error, file-system errors, the builder's
  // errors, the seed's validation Failure.
  base::Result<void> EnsureSeed() const;

 private:
  std::filesystem::path dir_;
};

inline Store NewStore(std::filesystem::path dir) { return Store(std::move(dir)); }

// The catalog folder of this user: "Sonavel/catalog" in the configuration
// folder ($XDG_CONFIG_HOME, else ~/.config). Errors: files::ErrNoHome when
// the configuration folder cannot be determined (start-up then uses no
// catalog folder at all).
base::Result<std::filesystem::path> DefaultFolder();

// True for the revision form YYYY-MM-DD.N (N from 1 to 9999, no leading 0).
bool IsRevision(std::string_view r);
// -1, 0 or 1 by date, then sequence number. Errors: Failure "schema",
// "malformed revision %q or %q".
base::Result<int> CompareRevisions(std::string_view a, std::string_view b);
// -1, 0 or 1 for client versions X.Y.Z. Errors: Failure "schema",
// "malformed version %q or %q".
base::Result<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace sonavel::catalog
