// The catalog manifest: the small signed JSON document with which the
// service announces a catalog revision, and the keyring of trusted keys.
//
//   Keyring keys = ReleaseKeyring();
//   ManifestCheck c = CheckManifest(bytes, "1.4.0", store.Active(), clock.Now(), keys);
//   if (c.err && KindOf(c.err) != "up-to-date") return c.err;   // a Failure
//   download(c.manifest->Snapshot.URL, ...);
//
// Signed message: "sonavel.catalog-manifest.v1", a line feed, then the
// canonical JSON of the document without its top-level "signature" member
// (members sorted by UTF-16 code units, integers only, no white space).
// The signature is plain Ed25519 in "signature": {"alg": "ed25519",
// "keyID": "cat-2026-1", "sig": <88 characters of standard base64>}.
//
// Every function here is pure; a Keyring is filled before it is shared and
// only read afterwards (no lock).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "catalog/folder.h"

namespace sonavel::catalog {

namespace jcs {
class Doc;
}

inline constexpr std::string_view kManifestPurpose = "sonavel.catalog-manifest.v1";
// The largest manifest read.
inline constexpr size_t kMaxManifestBytes = 65536;

struct ManifestSnapshot {
  std::string URL;
  int64_t SchemaVersion = 0;
  int64_t CompressedSize = 0;
  std::string CompressedSHA256;
  int64_t Size = 0;
  std::string SHA256;
};

struct ManifestCounts {
  int64_t Networks = 0;
  int64_t Stations = 0;
};

struct ManifestAnalytics {
  bool Enabled = true;
};

struct Manifest {
  int64_t SchemaVersion = 0;
  std::string Revision;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::string MinimumClientVersion;
  ManifestSnapshot Snapshot;
  ManifestCounts Counts;
  std::optional<ManifestAnalytics> Analytics;
};

class Keyring {
 public:
  using PublicKey = std::array<uint8_t, 32>;

  // An empty keyring; `allowTest` admits key IDs beginning with "test-".
  explicit Keyring(bool allowTest) : allowTest_(allowTest) {}

  // Adds or replaces one key. Errors (plain): "catalog: malformed key ID
  // <id>", "catalog: a release keyring refuses test key <id>", "catalog:
  // public key is not 32 bytes".
  base::Result<void> Add(std::string_view purpose, std::string_view keyID,
                         std::span<const uint8_t> publicKey);
  // The key for a purpose and key ID, if trusted.
  const PublicKey* lookup(std::string_view purpose, std::string_view keyID) const;

 private:
  bool allowTest_;
  std::map<std::string, std::map<std::string, PublicKey, std::less<>>, std::less<>> keys_;
};

inline Keyring NewKeyring(bool allowTest) { return Keyring(allowTest); }

// The keyring of released programs: no test keys, and the catalog release
// key "cat-2026-1" for "sonavel.catalog-manifest.v1". A key that cannot be
// added stops the program (it is a constant of the build).
const Keyring& ReleaseKeyring();

// The result of CheckManifest: a manifest and no error when it may be
// installed; no manifest and a Failure when it fails; the manifest together
// with a Failure of kind "up-to-date" when it names the active revision.
struct ManifestCheck {
  std::optional<Manifest> manifest;
  base::Error err;
};

// Checks a manifest for this client version, the active revision (none
// when absent) and the time `now` (the epoch: the system clock); see
// manifest.cpp for the order of the checks and every Failure.
ManifestCheck CheckManifest(std::string_view bytes, std::string_view clientVersion,
                            const std::optional<ActivePointer>& active, base::WallTime now,
                            const Keyring& keys);

// The signature steps over a strictly parsed document. Errors: Failures
// "parse", "signature", "unknown-key", "non-integer", "integer-range".
base::Result<void> verifyDoc(const jcs::Doc& doc, std::string_view purpose, const Keyring& keys);

// The form of every member; the first Failure of kind "schema".
base::Result<void> checkManifestSchema(std::string_view text);

// What a manifest says about analytics: "ignored" without a manifest or
// after a check error other than "up-to-date"; else "no-override",
// "enabled" or "disabled".
std::string_view AnalyticsOverride(const Manifest* m, const base::Error& checkErr);

}  // namespace sonavel::catalog
