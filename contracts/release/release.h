// The rules by which the program accepts a software update: the signed
// checksum list "UPDATE-SHA256SUMS" (with its detached Ed25519 signature
// "UPDATE-SHA256SUMS.sig") and a platform's update manifest
// "update-<platform>.json" that names the archive to download.
//
// The update source calls, in this order, and stops at the first error:
//
//   SONAVEL_ASSIGN_OR_RETURN(UpdateManifest m, ParseUpdateManifest(manifestBytes));
//   SONAVEL_ASSIGN_OR_RETURN(UpdateList list,
//                            VerifyUpdateList(checksumKey, m.Version, listBytes, sigBytes));
//   SONAVEL_ASSIGN_OR_RETURN(std::string digest, list.CheckManifest(archiveBase, platform, m));
//   SONAVEL_RETURN_IF_ERROR(list.CheckManifestBytes(platform, manifestBytes));
//   ... download exactly m.Size bytes, hashing them ...
//   SONAVEL_RETURN_IF_ERROR(CheckDigest(digest, archiveSha256));
//
// Every error is a release `Error` {Kind, Rule, Msg} inside base::Error
// (base::As<release::Error>); its text is Kind + " " + Rule + ": " + Msg, e.g.
// "signature UL1: UPDATE-SHA256SUMS.sig does not verify with the checksum
// key". The rule codes UL1 to UL5 and UM1 to UM7 are a closed set.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::contracts::release {

// The update platforms, in their fixed order.
inline constexpr std::array<std::string_view, 7> kPlatforms = {
    "darwin-universal", "darwin-arm64", "darwin-amd64", "windows-amd64",
    "windows-arm64",    "linux-amd64",  "linux-arm64"};

inline constexpr size_t kMaxListBytes = 65536;
inline constexpr size_t kMaxManifestBytes = 1048576;
inline constexpr int64_t kMaxArchiveBytes = 1073741824;

// "sonavel-<version>-<platform>.tar.gz" and "update-<platform>.json".
std::string ArchiveName(std::string_view version, std::string_view platform);
std::string ManifestName(std::string_view platform);
// SemVer without build metadata ("1.2.3-beta.1").
bool IsVersion(std::string_view text);

struct Error {
  std::string
      Kind;  // too-large, signature, semantic, parse, schema, manifest-mismatch, hash-mismatch
  std::string Rule;  // UL1..UL5, UM1..UM7
  std::string Msg;
  std::string Text() const { return Kind + " " + Rule + ": " + Msg; }
};

struct SumLine {
  std::string Digest;  // 64 lower-case hex digits
  std::string Name;
};

struct UpdateManifest {
  std::string Version;
  std::string URL;
  int64_t Size = 0;
  std::string Signature;
};

// A checksum list whose signature verified.
struct UpdateList {
  std::string Version;                         // the version it was fetched for
  std::map<std::string, std::string> Digests;  // file name -> digest

  // The archive's expected SHA-256 (hex) after checking the manifest against
  // the list. Errors: UM3, UM4, UM5.
  base::Result<std::string> CheckManifest(std::string_view archiveBase, std::string_view platform,
                                          const UpdateManifest& manifest) const;
  // The manifest's own bytes against the list. Errors: UM7.
  base::Result<void> CheckManifestBytes(std::string_view platform,
                                        std::string_view manifestBytes) const;
};

// Reads a checksum list. The returned error carries only the message
// ("file is empty", "file does not end with LF", "line 3 is malformed");
// VerifyUpdateList wraps it as UL2.
base::Result<std::vector<SumLine>> ParseSums(std::string_view data);

// Verifies the list's signature and contents for `version`.
// Errors: UL1 (too large, signature), UL3 (version, foreign names), UL2
// (malformed list), UL4 (repeated name), UL5 (manifest without archive).
base::Result<UpdateList> VerifyUpdateList(std::span<const uint8_t> key, std::string_view version,
                                          std::string_view list,
                                          std::span<const uint8_t> signature);

// Reads a manifest strictly at the top level. Errors: UM1, UM2.
base::Result<UpdateManifest> ParseUpdateManifest(std::string_view data);

// The downloaded archive's digest against the expected hex text (an upper-case
// expected text never matches). Errors: UM6.
base::Result<void> CheckDigest(std::string_view expected,
                               std::span<const uint8_t, 32> archiveSha256);

}  // namespace sonavel::contracts::release
