// The publishing side of catalog releases, for the release tool and the
// tests: a snapshot built from stations, compressed, and announced by a
// manifest signed with an Ed25519 key. The program itself never publishes.
//
//   PublishOptions o{.Revision = "2026-03-05.1", .CreatedAt = "2026-03-05T00:00:00Z",
//                    .ExpiresAt = "2026-04-01T00:00:00Z",
//                    .SnapshotURL = "https://cdn.example/catalog/2026-03-05.1.db.zst",
//                    .KeyID = "cat-2026-1"};
//   SONAVEL_ASSIGN_OR_RETURN(Release r, BuildRelease(stations, o, seed, workDir));
//   write(r.Snapshot); write(r.Manifest);
//
// Pure functions apart from the work folder; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/station.h"

namespace sonavel::catalog {

struct PublishOptions {
  std::string Revision;
  std::string CreatedAt;  // RFC 3339, "Z", whole seconds
  std::string ExpiresAt;  // within 31 days after CreatedAt
  std::string MinimumClientVersion = "1.0.0";
  std::string SnapshotURL;               // https://host[:port]/path
  std::optional<bool> AnalyticsEnabled;  // the "analytics" member, when set
  std::string KeyID;
  int ZstdLevel = 19;
};

struct Release {
  std::string Database;  // the snapshot database file's bytes
  std::string Snapshot;  // the zstd-compressed database, as served
  std::string Manifest;  // the signed manifest document
};

// The unsigned manifest document (no "signature") describing a compressed
// snapshot and its database.
std::string ManifestFor(const PublishOptions& o, std::string_view database,
                        std::string_view compressed, int64_t stations);

// Adds a "signature" member to a JSON object document, signing the purpose
// line and its canonical form with the 32-byte private seed. Errors: the
// canonical writer's ("parse", "non-integer", "integer-range"), a bad seed.
base::Result<std::string> SignManifest(std::string_view document, std::string_view keyID,
                                       std::span<const uint8_t> seed);

// Builds the snapshot of `stations` in `workDir`, compresses it and signs
// its manifest. Errors: the snapshot builder's, the compressor's, the
// signer's, file errors.
base::Result<Release> BuildRelease(const std::vector<Station>& stations, const PublishOptions& o,
                                   std::span<const uint8_t> seed,
                                   const std::filesystem::path& workDir);

}  // namespace sonavel::catalog
