/*
 * Decides whether a catalog manifest from the service may be installed. CheckManifest caps the
 * size, parses strictly and has verifyDoc prove the signature against a Keyring; only then does
 * CheckContent judge schema, client version, validity and revision order over the parser's compact
 * text. The first failing step ends the check, so a refusal about the content is given just for a
 * correctly signed document. AnalyticsOverride then turns the outcome into a word about analytics.
 * ReleaseKeyring builds its shared keyring on first use.
 */
#include "catalog/manifest.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/regex/regex.h"
#include "base/timeutil/timeutil.h"
#include "catalog/failure.h"
#include "catalog/jcs/jcs.h"
#include "catalog/manifest_internal.h"

namespace sonavel::catalog {
namespace {

// The public half of the service's catalog signing key "cat-2026-1".
constexpr std::string_view kReleaseKeyID = "cat-2026-1";
constexpr std::string_view kReleaseKey = "5BTVnqus4Qyjfz38kEzVLNGZlA7wdYSvj1HaBpFEcf4=";

constexpr auto kMaxValidity = std::chrono::hours(24 * 31);

// Counts the members and checks their kinds but not their names. A signature with alg, keyID and x
// passes here; MemberText then reads sig as empty and the base64 form check in verifyDoc refuses
// it.
base::Result<void> CheckSignatureMember(const jcs::Value& sig) {
  if (sig.kind != jcs::Kind::kObject || sig.members.size() != 3) {
    return fail("signature", "signature member must be an object with alg, keyID, and sig");
  }
  for (const jcs::Member& m : sig.members) {
    if (m.Val.kind != jcs::Kind::kString)
      return fail("signature", "signature.{} is not a string", m.Key);
  }
  return base::Ok();
}

std::string MemberText(const jcs::Value& obj, std::string_view name) {
  for (const jcs::Member& m : obj.members) {
    if (m.Key == name) return m.Val.text;
  }
  return "";
}

// Steps 5 to 14 of CheckManifest, over the compact text.
ManifestCheck CheckContent(const std::string& compact, std::string_view clientVersion,
                           const std::optional<ActivePointer>& active, base::WallTime now) {
  // A failed parse is not reported here; checkManifestSchema parses the same text and gives the
  // error.
  auto doc = jcs::Parse(compact);
  if (doc && doc->Object() != nullptr) {
    for (const jcs::Member& m : *doc->Object()) {
      // A schemaVersion of 2 must be caught before checkManifestSchema, which would call it a
      // plain schema failure. A version written as text, or too big for int64, is left for that
      // check to refuse.
      if (m.Key != "schemaVersion" || m.Val.kind != jcs::Kind::kNumber) continue;
      if (auto v = parseInt(m.Val.text); v && *v != 1) {
        return {std::nullopt, fail("unsupported-schema", "manifest schemaVersion {}", *v)};
      }
    }
  }
  if (auto r = checkManifestSchema(compact); !r) return {std::nullopt, r.error()};
  auto read = readManifest(compact);
  if (!read) return {std::nullopt, fail("parse", "{}", read.error().Text())};
  Manifest& m = *read;
  // The form check lets 1 to 1000 through, so a snapshot version of 2 gets here and is reported as
  // unsupported rather than malformed.
  if (m.Snapshot.SchemaVersion != 1) {
    return {std::nullopt,
            fail("unsupported-schema", "snapshot schemaVersion {}", m.Snapshot.SchemaVersion)};
  }
  auto cmp = compareVersions(clientVersion, m.MinimumClientVersion);
  if (!cmp) return {std::nullopt, cmp.error()};
  if (*cmp < 0) {
    return {std::nullopt,
            fail("client-too-old", "client {}, minimum {}", clientVersion, m.MinimumClientVersion)};
  }
  auto created = base::timeutil::ParseRFC3339(m.CreatedAt);
  auto expires = base::timeutil::ParseRFC3339(m.ExpiresAt);
  if (!created || !expires) return {std::nullopt, fail("schema", "bad createdAt or expiresAt")};
  if (*expires <= *created || *expires - *created > kMaxValidity) {
    return {std::nullopt,
            failRule("semantic", "M1", "expiresAt {} is not within 31 days after createdAt {}",
                     m.ExpiresAt, m.CreatedAt)};
  }
  // The moment of expiry itself still counts as valid. Expiry is judged before the revisions, so
  // an expired manifest for the installed revision reports expired, not up-to-date.
  if (now > *expires) return {std::nullopt, fail("expired", "manifest expired at {}", m.ExpiresAt)};
  if (!active) return {std::move(m), {}};
  auto order = CompareRevisions(m.Revision, active->Revision);
  if (!order) return {std::nullopt, order.error()};
  if (*order == 0) {
    // Copied because the braces below are evaluated left to right: m is already moved from when
    // fail reads the text.
    std::string rev = m.Revision;
    return {std::move(m), fail("up-to-date", "revision {} is installed", rev)};
  }
  if (*order < 0) {
    return {std::nullopt, fail("rollback", "revision {} is older than installed {}", m.Revision,
                               active->Revision)};
  }
  return {std::move(m), {}};
}

}  // namespace

base::Result<void> Keyring::Add(std::string_view purpose, std::string_view keyID,
                                std::span<const uint8_t> publicKey) {
  if (!isKeyID(keyID)) return base::Error::New("catalog: malformed key ID " + std::string(keyID));
  if (!allowTest_ && keyID.starts_with("test-")) {
    return base::Error::New("catalog: a release keyring refuses test key " + std::string(keyID));
  }
  // The copy below writes into a fixed array of 32 bytes, so a longer key would run past its end.
  if (publicKey.size() != 32) return base::Error::New("catalog: public key is not 32 bytes");
  PublicKey k;
  std::copy(publicKey.begin(), publicKey.end(), k.begin());
  keys_[std::string(purpose)][std::string(keyID)] = k;
  return base::Ok();
}

// The pointer refers into keys_, so it is valid only as long as this keyring; a later Add for the
// same purpose and ID overwrites the bytes it points to.
const Keyring::PublicKey* Keyring::lookup(std::string_view purpose, std::string_view keyID) const {
  auto p = keys_.find(purpose);
  if (p == keys_.end()) return nullptr;
  auto k = p->second.find(keyID);
  return k == p->second.end() ? nullptr : &k->second;
}

const Keyring& ReleaseKeyring() {
  static const Keyring keys = [] {
    Keyring k(false);
    auto bytes = base::Base64Decode(kReleaseKey, base::kBase64Std.Strict());
    base::Result<void> added =
        bytes ? k.Add(kManifestPurpose, kReleaseKeyID, *bytes) : base::Result<void>(bytes.error());
    if (!added) {
      std::fprintf(stderr, "catalog: release key: %s\n", added.error().Text().c_str());
      std::abort();
    }
    return k;
  }();
  return keys;
}

base::Result<void> verifyDoc(const jcs::Doc& doc, std::string_view purpose, const Keyring& keys) {
  const std::vector<jcs::Member>* top = doc.Object();
  if (top == nullptr) return fail("parse", "top-level value is not an object");
  const jcs::Value* sig = nullptr;
  for (const jcs::Member& m : *top) {
    if (m.Key == "signature") sig = &m.Val;
  }
  if (sig == nullptr) return fail("signature", "no signature member");
  SONAVEL_RETURN_IF_ERROR(CheckSignatureMember(*sig));
  std::string alg = MemberText(*sig, "alg"), keyID = MemberText(*sig, "keyID");
  std::string sigText = MemberText(*sig, "sig");
  if (alg != "ed25519") return fail("signature", "algorithm {} is not ed25519", base::Q(alg));
  if (!isKeyID(keyID)) return fail("signature", "malformed key ID");
  static const base::regex::Regex& kSigForm = *new base::regex::Regex(R"(^[A-Za-z0-9+/]{86}==$)");
  auto raw = kSigForm.FullMatch(sigText)
                 ? base::Base64Decode(sigText, base::kBase64Std.Strict())
                 : base::Result<std::vector<uint8_t>>(base::Error::New("bad form"));
  if (!raw || raw->size() != 64) return fail("signature", "signature is not 64 bytes of base64");
  const Keyring::PublicKey* key = keys.lookup(purpose, keyID);
  if (key == nullptr) {
    return fail("unknown-key", "key {} is not trusted for {}", base::Q(keyID), purpose);
  }
  // The signature cannot cover itself, so it is left out. A number such as 1.5 passes the parser
  // and fails here, with the kind taken from the error: non-integer.
  auto canonical = doc.CanonicalWithout("signature");
  if (!canonical) return fail(jcs::KindOf(canonical.error()), "{}", canonical.error().Text());
  // With the purpose in the message, a signature made for one purpose does not verify for another.
  std::string message = std::string(purpose) + "\n" + *canonical;
  if (!base::crypto::Ed25519Verify(*key, base::AsBytes(message), *raw)) {
    return fail("signature", "signature does not verify");
  }
  return base::Ok();
}

ManifestCheck CheckManifest(std::string_view bytes, std::string_view clientVersion,
                            const std::optional<ActivePointer>& active, base::WallTime now,
                            const Keyring& keys) {
  // Comes before parsing, so an oversized input costs no more than this comparison; exactly 65536
  // bytes is accepted.
  if (bytes.size() > kMaxManifestBytes) {
    return {std::nullopt,
            fail("too-large", "manifest has {} bytes, cap {}", bytes.size(), kMaxManifestBytes)};
  }
  auto doc = jcs::Parse(bytes);
  if (!doc) return {std::nullopt, fail("parse", "{}", doc.error().Text())};
  if (auto v = verifyDoc(*doc, kManifestPurpose, keys); !v) return {std::nullopt, v.error()};
  if (now == base::WallTime{}) now = base::SystemClock().Now();
  return CheckContent(doc->JSON(), clientVersion, active, now);
}

std::string_view AnalyticsOverride(const Manifest* m, const base::Error& checkErr) {
  if (m == nullptr) return "ignored";
  // An up-to-date result carries a manifest, and its analytics word still counts even though no
  // catalog is to be installed.
  if (checkErr && KindOf(checkErr) != "up-to-date") return "ignored";
  if (!m->Analytics) return "no-override";
  return m->Analytics->Enabled ? "enabled" : "disabled";
}

}  // namespace sonavel::catalog
