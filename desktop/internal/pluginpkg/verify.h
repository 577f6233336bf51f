// Package verification: the bytes of a plugin package archive in, a
// `Verified` package or one package error out.
//
//   pluginpkg::VerifyOptions opts{.Keyring = enrolled,
//                                 .Runtime = profile,
//                                 .AppVersion = "1.4.0",
//                                 .PackageSource = "external",
//                                 .Installed = installedOfSameID,
//                                 .Publishers = knownPublishers,
//                                 .Revoked = revokedKeys};
//   SONAVEL_ASSIGN_OR_RETURN(pluginpkg::Verified pkg, pluginpkg::Verify(archive, opts));
//   install(pkg.ContentDigest, pkg.Files);
//
// In this order it proves that the archive is well formed, that the
// inventory `checksums.json` is signed with Ed25519 by the key it names and
// that this key may be trusted, that the archive holds exactly the
// inventoried files with their sizes and SHA-256 digests, that the documents
// are valid and agree, that the package fits the running program and its
// module passes the module check, and that it may replace the installed
// package of the same id. The signature covers the canonical inventory
// ("sonavel.plugin-package.v1", a line feed, the canonical bytes), not the
// archive, so a re-packed package keeps its signature and `ContentDigest`
// while its `ArchiveSHA256` changes.
//
// Limits: at most 32 MiB of archive and 256 members; no member over 16 MiB
// or inflating more than 100 times its compressed size; at most 64 MiB of
// inventoried data in all (the budget shrinks with every file read).
//
// Errors (package Error), decided here:
//   "too-large" K1            archive over 32 MiB
//   "signature" K6            checksums.json or signature.ed25519 missing;
//                             a signature not exactly 64 bytes
//   "signature" K7            no valid "publisherKeyID"; publisher.pub too
//                             large, not 32 bytes or of another key ID; the
//                             signature does not verify
//   "revoked" K7              the signer key ID is revoked (even if enrolled)
//   "unknown-key" K7          neither enrolled nor acceptable from the package
//   "unsupported-schema" K8   inventory "schemaVersion" above 1
//   "inventory" K8            inventory paths not strictly ascending
//   "inventory" K9            an unlisted member, a listed file missing, an
//                             unlisted member name listed
//   "inventory" K10           a size differs; "hash-mismatch" K10 a digest
//   "inventory" K11           a required member missing
//   "too-large" K15           module.wasm over 8 MiB
// and passed through: the archive (K2, K3, K12, K4), canonical JSON (J1, K7),
// document (K8, K13, J1), consistency (M, H, N8, C, U) and documentation
// (DOC) errors, the shape rules V1 and V2 and the module rules W1 to W5 with
// the wire protocol's kinds.
//
// Thread safety: keeps no state and changes none of its inputs; calls may
// run in parallel while nobody changes the option maps.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/archive.h"
#include "pluginpkg/canonical.h"
#include "pluginpkg/rules.h"

namespace sonavel::pluginpkg {

// The fixed limits of Verify.
inline constexpr packageLimits kPackageLimits{.MaxArchiveBytes = 33554432,
                                              .MaxMembers = 256,
                                              .MaxMemberBytes = 16777216,
                                              .MaxTotalBytes = 67108864,
                                              .MaxRatio = 100};

// The signed message is this prefix, a line feed and the canonical inventory.
inline constexpr std::string_view kSignaturePrefix = "sonavel.plugin-package.v1";

// How far the signing key is trusted.
using TrustLevel = std::string;
inline constexpr std::string_view kTrustEnrolled = "enrolled";  // in the Keyring
inline constexpr std::string_view kTrustVerified = "verified";  // publisher.pub, known publisher
inline constexpr std::string_view kTrustUnknown = "unknown";    // publisher.pub, AllowUnknown

struct VerifyOptions {
  pluginpkg::Keyring Keyring;
  RuntimeProfile Runtime;
  std::string AppVersion;     // three dotted numbers
  std::string PackageSource;  // "bundled" lifts M2; the desktop program passes "external"
  std::optional<pluginpkg::Installed> Installed;
  bool AllowDowngrade = false;
  std::map<std::string, std::string> Publishers;  // key ID -> display name; membership counts
  std::set<std::string> Revoked;                  // key IDs
  // Accept a key that the package brings and nobody knows (trust "unknown").
  bool AllowUnknown = false;
};

struct File {
  std::string Name;
  std::string Data;
};

// A verified package. The caller owns it; nothing in it changes afterwards.
struct Verified {
  std::string PackageID;
  std::string Version;
  std::string PublisherKeyID;
  std::string PublisherKey;  // the 32 raw bytes that verified the signature
  std::string PublisherName;
  TrustLevel Trust;
  std::string ContentDigest;             // "sha256:" + hex, independent of packing
  std::string ArchiveSHA256;             // hex of the whole archive, no prefix
  std::vector<std::string> Permissions;  // manifest order
  // Every inventoried member in inventory order (without checksums.json,
  // signature.ed25519 and publisher.pub).
  std::vector<pluginpkg::File> Files;
  std::string Checksums;  // checksums.json as stored (decompressed)
  std::string Signature;  // 64 bytes

  // The data of the first file with exactly this name.
  std::optional<std::string_view> File(std::string_view name) const;
};

base::Result<Verified> Verify(std::string_view archive, const VerifyOptions& opts);
// Verify with other limits (tests).
base::Result<Verified> verifyWith(std::string_view archive, const packageLimits& limits,
                                  const VerifyOptions& opts);

}  // namespace sonavel::pluginpkg
