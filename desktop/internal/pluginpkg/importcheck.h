// The checks the plugin manager applies after Verify and before it offers a
// package for installation, and the cleaning of every name it shows.
//
//   SONAVEL_RETURN_IF_ERROR(pluginpkg::CheckImport(verified));
//   SONAVEL_RETURN_IF_ERROR(pluginpkg::CheckImportVersion(verified.Version, removedVersion));
//   title = pluginpkg::ManifestName(*verified.File("manifest.json"));
//
// Errors (package Error):
//   "archive" I1    a member path segment is a device name ("con", "prn",
//                   "aux", "nul", "com1".."com9", "lpt1".."lpt9"), whatever
//                   its extension or letter case
//   "schema" I2     the manifest name holds a hidden character (general
//                   categories Cc, Cf, Zl, Zp)
//   "schema" I3     a version text is not a three-part version
//   "rollback" I3   the candidate is below the floor
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginpkg/verify.h"

namespace sonavel::pluginpkg {

base::Result<void> CheckImport(const Verified& pkg);
// Display text of at most 80 code points: hidden characters dropped, runs of
// white space made one blank, no blank at either end, a long name cut to 79
// code points (trailing blanks removed) and "\u2026" (an ellipsis).
std::string DisplayName(std::string_view name);
// An empty floor passes; otherwise the candidate must not be lower.
base::Result<void> CheckImportVersion(std::string_view candidate, std::string_view floor);
bool hasDeviceName(std::string_view path);
// DisplayName of the manifest's raw "name".
std::string ManifestName(std::string_view manifestBytes);
// The string value of the manifest's first "name" member; "" when the
// manifest does not parse, is not an object, or has no string name.
std::string rawManifestName(std::string_view manifestBytes);

}  // namespace sonavel::pluginpkg
