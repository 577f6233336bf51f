// The member-by-member form of a manifest (checkManifestSchema) and its
// typed reading. Both read the compact text the strict parser wrote back.
#include <charconv>

#include "base/regex/regex.h"
#include "base/timeutil/timeutil.h"
#include "catalog/failure.h"
#include "catalog/jcs/jcs.h"
#include "catalog/manifest.h"
#include "catalog/manifest_internal.h"

namespace sonavel::catalog {
namespace {

using jcs::Kind;
using jcs::Value;

const Value* Find(const Value& obj, std::string_view name) {
  for (const jcs::Member& m : obj.members) {
    if (m.Key == name) return &m.Val;
  }
  return nullptr;
}

bool Matches(std::string_view pattern, std::string_view text) {
  return base::regex::Regex(pattern).FullMatch(text);
}

// The pattern limits the form to UTC with whole seconds; the parser then refuses dates that do not
// exist, so 2026-02-30T00:00:00Z matches the pattern and still fails.
bool IsTimeForm(std::string_view t) {
  static const base::regex::Regex& re =
      *new base::regex::Regex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$)");
  return re.FullMatch(t) && base::timeutil::ParseRFC3339(t).has_value();
}

// The slash after the host and optional port is required, and white space is refused. Text over
// 2048 bytes fails before the pattern runs.
bool IsSnapshotURL(std::string_view u) {
  static const base::regex::Regex& re =
      *new base::regex::Regex(R"(^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?/[^\s]*$)");
  return u.size() <= 2048 && re.FullMatch(u);
}

bool IsHex64(std::string_view s) {
  static const base::regex::Regex& re = *new base::regex::Regex(R"(^[0-9a-f]{64}$)");
  return re.FullMatch(s);
}

// Records the first failure; later ones are dropped unless forced.
struct Recorder {
  std::string msg;
  void Add(std::string m, bool replace = false) {
    if (msg.empty() || replace) msg = std::move(m);
  }
};

using StringRule = bool (*)(std::string_view);

// An absent member passes silently, because presence is the business of checkManifestSchema for
// the top level and of CheckMembers for nested objects. The rule sees the text only when the kind
// is string, so a number in place of text fails without being read.
void CheckString(Recorder& r, const Value& obj, std::string_view member, std::string_view dotted,
                 StringRule rule) {
  const Value* v = Find(obj, member);
  if (v == nullptr) return;
  if (v->kind != Kind::kString || !rule(v->text)) r.Add(std::string(dotted) + " has a bad value");
}

// Both bounds are included. For snapshot.size with 1..1073741824, a value of 0 is recorded as out
// of range, and 1.5 gets the same message because parseInt refuses it.
void CheckInt(Recorder& r, const Value& obj, std::string_view member, std::string_view dotted,
              int64_t lo, int64_t hi) {
  const Value* v = Find(obj, member);
  if (v == nullptr) return;
  if (v->kind != Kind::kNumber) {
    r.Add(std::string(dotted) + " is not a number");
    return;
  }
  std::optional<int64_t> n = parseInt(v->text);
  if (!n || *n < lo || *n > hi) {
    r.Add(fmt::format("{} is not an integer in {}..{}", dotted, lo, hi));
  }
}

// Presence of each member of a nested object; false when it is no object.
bool CheckMembers(Recorder& r, const Value* obj, std::string_view name,
                  std::initializer_list<std::string_view> members) {
  // An absent object records nothing, which is how recipes and analytics stay optional; snapshot,
  // counts and signature were already required by checkManifestSchema.
  if (obj == nullptr) return false;
  if (obj->kind != Kind::kObject) {
    r.Add(std::string(name) + " is not an object");
    return false;
  }
  for (std::string_view m : members) {
    // The result stays true after a missing member. The callers go on to their value checks, but
    // the Recorder keeps the message about the first gap.
    if (Find(*obj, m) == nullptr) r.Add(fmt::format("{} has no member {}", name, m));
  }
  return true;
}

void CheckSnapshot(Recorder& r, const Value* s) {
  if (!CheckMembers(r, s, "snapshot",
                    {"url", "schemaVersion", "compression", "compressedSize", "compressedSha256",
                     "size", "sha256"})) {
    return;
  }
  CheckString(r, *s, "url", "snapshot.url", IsSnapshotURL);
  CheckInt(r, *s, "schemaVersion", "snapshot.schemaVersion", 1, 1000);
  CheckString(r, *s, "compression", "snapshot.compression",
              [](std::string_view c) { return c == "zstd"; });
  CheckInt(r, *s, "compressedSize", "snapshot.compressedSize", 1, 268435456);
  CheckString(r, *s, "compressedSha256", "snapshot.compressedSha256", IsHex64);
  CheckInt(r, *s, "size", "snapshot.size", 1, 1073741824);
  CheckString(r, *s, "sha256", "snapshot.sha256", IsHex64);
}

void CheckAnalytics(Recorder& r, const Value* a) {
  if (!CheckMembers(r, a, "analytics", {"enabled"})) return;
  // Unlike snapshot, counts and recipes, this object is closed: an unknown member is a failure, so
  // a member added to it later would be refused by this code.
  for (const jcs::Member& m : a->members) {
    if (m.Key != "enabled") r.Add("analytics has unknown member " + m.Key);
  }
  if (const Value* e = Find(*a, "enabled"); e != nullptr && e->kind != Kind::kBool) {
    r.Add("analytics.enabled is not a boolean");
  }
}

void CheckSignature(Recorder& r, const Value* s) {
  if (!CheckMembers(r, s, "signature", {"alg", "keyID", "sig"})) return;
  for (const jcs::Member& m : s->members) {
    if (m.Key != "alg" && m.Key != "keyID" && m.Key != "sig") {
      // Replaces whatever was recorded before, even about another object: with a bad revision and
      // an extra signature member x, the report names x. With several extras the last one is
      // reported.
      r.Add("signature has unknown member " + m.Key, /*replace=*/true);
    }
  }
  CheckString(r, *s, "alg", "signature.alg", [](std::string_view a) { return a == "ed25519"; });
  CheckString(r, *s, "keyID", "signature.keyID", isKeyID);
  CheckString(r, *s, "sig", "signature.sig",
              [](std::string_view sig) { return Matches(R"(^[A-Za-z0-9+/]{86}==$)", sig); });
}

}  // namespace

// The whole text must be consumed, so 12x, 1.5 and 1e3 give nullopt, as do empty text and numbers
// beyond int64.
std::optional<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a minus sign but no plus sign, so the plus is removed first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return v;
}

// Letters are lower case and the length is 3 to 32: cat-2 passes, Cat fails on its capital and ab
// on its length.
bool isKeyID(std::string_view id) {
  static const base::regex::Regex& re = *new base::regex::Regex(R"(^[a-z0-9][a-z0-9.-]{2,31}$)");
  return re.FullMatch(id);
}

// Reports in three tiers: a missing top-level member at once, then a schemaVersion other than 1,
// and last the message the Recorder kept. A manifest with a bad revision and version 2 thus
// reports the version. It parses the text itself, so it can be called without CheckManifest, as
// the fuzzer does.
base::Result<void> checkManifestSchema(std::string_view text) {
  auto doc = jcs::Parse(text);
  if (!doc || doc->Object() == nullptr) {
    return fail("schema", "manifest is not an object: {}",
                doc ? std::string("top-level value is not an object") : doc.error().Text());
  }
  const Value& root = doc->Root();
  // The later steps rely on this loop: version is dereferenced below without a null check.
  for (std::string_view m : {"schemaVersion", "revision", "createdAt", "expiresAt",
                             "minimumClientVersion", "snapshot", "counts", "signature"}) {
    if (Find(root, m) == nullptr) return fail("schema", "missing member {}", m);
  }
  Recorder r;
  CheckString(r, root, "revision", "revision", IsRevision);
  CheckString(r, root, "createdAt", "createdAt", IsTimeForm);
  CheckString(r, root, "expiresAt", "expiresAt", IsTimeForm);
  // Three numbers without leading zeros: 1.2.0 passes, 1.4 and 1.02.0 fail.
  CheckString(r, root, "minimumClientVersion", "minimumClientVersion", [](std::string_view v) {
    return Matches(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)", v);
  });
  CheckSnapshot(r, Find(root, "snapshot"));
  const Value* counts = Find(root, "counts");
  if (CheckMembers(r, counts, "counts", {"networks", "stations"})) {
    CheckInt(r, *counts, "networks", "counts.networks", 0, 10000000);
    CheckInt(r, *counts, "stations", "counts.stations", 0, 10000000);
  }
  const Value* recipes = Find(root, "recipes");
  if (CheckMembers(r, recipes, "recipes", {"revision", "url", "sha256"})) {
    CheckString(r, *recipes, "revision", "recipes.revision", IsRevision);
    CheckString(r, *recipes, "url", "recipes.url", IsSnapshotURL);
    CheckString(r, *recipes, "sha256", "recipes.sha256", IsHex64);
  }
  CheckAnalytics(r, Find(root, "analytics"));
  CheckSignature(r, Find(root, "signature"));
  const Value* version = Find(root, "schemaVersion");
  if (version->kind != Kind::kNumber || version->text != "1") {
    return fail("schema", "schemaVersion is not 1");
  }
  if (!r.msg.empty()) return fail("schema", "{}", r.msg);
  return base::Ok();
}

// Needs text that passed checkManifestSchema, since str takes the text of a member without looking
// at its kind. Members it does not read, such as recipes, are checked there and then dropped.
base::Result<Manifest> readManifest(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(jcs::Doc doc, jcs::Parse(text));
  const Value& root = doc.Root();
  auto str = [](const Value* v) { return v != nullptr ? v->text : std::string(); };
  auto num = [](const Value* v, std::string_view name) -> base::Result<int64_t> {
    // An absent number reads as zero; only a present one that is no int64 is an error.
    if (v == nullptr) return int64_t{0};
    std::optional<int64_t> n = v->kind == Kind::kNumber ? parseInt(v->text) : std::nullopt;
    if (!n) return base::Error::New(fmt::format("json: cannot read {} as an integer", name));
    return *n;
  };
  Manifest m;
  SONAVEL_ASSIGN_OR_RETURN(m.SchemaVersion, num(Find(root, "schemaVersion"), "schemaVersion"));
  m.Revision = str(Find(root, "revision"));
  m.CreatedAt = str(Find(root, "createdAt"));
  m.ExpiresAt = str(Find(root, "expiresAt"));
  m.MinimumClientVersion = str(Find(root, "minimumClientVersion"));
  const Value* s = Find(root, "snapshot");
  if (s == nullptr || s->kind != Kind::kObject)
    return base::Error::New("json: snapshot is not an object");
  m.Snapshot.URL = str(Find(*s, "url"));
  SONAVEL_ASSIGN_OR_RETURN(m.Snapshot.SchemaVersion,
                           num(Find(*s, "schemaVersion"), "snapshot.schemaVersion"));
  SONAVEL_ASSIGN_OR_RETURN(m.Snapshot.CompressedSize,
                           num(Find(*s, "compressedSize"), "snapshot.compressedSize"));
  m.Snapshot.CompressedSHA256 = str(Find(*s, "compressedSha256"));
  SONAVEL_ASSIGN_OR_RETURN(m.Snapshot.Size, num(Find(*s, "size"), "snapshot.size"));
  m.Snapshot.SHA256 = str(Find(*s, "sha256"));
  if (const Value* c = Find(root, "counts"); c != nullptr && c->kind == Kind::kObject) {
    SONAVEL_ASSIGN_OR_RETURN(m.Counts.Networks, num(Find(*c, "networks"), "counts.networks"));
    SONAVEL_ASSIGN_OR_RETURN(m.Counts.Stations, num(Find(*c, "stations"), "counts.stations"));
  }
  // Without the object the field stays empty, which AnalyticsOverride reports as no-override; that
  // differs from enabled, which needs the object.
  if (const Value* a = Find(root, "analytics"); a != nullptr && a->kind == Kind::kObject) {
    const Value* e = Find(*a, "enabled");
    m.Analytics = ManifestAnalytics{e == nullptr || e->boolean};
  }
  return m;
}

}  // namespace sonavel::catalog
