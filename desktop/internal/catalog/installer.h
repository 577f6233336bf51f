// The catalog installer: brings a new catalog revision from the service
// into the catalog folder. It fetches the signed manifest, checks it,
// guards against rollback, downloads the compressed snapshot with a size cap
// and a SHA-256 check, decompresses it with a second cap and check,
// validates the database, moves it into its revision folder, raises the
// rollback floor, switches the active pointer and prunes old revisions.
//
//   Installer in{.Store = store, .Keys = &ReleaseKeyring(), .ClientVersion = "1.4.0",
//                .Fetch = std::make_shared<HTTPFetcher>(manifestURL)};
//   SONAVEL_ASSIGN_OR_RETURN(InstallOutcome out, in.Update(ctx));
//   if (out.Installed) reload(out.Revision);
//
// Every failure but "up-to-date" is written to "last-failure.json" and
// emitted as a "catalog" install event with the mapped result; the caller
// gets the Failure back. Until the pointer switch the old revision stays
// active, and a failure before it removes the new revision folder and the
// staging folder again (the floor and the analytics switch may already be
// written; the same revision can be installed again).
//
// Threads: the installer runs on the single "catalog.update" task; it takes
// no locks. Its fields are set before that task starts and only read after.
// OnAnalytics and Emit are called on that task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/compress/compress.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/folder.h"
#include "catalog/manifest.h"
#include "diag/event.h"

namespace sonavel::catalog {

// Where manifests and snapshots come from.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // The manifest document. Errors: any; a Failure "too-large" for a body
  // past 65536 bytes.
  virtual base::Result<std::string> Manifest(const base::Context& ctx) = 0;
  // An open stream of the compressed snapshot at `url`; closed when
  // destroyed.
  virtual base::Result<std::unique_ptr<base::compress::ByteSource>> Snapshot(
      const base::Context& ctx, std::string_view url) = 0;
};

// A work file of the installer.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual base::Result<void> Write(std::string_view bytes) = 0;
  virtual base::Result<void> Close() = 0;
};
using CreateFileFunc =
    std::function<base::Result<std::unique_ptr<WritableFile>>(const std::filesystem::path&)>;

// Creates or truncates a file for writing, mode 0600.
base::Result<std::unique_ptr<WritableFile>> createFile(const std::filesystem::path& path);

struct InstallOutcome {
  bool Installed = false;  // a new revision was switched in
  std::string Revision;    // that revision, or the active one when up to date
  bool operator==(const InstallOutcome&) const = default;
};

struct Installer {
  catalog::Store Store;           // the catalog folder
  const Keyring* Keys = nullptr;  // trusted manifest keys; must outlive the installer
  std::string ClientVersion;      // this program's X.Y.Z
  std::shared_ptr<catalog::Fetcher> Fetch;
  CreateFileFunc CreateFile;                       // optional: createFile
  base::Clock* Now = nullptr;                      // optional: the system clock
  std::function<void(bool disabled)> OnAnalytics;  // optional
  std::function<void(diag::Event)> Emit;           // optional: diag::Emit

  // Fetches the manifest and installs it. Errors: the recorded Failure
  // ("download", "manifest: %v" when the fetch fails; see Install).
  base::Result<InstallOutcome> Update(const base::Context& ctx) const;
  // Installs manifest bytes obtained elsewhere. Errors: the recorded
  // Failure of the check, the rollback guard, the download ("download",
  // "hash"), decompression ("corrupt", "bomb"), validation, or the disk.
  base::Result<InstallOutcome> Install(const base::Context& ctx, std::string_view manifest) const;

 private:
  base::Result<void> install(const base::Context& ctx, const catalog::Manifest& m) const;
  base::Result<void> copyCapped(const base::Context& ctx, const std::filesystem::path& target,
                                base::compress::ByteSource& src, int64_t size,
                                const std::string& digest, std::string_view kind) const;
  base::Result<void> decompress(const base::Context& ctx, const std::filesystem::path& source,
                                const std::filesystem::path& target, int64_t size,
                                const std::string& digest) const;
  base::Error record(const base::Error& err, std::string_view revision) const;
  void emit(diag::Event e) const;
  base::WallTime clock() const;
  base::Result<std::unique_ptr<WritableFile>> create(const std::filesystem::path& p) const;
};

// The install event's result for a failure kind: "bomb" → "too-large",
// "disk" → "constraint", "hash" → "hash-mismatch", "corrupt" → "semantic",
// "download" → "network", any other kind itself.
std::string_view diagResult(std::string_view kind);

}  // namespace sonavel::catalog
