// Before an installed plugin runs, the host proves again that the files on
// disk are the signed package the user approved: the content-addressed
// folder is checked against its inventory, read back into one canonical ZIP
// archive of stored members in memory, and that archive goes through the
// same package verification as at import.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string zip, shell::installedArchive(&fs, digest));
//   SONAVEL_ASSIGN_OR_RETURN(pluginpkg::Verified v, pluginpkg::Verify(zip, opts));
//
// The same files always give the same archive bytes: members in ascending
// byte order of their names, zero times, fixed attributes.
//
// Errors: ErrNoInstalledPackage (no file system, a digest that is not
// "sha256:" or holds "/", "\" or "."), pluginstate::VerifyDir's
// (ErrFilesMismatch), the read and inventory decoding errors,
// ErrInstalledTooLarge (more than 32 MiB of files in all).
//
// Thread safety: pure functions of the folder; nothing is written.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginstate/files.h"

namespace sonavel::shell {

inline const base::ErrorId ErrNoInstalledPackage{"shell: no installed package"};
inline const base::ErrorId ErrInstalledTooLarge{"shell: installed package too large"};

// The sum of the file sizes an installed package may have.
inline constexpr size_t kInstalledPackageLimit = 33554432;

// A ZIP archive of stored members, one per table entry, in name order.
std::string storedArchive(const std::map<std::string, std::string>& files);

// The installed folder of `digest` rebuilt as an archive.
base::Result<std::string> installedArchive(pluginstate::FS* fs, std::string_view digest);

}  // namespace sonavel::shell
