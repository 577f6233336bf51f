// The strict decoder and the four package documents.
#include "pluginpkg/documents.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/regex/regex.h"
#include "base/utf8.h"
#include "pluginpkg/decoder.h"

namespace sonavel::pluginpkg {

namespace {

using base::regex::Regex;
using pluginruntime::Array;
using pluginruntime::Object;

// The shared empty object stands in for a value that is not an object, so a decoder can go on
// looking up keys after a fault: each Get on it finds nothing and no caller needs a null check.
const Object& emptyObject() {
  static const Object kEmpty;
  return kEmpty;
}

const Array& emptyArray() {
  static const Array kEmpty;
  return kEmpty;
}

bool inList(std::string_view s, Allowed list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The patterns of the package documents, compiled once.
struct Patterns {
  // A key ID is the 15-character prefix and 64 lower-case hex digits, 79 characters in all;
  // upper-case hex is refused.
  Regex keyID{"^ed25519-sha256:[0-9a-f]{64}$"};
  Regex hexDigest{"^[0-9a-f]{64}$"};
  // Printable ASCII without the space, from 0x21 to 0x7e.
  Regex inventoryPath{"^[!-~]+$"};
  // At least one dot is needed: "a.b" passes and "a" does not. The shortest match is thus three
  // characters, which is the minimum length decodeManifest passes.
  Regex packageID{R"(^[A-Za-z][A-Za-z0-9-]*(\.[A-Za-z][A-Za-z0-9-]*)+$)"};
  // Three parts, each 0 to 999999 without leading zeros: "1.20.0" passes, while "1.02.0" and "1.2"
  // fail.
  Regex version{R"(^(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})$)"};
  Regex simpleID{"^[A-Za-z][A-Za-z0-9-]*$"};
  // Unlike packageID, a single name without a dot also matches.
  Regex dotted{R"(^[A-Za-z][A-Za-z0-9-]*(\.[A-Za-z][A-Za-z0-9-]*)*$)"};
  Regex abi{R"(^sonavel\.actor/[1-9][0-9]{0,2}$)"};
  Regex wasi{R"(^sonavel\.guest-wasip1/[1-9][0-9]{0,2}$)"};
  // Only https and a lower-case host of two or more labels match, with no port, path or trailing
  // slash. The last label must begin with a letter, which also rules out a host written as dotted
  // numbers.
  Regex endpointOrigin{
      R"(^https://([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$)"};
  // Same host rule as endpointOrigin, plus one optional leading "*." wildcard. Two real labels
  // must still follow it: the host "*.a.b" passes and "*.b" does not.
  Regex mediaOrigin{
      R"(^https://(\*\.)?([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$)"};
  // One to eight segments, each a literal or a whole-segment placeholder: "/v1/{id}" passes. A
  // bare "/", a trailing slash, an empty segment and ".." fail, since a literal must begin with a
  // letter or digit.
  Regex endpointPath{R"(^(/([A-Za-z0-9][A-Za-z0-9._~-]{0,63}|\{[a-z][A-Za-z0-9_]{0,31}\})){1,8}$)"};
  Regex queryKey{"^[a-z][A-Za-z0-9_]{0,31}$"};
  Regex stateKey{"^[a-z][A-Za-z0-9_.-]{0,63}$"};
  Regex publisherName{
      R"(^[^\x{0}-\x{1f}\x{7f}-\x{9f}\x{200b}-\x{200f}\x{2028}-\x{202e}\x{2066}-\x{2069}\x{feff}]+$)"};
  Regex windowLabel{
      R"(^[^\x{0}-\x{1f}\x{7f}-\x{9f}\x{61c}\x{200b}-\x{200f}\x{2028}\x{2029}\x{202a}-\x{202e}\x{2066}-\x{2069}\x{feff}]+$)"};
  // Matched against the number's source text, so "1.0", "1e3" and "007" are refused even where
  // their value would be a whole number.
  Regex integerLiteral{"^-?(0|[1-9][0-9]*)$"};
};

// The patterns are built on the first call, which the language makes thread-safe, and are never
// destroyed, so code running during program exit can still use them.
const Patterns& P() {
  static const Patterns& kPatterns = *new Patterns();
  return kPatterns;
}

constexpr std::string_view kQueryTypes[] = {"string", "integer", "country", "language"};
constexpr std::string_view kResponses[] = {"json", "text"};
constexpr std::string_view kMediaKinds[] = {"mp4", "hls"};
constexpr std::string_view kRequests[] = {"discovery.request/1", "artwork.request/1",
                                          "title.request/1", "visual.frame/1"};
constexpr std::string_view kResults[] = {"discovery.result/1", "artwork.result/1", "title.result/1",
                                         "visual.draw/1"};
constexpr std::string_view kDataTypes[] = {
    "discovery.state/1", "list.rows/1", "widgets/1", "video.player/1", "string",
    "integer",           "boolean"};
constexpr std::string_view kSettingTypes[] = {"string", "integer", "boolean", "country",
                                              "language"};
constexpr std::string_view kStateTypes[] = {"string", "integer", "boolean", "json"};
// Passed as the upper length where a string has no limit; no count can exceed it.
constexpr size_t kNoMax = SIZE_MAX;

// The manifest's "contributions".
void contributions(dec& d, const Value& v, manifest& m) {
  const Object& o = d.object(v, {"providers", "data", "settings"}, {"window"});
  for (const Value& item : d.array(o, "providers", 8)) {
    const Object& p = d.object(item, {"id", "role", "version"});
    // Request and Result stay empty here because the manifest does not carry them;
    // decodeContributions fills them for its own providers. The version below is checked but not
    // kept.
    provider pr;
    pr.ID = d.str(p, "id", &P().simpleID, 1, 128);
    if (const Value* role = p.Get("role")) pr.Role = d.enumVal(*role, kProviderRoles);
    d.integer(p, "version", 1, 999);
    m.Providers.push_back(std::move(pr));
  }
  m.Data = d.strings(o, "data", 64, true, &P().simpleID);
  m.Settings = d.strings(o, "settings", 64, true, &P().simpleID);
  if (const Value* w = o.Get("window")) {
    const Object& wo = d.object(*w, {"label"});
    m.Window = windowDecl{d.str(wo, "label", &P().windowLabel, 1, 40)};
  }
}

// Keeps just the id and the path of each endpoint; origin, method, query and response are checked
// and dropped. Both lists get one entry per endpoint, even a faulty one, so the same index means
// the same endpoint in each.
void endpoints(dec& d, const Object& o, manifest& m) {
  for (const Value& item : d.array(o, "endpoints", 8)) {
    const Object& e = d.object(item, {"id", "origin", "path", "method", "query", "response"});
    m.Endpoints.push_back(d.str(e, "id", &P().simpleID, 1, 128));
    d.str(e, "origin", &P().endpointOrigin, 1, 253);
    m.EndpointPaths.push_back(d.str(e, "path", &P().endpointPath, 1, 512));
    d.constant(e, "method", "GET");
    for (const Value& q : d.array(e, "query", 8)) {
      const Object& qo = d.object(q, {"key", "type"});
      d.str(qo, "key", &P().queryKey, 1, 32);
      if (const Value* t = qo.Get("type")) d.enumVal(*t, kQueryTypes);
    }
    if (const Value* r = e.Get("response")) d.enumVal(*r, kResponses);
  }
}

void media(dec& d, const Object& o, manifest& m) {
  // An absent "media" is valid but a present empty list is not. The two must be told apart here,
  // because array() returns an empty list for both.
  if (!o.Get("media")) return;
  const Array& list = d.array(o, "media", 16);
  if (list.empty()) d.raise();
  for (const Value& item : list) {
    const Object& mo = d.object(item, {"origin", "kinds"});
    m.Media.push_back(d.str(mo, "origin", &P().mediaOrigin, 1, 253));
    // The allowed list replaces the pattern, hence the nullptr. Entries must be distinct, so the
    // limit of 2 admits each kind once; an empty list is a fault.
    if (mo.Get("kinds") && d.strings(mo, "kinds", 2, true, nullptr, kMediaKinds).empty()) {
      d.raise();
    }
  }
}

}  // namespace

// ---- dec ----

const Object& dec::object(const Value& v, Keys required, Keys optional) {
  const Object* o = v.Obj();
  if (!o) {
    failed = true;
    return emptyObject();
  }
  for (const pluginruntime::Member& m : o->Members) {
    if (std::find(required.begin(), required.end(), m.Key) == required.end() &&
        std::find(optional.begin(), optional.end(), m.Key) == optional.end()) {
      failed = true;
    }
  }
  for (std::string_view k : required) {
    if (!o->Get(k)) failed = true;
  }
  return *o;
}

// An absent key gives an empty string without a fault, which is what lets optional members such as
// "description" go through the same call as required ones.
std::string dec::str(const Object& o, std::string_view key, const Regex* pattern, size_t min,
                     size_t max) {
  const Value* v = o.Get(key);
  return v ? strVal(*v, pattern, min, max) : std::string();
}

std::string dec::strVal(const Value& v, const Regex* pattern, size_t min, size_t max) {
  const std::string* s = v.String();
  if (!s) {
    failed = true;
    return {};
  }
  // Length is counted in code points, not bytes: a window label of 40 two-byte letters takes 80
  // bytes and still meets the limit of 40.
  const size_t n = base::utf8::RuneCount(*s);
  if (n < min || n > max || (pattern && !pattern->FullMatch(*s))) {
    failed = true;
    return {};
  }
  return *s;
}

// Returns 0 after a fault even when 0 lies outside lo to hi, so the result means something only
// while failed is unset.
int64_t dec::intVal(const Value& v, int64_t lo, int64_t hi) {
  const pluginruntime::Number* n = v.Num();
  int64_t out = 0;
  if (!n || !P().integerLiteral.FullMatch(n->Text)) {
    failed = true;
    return 0;
  }
  const char* end = n->Text.data() + n->Text.size();
  auto [ptr, ec] = std::from_chars(n->Text.data(), end, out);
  // The pattern puts no limit on the number of digits, so a literal of 30 digits gets this far;
  // from_chars then reports it as out of range instead of wrapping.
  if (ec != std::errc() || ptr != end || out < lo || out > hi) {
    failed = true;
    return 0;
  }
  return out;
}

// nullopt means the key is absent; a value that is present but wrong gives 0 and sets failed.
std::optional<int64_t> dec::integer(const Object& o, std::string_view key, int64_t lo, int64_t hi) {
  const Value* v = o.Get(key);
  if (!v) return std::nullopt;
  return intVal(*v, lo, hi);
}

// With a non-empty allowed list the pattern is ignored and each item must equal a listed value;
// otherwise each item must be 1 to 128 code points long and match the pattern, if there is one.
std::vector<std::string> dec::strings(const Object& o, std::string_view key, size_t max,
                                      bool distinct, const Regex* pattern, Allowed allowed) {
  const Value* v = o.Get(key);
  if (!v) return {};
  const Array* a = v->List();
  if (!a || a->size() > max) {
    failed = true;
    return {};
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const Value& item : *a) {
    std::string s = allowed.empty() ? strVal(item, pattern, 1, 128) : enumVal(item, allowed);
    // A repeated entry is still appended, but it fails the document: for ["a","a"] the second
    // insert returns false and sets failed.
    if (distinct && !seen.insert(s).second) failed = true;
    out.push_back(std::move(s));
  }
  return out;
}

// The empty list returned for an absent key or a fault lets callers loop over the result directly.
// Where emptiness itself is wrong, the caller has to test for it, as decodeChecksums does for
// "files".
const Array& dec::array(const Object& o, std::string_view key, size_t max) {
  const Value* v = o.Get(key);
  if (!v) return emptyArray();
  const Array* a = v->List();
  if (!a || a->size() > max) {
    failed = true;
    return emptyArray();
  }
  return *a;
}

void dec::constant(const Object& o, std::string_view key, std::string_view text) {
  const Value* v = o.Get(key);
  if (!v) return;
  const std::string* s = v->String();
  if (!s || *s != text) failed = true;
}

std::string dec::enumVal(const Value& v, Allowed list) {
  const std::string* s = v.String();
  if (!s || !inList(*s, list)) {
    failed = true;
    return {};
  }
  return *s;
}

void dec::version(const Object& o) {
  const Value* v = o.Get("schemaVersion");
  if (!v) {
    failed = true;
    return;
  }
  intVal(*v, 1, 1);
}

std::map<std::string, int> dec::serviceSet(const Object& o, std::string_view key) {
  std::map<std::string, int> out;
  const Value* v = o.Get(key);
  if (!v) return out;
  const Object* s = v->Obj();
  // The limit equals the number of entries in kServices, so it has to grow along with that list.
  if (!s || s->Members.size() > 10) {
    failed = true;
    return out;
  }
  for (const pluginruntime::Member& m : s->Members) {
    if (!inList(m.Key, kServices)) failed = true;
    // The cast cannot lose anything, since intVal returns either 0 or a value from 1 to 999.
    out[m.Key] = static_cast<int>(intVal(m.Val, 1, 999));
  }
  return out;
}

// ---- the documents ----

bool unsupportedVersion(const Value& v) {
  const Object* o = v.Obj();
  if (!o) return false;
  const Value* sv = o->Get("schemaVersion");
  const pluginruntime::Number* n = sv ? sv->Num() : nullptr;
  if (!n || !P().integerLiteral.FullMatch(n->Text)) return false;
  // Compares text instead of converting it, so a version too large for int64_t still counts as
  // newer. The pattern guarantees at least one character, so Text[0] exists.
  return n->Text[0] != '-' && n->Text != "0" && n->Text != "1";
}

base::Result<inventory> decodeChecksums(const Value& v) {
  dec d;
  inventory inv;
  const Object& o = d.object(v, {"schemaVersion", "publisherKeyID", "files"});
  d.version(o);
  inv.PublisherKeyID = d.str(o, "publisherKeyID", &P().keyID, 1, 128);
  const Array& files = d.array(o, "files", 254);
  // Also reached when "files" is missing or not a list, where the document has already failed and
  // a second fault changes nothing.
  if (files.empty()) d.raise();
  for (const Value& item : files) {
    const Object& f = d.object(item, {"path", "size", "sha256"});
    inventoryFile file;
    file.Path = d.str(f, "path", &P().inventoryPath, 1, 160);
    // Sizes run from 0 to 16777216 bytes (16 MiB), so an empty file is allowed. The fallback 0 is
    // used only when "size" is absent, which object() has already marked as a fault.
    file.Size = d.integer(f, "size", 0, 16777216).value_or(0);
    file.SHA256 = d.str(f, "sha256", &P().hexDigest, 64, 64);
    inv.Files.push_back(std::move(file));
  }
  if (d.failed) return fail("schema", "K8");
  return inv;
}

base::Result<manifest> decodeManifest(const Value& v) {
  dec d;
  manifest m;
  const Object& o = d.object(v,
                             {"schemaVersion", "id", "version", "publisherKeyID", "minAppVersion",
                              "name", "license", "runtime", "services", "permissions",
                              "stateSchema", "documents", "contributions", "uses", "endpoints"},
                             {"description", "publisher", "documentation", "media"});
  d.version(o);
  m.ID = d.str(o, "id", &P().packageID, 3, 128);
  m.Version = d.str(o, "version", &P().version, 1, 32);
  m.PublisherKeyID = d.str(o, "publisherKeyID", &P().keyID, 1, 128);
  m.MinAppVersion = d.str(o, "minAppVersion", &P().version, 1, 32);
  // The results of this call and of those for description, license and "uses" are discarded: these
  // members are validated but not handed on in the manifest.
  d.str(o, "name", nullptr, 1, 200);
  d.str(o, "description", nullptr, 0, 2000);
  m.Publisher = d.str(o, "publisher", &P().publisherName, 1, 60);
  d.str(o, "license", nullptr, 1, 128);
  if (const Value* doc = o.Get("documentation")) m.Docs = decodeDocDecl(d, *doc);
  if (const Value* rt = o.Get("runtime")) {
    const Object& r = d.object(*rt, {"kind", "abi", "wasiProfile", "module"});
    d.constant(r, "kind", "wasm-reactor");
    m.ABI = d.str(r, "abi", &P().abi, 1, 64);
    m.WASIProfile = d.str(r, "wasiProfile", &P().wasi, 1, 64);
    d.constant(r, "module", "module.wasm");
  }
  if (const Value* sv = o.Get("services")) {
    const Object& s = d.object(*sv, {"requires", "optional"});
    m.Requires = d.serviceSet(s, "requires");
    m.Optional = d.serviceSet(s, "optional");
  }
  m.Permissions = d.strings(o, "permissions", 8, true, nullptr, kPackagePermissions);
  // In a manifest that is returned, this is at least 1; 0 occurs only along with a fault.
  m.StateSchema = d.integer(o, "stateSchema", 1, 1000000).value_or(0);
  if (const Value* docs = o.Get("documents")) {
    const Object& dd = d.object(*docs, {"contributions", "state"});
    // These two paths are fixed, and readDocuments looks the contracts up under the same literals.
    // Changing one here means changing it there too.
    d.constant(dd, "contributions", "contracts/contributions.json");
    d.constant(dd, "state", "contracts/state.json");
  }
  if (const Value* c = o.Get("contributions")) contributions(d, *c, m);
  if (const Value* u = o.Get("uses")) {
    const Object& uo = d.object(*u, {"commands", "data"});
    d.strings(uo, "commands", 64, true, &P().dotted);
    d.strings(uo, "data", 64, true, &P().dotted);
  }
  endpoints(d, o, m);
  media(d, o, m);
  // Must stay after the last decoding step. Until this test, m may hold empty strings and zeros
  // left by faulty fields, and nothing else marks them as such.
  if (d.failed) return fail("schema", "K13");
  return m;
}

base::Result<descriptors> decodeContributions(const Value& v) {
  dec d;
  descriptors c;
  const Object& o = d.object(v, {"schemaVersion", "providers", "data", "settings"});
  d.version(o);
  for (const Value& item : d.array(o, "providers", 8)) {
    const Object& p = d.object(item, {"id", "role", "request", "result"});
    provider pr;
    pr.ID = d.str(p, "id", &P().simpleID, 1, 128);
    if (const Value* r = p.Get("role")) pr.Role = d.enumVal(*r, kProviderRoles);
    if (const Value* r = p.Get("request")) pr.Request = d.enumVal(*r, kRequests);
    if (const Value* r = p.Get("result")) pr.Result = d.enumVal(*r, kResults);
    c.Providers.push_back(std::move(pr));
  }
  for (const Value& item : d.array(o, "data", 64)) {
    const Object& e = d.object(item, {"id", "type"});
    c.Data.push_back(d.str(e, "id", &P().simpleID, 1, kNoMax));
    const Value* t = e.Get("type");
    // An entry is pushed even when "type" is missing, so that DataTypes[i] keeps describing
    // Data[i].
    c.DataTypes.push_back(t ? d.enumVal(*t, kDataTypes) : std::string());
  }
  for (const Value& item : d.array(o, "settings", 64)) {
    const Object& e = d.object(item, {"id", "type"});
    c.Settings.push_back(d.str(e, "id", &P().simpleID, 1, kNoMax));
    if (const Value* t = e.Get("type")) d.enumVal(*t, kSettingTypes);
  }
  if (d.failed) return fail("schema", "K13");
  return c;
}

// Checks the whole list of state keys but returns only the schema number, which is 1 to 1000000 on
// success.
base::Result<int64_t> decodeState(const Value& v) {
  dec d;
  const Object& o = d.object(v, {"schemaVersion", "stateSchema", "keys"});
  d.version(o);
  const int64_t schema = d.integer(o, "stateSchema", 1, 1000000).value_or(0);
  for (const Value& item : d.array(o, "keys", 128)) {
    const Object& k = d.object(item, {"key", "type", "maxBytes"});
    d.str(k, "key", &P().stateKey, 1, 64);
    if (const Value* t = k.Get("type")) d.enumVal(*t, kStateTypes);
    d.integer(k, "maxBytes", 1, 65536);
  }
  if (d.failed) return fail("schema", "K13");
  return schema;
}

namespace {

// One document of readDocuments: size, parse, newer version, then schema.
template <class T, class Decode>
base::Result<T> readOne(const std::map<std::string, std::string>& members, const char* name,
                        Decode decode) {
  auto it = members.find(name);
  // A missing member is treated as an empty document, so whatever parseDoc says about empty input
  // decides the outcome. The view points into the map and copies nothing.
  const std::string_view bytes = it == members.end() ? std::string_view() : it->second;
  // The size is tested before parsing, so an oversized document costs no parse; exactly 262144
  // bytes is still accepted.
  if (bytes.size() > 262144) return fail("too-large", "J1");
  SONAVEL_ASSIGN_OR_RETURN(Value v, parseDoc(bytes));
  // Has to come before decode, whose version check accepts only 1 and would report a newer
  // document as a plain schema error.
  if (unsupportedVersion(v)) return fail("unsupported-schema", "K13");
  return decode(v);
}

}  // namespace

// Each document is judged on its own; the manifest's providers, data, settings and state schema
// are not compared with the contracts here.
base::Result<documents> readDocuments(const std::map<std::string, std::string>& members) {
  documents out;
  SONAVEL_ASSIGN_OR_RETURN(out.Manifest,
                           readOne<manifest>(members, "manifest.json", decodeManifest));
  SONAVEL_ASSIGN_OR_RETURN(
      out.Contributions,
      readOne<descriptors>(members, "contracts/contributions.json", decodeContributions));
  SONAVEL_ASSIGN_OR_RETURN(out.StateSchema,
                           readOne<int64_t>(members, "contracts/state.json", decodeState));
  return out;
}

}  // namespace sonavel::pluginpkg
