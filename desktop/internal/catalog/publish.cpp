/*
 * Turns a list of stations into the three byte strings of a release. BuildRelease drives the
 * steps: it writes the database into the work folder, reads it back, compresses it, lets
 * ManifestFor describe both forms and passes that text to SignManifest. The order is fixed,
 * because the manifest holds sizes and hashes of the finished bytes and the signature covers the
 * manifest. No state is kept between calls.
 */
#include "catalog/publish.h"

#include "base/compress/compress.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/files/files.h"
#include "base/json/write.h"
#include "catalog/jcs/jcs.h"
#include "catalog/manifest.h"
#include "catalog/seed.h"

namespace sonavel::catalog {

std::string ManifestFor(const PublishOptions& o, std::string_view database,
                        std::string_view compressed, int64_t stations) {
  base::json::Writer w(base::json::Escaping::kMinimal);
  w.BeginObject()
      .Member("schemaVersion", int64_t{1})
      .Member("revision", o.Revision)
      .Member("createdAt", o.CreatedAt)
      .Member("expiresAt", o.ExpiresAt)
      .Member("minimumClientVersion", o.MinimumClientVersion);
  w.Key("snapshot")
      .BeginObject()
      .Member("url", o.SnapshotURL)
      .Member("schemaVersion", int64_t{1})
      .Member("compression", "zstd")
      .Member("compressedSize", static_cast<int64_t>(compressed.size()))
      .Member("compressedSha256", base::crypto::Sha256Hex(compressed))
      .Member("size", static_cast<int64_t>(database.size()))
      .Member("sha256", base::crypto::Sha256Hex(database))
      .EndObject();
  w.Key("counts")
      .BeginObject()
      .Member("networks", int64_t{1})
      .Member("stations", stations)
      .EndObject();
  // Tests whether the option is set, not its value: an explicit false is still written.
  if (o.AnalyticsEnabled)
    w.Key("analytics").BeginObject().Member("enabled", *o.AnalyticsEnabled).EndObject();
  w.EndObject();
  return w.Finish().value_or("{}");
}

// Signs the canonical form, so spacing and member order in `document` do not affect the signature,
// while the returned text keeps them as given.
base::Result<std::string> SignManifest(std::string_view document, std::string_view keyID,
                                       std::span<const uint8_t> seed) {
  SONAVEL_ASSIGN_OR_RETURN(jcs::Doc doc, jcs::Parse(document));
  SONAVEL_ASSIGN_OR_RETURN(std::string canonical, doc.CanonicalWithout("signature"));
  // The purpose line keeps a signature made here from fitting the same JSON signed for another
  // use.
  std::string message = std::string(kManifestPurpose) + "\n" + canonical;
  SONAVEL_ASSIGN_OR_RETURN(auto sig, base::crypto::Ed25519Sign(seed, base::AsBytes(message)));
  base::json::Writer w(base::json::Escaping::kMinimal);
  w.BeginObject()
      .Member("alg", "ed25519")
      .Member("keyID", keyID)
      .Member("sig", base::Base64Encode(sig))
      .EndObject();
  SONAVEL_ASSIGN_OR_RETURN(std::string signature, w.Finish());
  std::string out(document);
  size_t close = out.rfind('}');
  if (close == std::string::npos) return base::Error::New("catalog: manifest is not an object");
  // True when only white space lies between the braces, which decides the comma: {} becomes
  // {"signature":…} and {"a":1} becomes {"a":1,"signature":…}.
  bool empty = out.find_first_not_of(" \t\r\n", out.find('{') + 1) == close;
  out.insert(close, std::string(empty ? "" : ",") + "\"signature\":" + signature);
  return out;
}

base::Result<Release> BuildRelease(const std::vector<Station>& stations, const PublishOptions& o,
                                   std::span<const uint8_t> seed,
                                   const std::filesystem::path& workDir) {
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(workDir, 0700));
  std::filesystem::path dbPath = workDir / (o.Revision + ".db");
  SONAVEL_RETURN_IF_ERROR(buildSnapshot(
      dbPath.string(), stations, SnapshotMeta{o.Revision, o.CreatedAt, "published catalog"}));
  Release r;
  // Read back from disk, so the hashes describe the file as it was written.
  SONAVEL_ASSIGN_OR_RETURN(r.Database, base::files::ReadFile(dbPath, size_t{1} << 30));
  SONAVEL_ASSIGN_OR_RETURN(r.Snapshot, base::compress::ZstdCompress(r.Database, o.ZstdLevel));
  std::string doc = ManifestFor(o, r.Database, r.Snapshot, static_cast<int64_t>(stations.size()));
  SONAVEL_ASSIGN_OR_RETURN(r.Manifest, SignManifest(doc, o.KeyID, seed));
  return r;
}

}  // namespace sonavel::catalog
