// The verification pipeline, step by step in the order the checks must run.
#include "pluginpkg/verify.h"

#include <algorithm>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/regex/regex.h"
#include "pluginpkg/docs.h"
#include "pluginpkg/documents.h"
#include "pluginruntime/error.h"
#include "pluginruntime/module_check.h"
#include "pluginruntime/role.h"

namespace sonavel::pluginpkg {

namespace {

constexpr std::string_view kChecksums = "checksums.json";
constexpr std::string_view kSignature = "signature.ed25519";
constexpr std::string_view kPublisherKey = "publisher.pub";
// readFiles tests these after the reads, so a required file missing from both archive and
// inventory gives K11, while one the archive holds but the inventory omits already gave K9.
constexpr std::string_view kRequired[] = {
    "manifest.json",        "module.wasm",     "contracts/contributions.json",
    "contracts/state.json", "strings/en.json", "LICENSE.txt"};
// Half of MaxMemberBytes, so a module of 8388609 bytes is still read and hashed before K15 refuses
// it.
constexpr size_t kMaxModuleBytes = 8388608;

// These members carry the inventory and its proof, so the inventory does not describe them.
// checkInventory uses this both ways: it excuses them in the archive and refuses them in the list.
bool unlisted(std::string_view name) {
  return name == kChecksums || name == kSignature || name == kPublisherKey;
}

// The span borrows the characters of s, so the string behind it must outlive the call that uses
// the span.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Errors of the wire protocol's checks keep their kind and rule.
base::Error convert(const base::Error& err) {
  if (const pluginruntime::Error* e = pluginruntime::AsError(err)) return fail(e->Kind, e->Rule);
  return fail("parse", "J1");
}

// The inventory's "publisherKeyID", read before its schema is decoded.
base::Result<std::string> signerKeyID(const Value& inv) {
  // Initialised once, even with parallel callers, and not destroyed at exit.
  static const base::regex::Regex& kKeyID =
      *new base::regex::Regex("^ed25519-sha256:[0-9a-f]{64}$");
  // An inventory that is no object, has no such member or holds a non-string there ends as a null
  // s, so these cases share one K7 failure.
  const pluginruntime::Object* o = inv.Obj();
  const Value* id = o ? o->Get("publisherKeyID") : nullptr;
  const std::string* s = id ? id->String() : nullptr;
  if (!s || !kKeyID.FullMatch(*s)) return fail("signature", "K7");
  return *s;
}

// Holds copies, so it depends on neither the archive nor the keyring once signerKey returns.
struct Signer {
  std::string key;
  TrustLevel trust;
};

// Picks the key for keyID in a fixed order: revocation, the package's own key file, the keyring,
// then the publisher options. A bad publisher.pub therefore fails even when the keyring could have
// supplied the key.
base::Result<Signer> signerKey(const zipArchive& zip, const VerifyOptions& opts,
                               const std::string& keyID) {
  // Comes first so that revocation outranks enrolment.
  if (opts.Revoked.contains(keyID)) return fail("revoked", "K7");
  std::optional<std::string> packageKey;
  if (const zipEntry* e = zip.find(kPublisherKey)) {
    // The limit is one byte above the key size: 33 bytes are read and fail the size test below, 34
    // already fail here as "too-large" and are turned into K7. Other read errors keep their own
    // kind.
    auto pub = zip.read(*e, 33, kPackageLimits.MaxRatio);
    if (!pub) {
      if (KindOf(pub.error()) == "too-large") return fail("signature", "K7");
      return pub.error();
    }
    // The ID must be recomputed from the bytes, because publisher.pub is not covered by the
    // inventory.
    if (pub->size() != 32 || PublisherKeyID(*pub) != keyID) return fail("signature", "K7");
    packageKey = std::move(*pub);
  }
  // A ring entry counts only if its bytes hash back to the ID it is filed under. Otherwise it is
  // treated as absent and the package key is considered instead.
  if (auto it = opts.Keyring.Keys.find(keyID); it != opts.Keyring.Keys.end() &&
                                               it->second.size() == 32 &&
                                               PublisherKeyID(it->second) == keyID) {
    return Signer{it->second, std::string(kTrustEnrolled)};
  }
  if (packageKey) {
    // Tested before AllowUnknown, so a known publisher gets "verified" even when unknown keys are
    // accepted.
    if (opts.Publishers.contains(keyID)) return Signer{*packageKey, std::string(kTrustVerified)};
    if (opts.AllowUnknown) return Signer{*packageKey, std::string(kTrustUnknown)};
  }
  return fail("unknown-key", "K7");
}

// Steps 13 to 16: order and coverage of the inventory.
base::Result<void> checkInventory(const zipArchive& zip, const inventory& inv) {
  for (size_t i = 1; i < inv.Files.size(); ++i) {
    // Strictly less, so a repeated path fails as well as a misplaced one. A list of one file has
    // no pair to compare.
    if (!(inv.Files[i - 1].Path < inv.Files[i].Path)) return fail("inventory", "K8");
  }
  // The views point into inv.Files, which stays unchanged while the set is in use.
  std::set<std::string_view> listed;
  for (const inventoryFile& f : inv.Files) {
    if (unlisted(f.Path)) return fail("inventory", "K9");
    listed.insert(f.Path);
  }
  for (const zipEntry& e : zip.entries()) {
    if (!unlisted(e.name) && !listed.contains(e.name)) return fail("inventory", "K9");
  }
  for (const inventoryFile& f : inv.Files) {
    // readFiles dereferences find() for each listed path without a test and relies on this loop
    // having passed.
    if (!zip.find(f.Path)) return fail("inventory", "K9");
  }
  return base::Ok();
}

// Step 17: every inventoried file, within the shrinking total budget. The
// map's order is the inventory's, which is strictly ascending byte order.
base::Result<void> readFiles(const zipArchive& zip, const inventory& inv,
                             const packageLimits& limits,
                             std::map<std::string, std::string>& members) {
  int64_t total = 0;
  for (const inventoryFile& f : inv.Files) {
    // With 60 MiB already read, 4 MiB remain, which is tighter than the 16 MiB member limit, so
    // the next file may inflate to 4 MiB at most.
    const int64_t budget = std::min(limits.MaxMemberBytes, limits.MaxTotalBytes - total);
    SONAVEL_ASSIGN_OR_RETURN(std::string data,
                             zip.read(*zip.find(f.Path), budget, limits.MaxRatio));
    if (static_cast<int64_t>(data.size()) != f.Size) return fail("inventory", "K10");
    if (base::crypto::Sha256Hex(data) != f.SHA256) return fail("hash-mismatch", "K10");
    // Must precede the move below, which leaves data without a dependable size.
    total += static_cast<int64_t>(data.size());
    members.emplace(f.Path, std::move(data));
  }
  for (std::string_view name : kRequired) {
    if (!members.contains(std::string(name))) return fail("inventory", "K11");
  }
  return base::Ok();
}

// Reduces both documents to what the shape check takes: names and providers in full, but just
// counts for endpoints, data and settings.
pluginruntime::PackageShape packageShape(const manifest& m, const descriptors& c) {
  pluginruntime::PackageShape s;
  s.Requires = m.Requires;
  s.Optional = m.Optional;
  s.Permissions = m.Permissions;
  s.Endpoints = static_cast<int>(m.Endpoints.size());
  for (const provider& p : c.Providers) s.Providers.push_back({p.ID, p.Role, p.Request, p.Result});
  s.Data = static_cast<int>(c.Data.size());
  s.Settings = static_cast<int>(c.Settings.size());
  return s;
}

}  // namespace

// Scans in order and returns a view into this object, valid while the package lives and its Files
// are unchanged.
std::optional<std::string_view> Verified::File(std::string_view name) const {
  for (const pluginpkg::File& f : Files) {
    if (f.Name == name) return std::string_view(f.Data);
  }
  return std::nullopt;
}

base::Result<Verified> Verify(std::string_view archive, const VerifyOptions& opts) {
  return verifyWith(archive, kPackageLimits, opts);
}

base::Result<Verified> verifyWith(std::string_view archive, const packageLimits& limits,
                                  const VerifyOptions& opts) {
  // Looks at the raw length before openArchive parses anything. Exactly the limit passes.
  if (static_cast<int64_t>(archive.size()) > limits.MaxArchiveBytes) {
    return fail("too-large", "K1");
  }
  SONAVEL_ASSIGN_OR_RETURN(zipArchive zip, openArchive(archive, limits));
  const zipEntry* checksums = zip.find(kChecksums);
  const zipEntry* signature = zip.find(kSignature);
  if (!checksums || !signature) return fail("signature", "K6");
  Verified out;
  // Capped at 256 KiB, since this is read before any signature has been checked.
  SONAVEL_ASSIGN_OR_RETURN(out.Checksums, zip.read(*checksums, 262144, limits.MaxRatio));
  // A 65-byte member fails this read as "too-large" and becomes K6; a 63-byte one is read and
  // fails the size test below.
  auto sig = zip.read(*signature, 64, limits.MaxRatio);
  if (!sig) {
    if (KindOf(sig.error()) == "too-large") return fail("signature", "K6");
    return sig.error();
  }
  if (sig->size() != 64) return fail("signature", "K6");
  out.Signature = std::move(*sig);

  // The inventory has to be parsed before its signature can be checked, because it names the
  // signer. Until then it serves only to find the key and to build the canonical bytes.
  SONAVEL_ASSIGN_OR_RETURN(Value inv, parseDoc(out.Checksums));
  SONAVEL_ASSIGN_OR_RETURN(out.PublisherKeyID, signerKeyID(inv));
  SONAVEL_ASSIGN_OR_RETURN(Signer signer, signerKey(zip, opts, out.PublisherKeyID));
  SONAVEL_ASSIGN_OR_RETURN(std::string canonical, canonicalTree(inv));
  std::string message;
  message.reserve(kSignaturePrefix.size() + 1 + canonical.size());
  message.append(kSignaturePrefix).append(1, '\n').append(canonical);
  if (!base::crypto::Ed25519Verify(bytesOf(signer.key), bytesOf(message), bytesOf(out.Signature))) {
    return fail("signature", "K7");
  }
  out.ContentDigest = digestOfCanonical(canonical);
  // Runs before decodeChecksums so that a newer inventory is reported as unsupported and not as a
  // schema error over fields this version does not know.
  if (unsupportedVersion(inv)) return fail("unsupported-schema", "K8");
  SONAVEL_ASSIGN_OR_RETURN(inventory files, decodeChecksums(inv));
  SONAVEL_RETURN_IF_ERROR(checkInventory(zip, files));

  std::map<std::string, std::string> members;
  SONAVEL_RETURN_IF_ERROR(readFiles(zip, files, limits, members));
  // The documents are parsed only after their bytes have matched the signed digests.
  SONAVEL_ASSIGN_OR_RETURN(documents docs, readDocuments(members));
  SONAVEL_RETURN_IF_ERROR(checkManifestRules(docs.Manifest, docs.Contributions, docs.StateSchema,
                                             out.PublisherKeyID, opts.PackageSource));
  SONAVEL_RETURN_IF_ERROR(checkDocumentation(docs.Manifest.Docs, members));
  if (auto r = pluginruntime::CheckPackageShape(packageShape(docs.Manifest, docs.Contributions));
      !r) {
    return convert(r.error());
  }
  SONAVEL_RETURN_IF_ERROR(checkCompatibility(docs.Manifest, opts.Runtime, opts.AppVersion));
  // at() finds the entry because readFiles insists on the required names. The reference is used up
  // before the data is moved out of members below.
  const std::string& module = members.at("module.wasm");
  if (module.size() > kMaxModuleBytes) return fail("too-large", "K15");
  if (auto r = pluginruntime::CheckModule(bytesOf(module)); !r) return convert(r.error());
  // Comes last, so "up-to-date" or "rollback" is reported only for a package that passed the other
  // checks.
  SONAVEL_RETURN_IF_ERROR(checkUpgrade(docs.Manifest, out.PublisherKeyID, out.ContentDigest,
                                       opts.Installed, opts.AllowDowngrade));

  out.PackageID = docs.Manifest.ID;
  out.Version = docs.Manifest.Version;
  out.PublisherKey = std::move(signer.key);
  out.PublisherName = docs.Manifest.Publisher;
  out.Trust = std::move(signer.trust);
  out.ArchiveSHA256 = base::crypto::Sha256Hex(archive);
  out.Permissions = docs.Manifest.Permissions;
  out.Files.reserve(members.size());
  // Leaves the strings in members moved from, so nothing may read them after this loop.
  for (auto& [name, data] : members) out.Files.push_back({name, std::move(data)});
  return out;
}

}  // namespace sonavel::pluginpkg
