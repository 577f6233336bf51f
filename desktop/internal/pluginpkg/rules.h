// The rules no single package document can express: the manifest names the
// signing key, services decide the permissions, manifest and contract agree,
// windows, media and video players fit together, the package fits the
// running program and succeeds the installed package of the same id.
//
//   SONAVEL_RETURN_IF_ERROR(pluginpkg::checkManifestRules(docs.Manifest, docs.Contributions,
//                                                         docs.StateSchema, signer, "external"));
//   SONAVEL_ASSIGN_OR_RETURN(int cmp, pluginpkg::compareVersions("1.10.0", "1.9.0", "C4"));
//
// Errors (package Error; the first rule broken, in the order of each
// function's comment):
//   "semantic" M1..M7, H2, H5..H7, N8; "schema" H1; "incompatible" C1..C3;
//   "schema" C4 / "client-too-old" C4; "conflict" U1; "up-to-date" U2,
//   "conflict" U2; "schema" U3 / "rollback" U3; "schema" <rule> from
//   compareVersions.
//
// Thread safety: pure functions over read-only tables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/documents.h"

namespace sonavel::pluginpkg {

// The installed package of the same id, as the caller knows it.
struct Installed {
  std::string PackageID;
  std::string PublisherKeyID;
  std::string Version;
  std::string ContentDigest;  // "sha256:" + 64 hex digits
};

// What the running program offers plugins.
struct RuntimeProfile {
  std::vector<std::string> ABIs;                     // accepted "runtime.abi" texts
  std::vector<std::string> WASIProfiles;             // accepted "runtime.wasiProfile" texts
  std::map<std::string, std::vector<int>> Services;  // service -> major versions provided
};

// M1 key ID, M2 reserved "sonavel." prefix (unless the source is "bundled"),
// M3 services, M4 permissions, M5 endpoints, M6 contributions, M7 state
// schema, then checkWindowRules.
base::Result<void> checkManifestRules(const manifest& m, const descriptors& c, int64_t stateSchema,
                                      std::string_view signerKeyID, std::string_view packageSource);
// H1 label white space, H2 window type, H5 duplicate media origin, H6
// "media.play" and media, H7 video players, then checkEndpointPath of every
// endpoint path.
base::Result<void> checkWindowRules(const manifest& m, const descriptors& c);
// N8: at most 4 placeholders, no name twice.
base::Result<void> checkEndpointPath(std::string_view path);
// C1 ABI, C2 WASI profile, C3 required service majors, C4 minimum version.
base::Result<void> checkCompatibility(const manifest& m, const RuntimeProfile& rt,
                                      std::string_view appVersion);
// -1, 0 or +1 for two versions of three decimal parts of up to 64 bits each.
// Errors: "schema" with `rule` for a text that is not such a version.
base::Result<int> compareVersions(std::string_view a, std::string_view b, std::string_view rule);
// U1 another key, U2 same version, U3 lower version without allowDowngrade.
base::Result<void> checkUpgrade(const manifest& m, std::string_view signerKeyID,
                                std::string_view contentDigest,
                                const std::optional<Installed>& installed, bool allowDowngrade);

}  // namespace sonavel::pluginpkg
