/*
 * Decides whether one pushed operation on an account-sync record is well formed, and turns record
 * data into canonical JSON. Control runs from parseKindOp, which checks the envelope against a
 * table of kinds, into the payload check for that kind: parseComponent, parsePatch or
 * NormalizeRecordData. The last two send each field through fieldValue, which finds the field's
 * rule in a static table and yields a Norm, and canonJSON writes the Norms out in name order.
 * Values stay raw JSON text until a check decodes them, and a refusal is an empty optional, false
 * or ErrInvalidPush. The only shared state is constant tables and patterns, each built on first
 * use.
 */
#include "contracts/account-sync/records.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/json/write.h"
#include "base/regex/regex.h"
#include "base/timeutil/timeutil.h"
#include "contracts/account-sync/continue.h"
#include "contracts/account-sync/podcast.h"
#include "contracts/account-sync/registry.h"

namespace sonavel::contracts::accountsync {

namespace {

using base::regex::Regex;

// One row of the vocabulary: a kind and the operation types it admits. The views point at string
// literals, so rows stay valid for the life of the program.
struct KindRule {
  std::string_view kind;
  std::vector<std::string_view> types;
  // True puts the kind's records in a namespace per family instead of the shared one.
  bool platform;
};

// A kind without a row is refused by parseKindOp, which is how "favorite" is kept out of it
// although ValidRecordKey knows that kind. A new kind that carries data also needs a row in
// FieldSpecs and a branch in ValidRecordKey, and one that can be patched needs a row in
// PatchFields.
const std::vector<KindRule>& KindRules() {
  static const std::vector<KindRule> rules = {
      {"customStation", {"create", "patch", "delete", "restore"}, false},
      {"savedTrack", {"create", "delete", "restore"}, false},
      {"preference", {"create", "patch", "delete", "restore"}, true},
      {"statsSource", {"create"}, false},
      {"statsComponent", {"statsComponent"}, false},
      {"statsGeneration", {"statsReset"}, false},
      {"lastStation", {"create", "patch"}, false},
      {"continueList", {"create", "patch"}, false},
      {"podcastSubscription", {"create", "delete", "restore"}, false},
      {"podcastShowBookmark", {"create", "delete", "restore"}, false},
      {"podcastEpisodeBookmark", {"create", "delete", "restore"}, false},
      {"podcastEpisodeState", {"create", "patch"}, false},
      {"podcastShowSpeed", {"create", "patch"}, false},
  };
  return rules;
}

// The pointer leads into the static table, so callers may keep it. Null means an unknown kind.
const KindRule* RuleOf(std::string_view kind) {
  for (const KindRule& r : KindRules()) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// Patchable fields per kind, in ascending byte order.
const std::vector<std::string_view>* PatchFields(std::string_view kind) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> rows = {
      {"customStation", {"description", "inputURL", "name"}},
      {"preference", {"value"}},
      {"lastStation", {"stationID"}},
      {"continueList", {"clearedAt", "entries"}},
      {"podcastEpisodeState", {"played", "playedAt", "positionAt", "positionMs"}},
      {"podcastShowSpeed", {"speed", "speedAt"}},
  };
  for (const auto& [k, fields] : rows) {
    if (k == kind) return &fields;
  }
  return nullptr;
}

using Check = std::function<std::optional<Norm>(std::string_view kind, std::string_view family,
                                                std::string_view key, std::string_view raw)>;
struct FieldSpec {
  std::string name;
  // In full data a required field must be present. In a patch it may be left out, but it may not
  // be set to null.
  bool required;
  Check check;
};

// A check that ignores kind, family and key.
Check Plain(std::function<std::optional<Norm>(std::string_view)> f) {
  return [f = std::move(f)](std::string_view, std::string_view, std::string_view,
                            std::string_view raw) { return f(raw); };
}
Check Line(size_t n) {
  return Plain([n](std::string_view r) { return lineText(r, n); });
}
Check Block(size_t n) {
  return Plain([n](std::string_view r) { return blockText(r, n); });
}
Check URL(bool https) {
  return Plain([https](std::string_view r) { return urlText(r, https); });
}
// Adapts a check that returns the accepted text itself, and wraps that text as a text Norm.
Check TextOf(std::optional<std::string> (*f)(std::string_view)) {
  return Plain([f](std::string_view r) -> std::optional<Norm> {
    auto v = f(r);
    if (!v) return std::nullopt;
    return Norm::Text(std::move(*v));
  });
}

std::optional<std::string> ShowKeyField(std::string_view raw) {
  auto s = str(raw);
  if (!s || !isShowKey(*s)) return std::nullopt;
  return s;
}

std::optional<std::string> FeedField(std::string_view raw) {
  auto s = str(raw);
  if (!s || !CheckFeedURL(*s)) return std::nullopt;
  return s;
}

// Accepts 0.5 to 3.0 in tenths with exactly one decimal, so "1.0" passes while "1", "1.25" and
// "3.1" do not. The value stays text, so each speed has a single spelling in canonical data.
std::optional<std::string> SpeedField(std::string_view raw) {
  static const Regex re(R"(^(0\.[5-9]|[12]\.[0-9]|3\.0)$)");
  auto s = str(raw);
  if (!s || !re.FullMatch(*s)) return std::nullopt;
  return s;
}

// Matches the bare JSON literals only; a quoted "true" is refused.
std::optional<Norm> BooleanField(std::string_view raw) {
  raw = trimJSONSpace(raw);
  if (raw == "true") return Norm::Bool(true);
  if (raw == "false") return Norm::Bool(false);
  return std::nullopt;
}

std::optional<Norm> EntriesField(std::string_view raw) {
  auto list = continueEntries(raw);
  if (!list) return std::nullopt;
  Norm n;
  n.kind = Norm::Kind::kList;
  n.list = std::move(*list);
  return n;
}

// Unlike the other checks this one needs family and key, because the registry entry they select
// decides which values are valid. After validation the value must still be null, a boolean or a
// string, the forms handled here, so a number is refused even if the entry accepts it.
std::optional<Norm> PreferenceValue(std::string_view, std::string_view family, std::string_view key,
                                    std::string_view raw) {
  auto entry = PreferenceRegistry().Syncable(family, key);
  if (!entry || !entry->ValidateValue(raw)) return std::nullopt;
  raw = trimJSONSpace(raw);
  if (raw == "null") return Norm::Null();
  if (raw == "true" || raw == "false") return Norm::Bool(raw == "true");
  auto s = str(raw);
  if (!s) return std::nullopt;
  return Norm::Text(std::move(*s));
}

// The full set of fields for each kind that carries data. Null covers unknown kinds and the three
// stats kinds, whose payloads parseKindOp checks by other means.
const std::vector<FieldSpec>* FieldSpecs(std::string_view kind) {
  // Must be declared before the table, whose rows copy it.
  static const Check wholeSecond = TextOf(continueStamp);
  static const std::vector<std::pair<std::string_view, std::vector<FieldSpec>>> table = {
      {"customStation",
       {{"name", true, Line(200)},
        {"inputURL", true, URL(false)},
        {"description", false, Block(2000)}}},
      {"savedTrack",
       {{"title", true, Line(300)},
        {"addedAt", true, Plain(stamp)},
        {"artist", false, Line(300)},
        {"album", false, Line(300)},
        {"stationID", false, Plain(stationRef)},
        {"stationName", false, Line(200)},
        {"observedAt", false, Plain(stamp)},
        {"storeLinks", false, Plain(storeLinks)}}},
      {"lastStation", {{"stationID", true, Plain(stationRef)}}},
      {"continueList", {{"entries", true, Plain(EntriesField)}, {"clearedAt", false, wholeSecond}}},
      {"preference", {{"value", true, PreferenceValue}}},
      {"podcastSubscription",
       {{"feedURL", true, TextOf(FeedField)},
        {"title", true, Line(300)},
        {"subscribedAt", true, wholeSecond},
        {"artworkURL", false, URL(true)}}},
      {"podcastShowBookmark",
       {{"feedURL", true, TextOf(FeedField)},
        {"title", true, Line(300)},
        {"bookmarkedAt", true, wholeSecond},
        {"artworkURL", false, URL(true)}}},
      {"podcastEpisodeBookmark",
       {{"showKey", true, TextOf(ShowKeyField)},
        {"feedURL", true, TextOf(FeedField)},
        {"title", true, Line(500)},
        {"showTitle", true, Line(300)},
        {"bookmarkedAt", true, wholeSecond},
        {"artworkURL", false, URL(true)}}},
      {"podcastEpisodeState",
       {{"showKey", true, TextOf(ShowKeyField)},
        {"positionMs", false, TextOf(continueMs)},
        {"positionAt", false, wholeSecond},
        {"played", false, Plain(BooleanField)},
        {"playedAt", false, wholeSecond}}},
      {"podcastShowSpeed", {{"speed", true, TextOf(SpeedField)}, {"speedAt", true, wholeSecond}}},
  };
  for (const auto& [k, specs] : table) {
    if (k == kind) return &specs;
  }
  return nullptr;
}

const FieldSpec* SpecOf(std::string_view kind, std::string_view field) {
  const auto* specs = FieldSpecs(kind);
  if (!specs) return nullptr;
  for (const FieldSpec& s : *specs) {
    if (s.name == field) return &s;
  }
  return nullptr;
}

// Shared by statsSource keys and the first part of a component key, so both accept the same IDs.
const Regex& SourceIDPattern() {
  static const Regex re(R"(^src_[0-9a-f]{32}$)");
  return re;
}

// Every entry played after a non-empty clearing stamp.
bool AfterCleared(const std::map<std::string, Norm>& m) {
  auto cleared = m.find("clearedAt");
  auto entries = m.find("entries");
  // With either field absent, or clearedAt empty, there is nothing to compare. A patch that
  // carries only one of the two therefore passes here.
  if (cleared == m.end() || entries == m.end() || cleared->second.kind != Norm::Kind::kText ||
      cleared->second.text.empty()) {
    return true;
  }
  for (const auto& e : entries->second.list) {
    auto played = e.find("playedAt");
    // Stamps are compared as text in byte order. An entry played exactly at the clearing stamp is
    // refused too, as is one with no playedAt.
    if (played == e.end() || played->second <= cleared->second.text) return false;
  }
  return true;
}

// Each value travels with its stamp: both present or both absent. A position without positionAt
// fails, and so does a playedAt without played.
bool PairsTogether(const std::map<std::string, Norm>& m) {
  return m.contains("positionMs") == m.contains("positionAt") &&
         m.contains("played") == m.contains("playedAt");
}

// Appends one value to a writer that already holds the member's key. List objects are written in
// their map's order, which keeps their members sorted as well.
void WriteNorm(base::json::Writer& w, const Norm& n) {
  switch (n.kind) {
    case Norm::Kind::kNull:
      w.Null();
      return;
    case Norm::Kind::kBool:
      w.Bool(n.boolean);
      return;
    case Norm::Kind::kText:
      w.String(n.text);
      return;
    case Norm::Kind::kList:
      w.BeginArray();
      for (const auto& obj : n.list) {
        w.BeginObject();
        for (const auto& [k, v] : obj) w.Member(k, v);
        w.EndObject();
      }
      w.EndArray();
      return;
  }
}

}  // namespace

bool IsPlatformFamily(std::string_view f) { return f == "desktop" || f == "ios" || f == "android"; }

std::string NamespaceOf(std::string_view kind, std::string_view family) {
  // An unknown kind also yields "shared", so this result says nothing about whether the kind is
  // valid.
  const KindRule* r = RuleOf(kind);
  if (r && r->platform) return "platform/" + std::string(family);
  return "shared";
}

// The form of a key depends on the kind. lastStation and continueList accept one fixed key, so
// there is a single such record in a namespace, and an unknown kind has no valid key.
bool ValidRecordKey(std::string_view kind, std::string_view family, std::string_view key) {
  if (kind == "favorite") return favoriteKey(key);
  if (kind == "preference") {
    static const Regex re(R"(^[A-Za-z][A-Za-z0-9_.:-]{0,63}$)");
    // Both tests must hold: the registry must list the key as syncable for this family, and the
    // key must have the permitted form, at most 64 characters starting with a letter.
    return PreferenceRegistry().Syncable(family, key).has_value() && re.FullMatch(key);
  }
  if (kind == "savedTrack") return validFlake("trk", key);
  if (kind == "customStation") return validFlake("cs", key);
  if (kind == "lastStation" || kind == "continueList") return key == "current";
  if (kind == "statsSource") return SourceIDPattern().FullMatch(key);
  if (kind == "statsComponent") return componentKey(key).has_value();
  if (kind == "statsGeneration") return key == "generation";
  if (IsPodcastKind(kind)) return podcastKey(kind, key);
  return false;
}

std::optional<int64_t> generation(std::string_view raw) {
  auto s = str(raw);
  // The text is tested before stoll, which throws on text it cannot convert instead of giving an
  // empty result.
  if (!s || !positiveVersion(*s)) return std::nullopt;
  return std::stoll(*s);
}

std::optional<int64_t> nanos(std::string_view raw) {
  // Allows no sign and no leading zero, so each number has one spelling, and at most 19 digits.
  static const Regex re(R"(^(0|[1-9][0-9]{0,18})$)");
  auto s = str(raw);
  if (!s || !re.FullMatch(*s)) return std::nullopt;
  // Among texts of equal length, byte order is numeric order, so this compares against 2^62
  // without converting. "4611686018427387904" passes and "4611686018427387905" fails; shorter
  // texts are below the limit anyway.
  if (s->size() == 19 && *s > "4611686018427387904") return std::nullopt;
  return std::stoll(*s);
}

std::optional<ComponentKey> componentKey(std::string_view key) {
  static const Regex segment(R"(^(0|[1-9][0-9]{0,5})$)");
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the last character so that the final part is closed as well. For "a:b:c"
  // the parts close at 1, 3 and 5. Empty parts are kept and then fail the checks below.
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == ':') {
      parts.push_back(key.substr(start, i - start));
      start = i + 1;
    }
  }
  // The count is tested first, since the later tests index into parts.
  if (parts.size() != 3 || !SourceIDPattern().FullMatch(parts[0]) || !segment.FullMatch(parts[2])) {
    return std::nullopt;
  }
  auto day = base::timeutil::ParseDay(parts[1]);
  // Formatting the parsed day must give back the same text, so a day has one spelling and two keys
  // cannot name the same component.
  if (!day || base::timeutil::FormatDay(*day) != parts[1]) return std::nullopt;
  return ComponentKey{std::string(parts[0]), std::string(parts[1]),
                      std::stoll(std::string(parts[2]))};
}

std::optional<StatsComponent> parseComponent(std::string_view key, std::string_view payload) {
  auto k = componentKey(key);
  if (!k) return std::nullopt;
  auto m = object(payload, {"generation", "totalNanos", "stations", "genres"});
  // Four members are expected, and the at calls below rely on all of them being present.
  if (!m || m->size() != 4) return std::nullopt;
  StatsComponent c{.SourceID = k->SourceID, .Day = k->Day, .Segment = k->Segment};
  auto gen = generation(m->at("generation"));
  auto total = nanos(m->at("totalNanos"));
  if (!gen || !total) return std::nullopt;
  c.Generation = *gen;
  // Must be set before readMap runs, because the lambda reads the total through its reference to
  // c.
  c.TotalNanos = *total;
  // A nanosecond map: values add up to at most the total, without wrap.
  auto readMap = [&](std::string_view raw, const std::function<bool(const std::string&)>& name,
                     std::map<std::string, int64_t>& out) {
    auto entries = members(raw);
    if (!entries) return false;
    int64_t sum = 0;
    for (const auto& [n, v] : *entries) {
      auto value = nanos(v);
      // Comparing with what is left of the total avoids adding first, so sum never exceeds the
      // total and cannot overflow. With a total of 100 and values 60 and 50, the first leaves 40
      // and the second is refused.
      if (!value || !name(n) || *value > c.TotalNanos - sum) return false;
      sum += *value;
      out.emplace(n, *value);
    }
    return true;
  };
  static const Regex genre(R"(^[a-z0-9][a-z0-9-]{0,63}$)");
  // Each call starts its own sum, so stations and genres may each reach the full total. The limit
  // of 1000 applies to both maps together: 600 stations with 401 genres is refused.
  if (!readMap(
          m->at("stations"),
          [](const std::string& n) { return validFlake("st", n) || validFlake("cs", n); },
          c.Stations) ||
      !readMap(
          m->at("genres"), [](const std::string& n) { return genre.FullMatch(n); }, c.Genres) ||
      c.Stations.size() + c.Genres.size() > 1000) {
    return std::nullopt;
  }
  return c;
}

std::optional<Norm> fieldValue(std::string_view kind, std::string_view family, std::string_view key,
                               std::string_view field, bool inPatch, std::string_view raw) {
  const FieldSpec* spec = SpecOf(kind, field);
  if (!spec) return std::nullopt;
  // A preference may hold null as a real value, so its own check decides. For other kinds null is
  // not a value and is dealt with below.
  if (trimJSONSpace(raw) != "null" || kind == "preference") {
    return spec->check(kind, family, key, raw);
  }
  // Null in a patch marks an optional field as cleared, for example the description of a
  // customStation. Full data leaves such a field out instead, so null is refused there.
  if (inPatch && !spec->required && kind != "continueList" && !IsPodcastKind(kind)) {
    return Norm::Null();
  }
  return std::nullopt;
}

// Checks the mask first, then uses it as the list of names allowed in values. Only the mask is
// returned; the normalised values serve the checks between fields and are then dropped.
std::optional<std::vector<std::string>> parsePatch(std::string_view kind, std::string_view family,
                                                   std::string_view key, std::string_view payload) {
  auto m = object(payload, {"fieldMask", "values"});
  if (!m || m->size() != 2) return std::nullopt;
  auto maskRaw = array(m->at("fieldMask"));
  if (!maskRaw || maskRaw->empty()) return std::nullopt;
  const auto* allowed = PatchFields(kind);
  if (!allowed) return std::nullopt;
  std::vector<std::string> mask;
  for (const std::string& raw : *maskRaw) {
    auto name = str(raw);
    if (!name || std::find(allowed->begin(), allowed->end(), *name) == allowed->end() ||
        (!mask.empty() && !(mask.back() < *name))) {
      return std::nullopt;
    }
    mask.push_back(std::move(*name));
  }
  auto values = object(m->at("values"), mask);
  // Equal sizes mean that every masked field has a value.
  if (!values || values->size() != mask.size()) return std::nullopt;
  std::map<std::string, Norm> fields;
  for (const auto& [name, raw] : *values) {
    auto v = fieldValue(kind, family, key, name, true, raw);
    if (!v) return std::nullopt;
    fields.emplace(name, std::move(*v));
  }
  if (kind == "continueList" && !AfterCleared(fields)) return std::nullopt;
  // No test for at least one pair is needed here: the mask is not empty and every patchable field
  // of this kind belongs to a pair.
  if (kind == "podcastEpisodeState" && !PairsTogether(fields)) return std::nullopt;
  // A speed and its stamp may only change together.
  if (kind == "podcastShowSpeed" && !(fields.contains("speed") && fields.contains("speedAt"))) {
    return std::nullopt;
  }
  return mask;
}

// Record data is written as the service's standard encoder writes strings:
// quote and backslash escaped, \n \t \r short, other control bytes as \u00XX,
// U+2028 and U+2029 escaped, "<", ">", "&" and everything else raw. The field
// checks let no control character but line feed and tab through.
constexpr base::json::Escaping kRecordEscaping = base::json::Escaping::kStandard;

// The map iterates in byte order of its keys, which gives the sorted member order without a
// separate sort.
std::string canonJSON(const std::map<std::string, Norm>& members) {
  base::json::Writer w(kRecordEscaping);
  w.BeginObject();
  for (const auto& [name, value] : members) WriteNorm(w.Key(name), value);
  w.EndObject();
  return w.Finish().value_or(std::string());
}

// Walks the field table, not the input, so a missing required field is noticed and a missing
// optional one is simply left out of the result. Equal data thus gives equal text whatever member
// order or white space came in.
base::Result<std::string> NormalizeRecordData(std::string_view kind, std::string_view family,
                                              std::string_view key, std::string_view data) {
  const auto* specs = FieldSpecs(kind);
  if (!specs || !ValidRecordKey(kind, family, key)) return ErrInvalidPush;
  std::vector<std::string> names;
  for (const FieldSpec& s : *specs) names.push_back(s.name);
  auto m = object(data, names);
  if (!m) return ErrInvalidPush;
  std::map<std::string, Norm> fields;
  for (const FieldSpec& s : *specs) {
    auto it = m->find(s.name);
    if (it == m->end()) {
      if (s.required) return ErrInvalidPush;
      continue;
    }
    // Passing false for inPatch refuses null for every kind but preference.
    auto v = fieldValue(kind, family, key, s.name, false, it->second);
    if (!v) return ErrInvalidPush;
    fields.emplace(s.name, std::move(*v));
  }
  if (kind == "continueList" && !AfterCleared(fields)) return ErrInvalidPush;
  // Full data needs at least one complete pair: a state with only a showKey is refused, while
  // showKey with positionMs and positionAt passes.
  if (kind == "podcastEpisodeState" &&
      (!PairsTogether(fields) || !(fields.contains("positionAt") || fields.contains("playedAt")))) {
    return ErrInvalidPush;
  }
  return canonJSON(fields);
}

// Checks the envelope before the payload, since the payload's form depends on the kind, type and
// key established first.
bool parseKindOp(std::string_view family, std::string_view operation) {
  auto m = object(operation,
                  {"operationID", "type", "namespace", "kind", "key", "baseVersion", "payload"});
  if (!m) return false;
  // Guarantees that the at calls below find their members. baseVersion is left out because the
  // type and kind decide whether it belongs.
  for (const char* name : {"operationID", "type", "namespace", "kind", "key", "payload"}) {
    if (!m->contains(name)) return false;
  }
  auto id = str(m->at("operationID"));
  auto type = str(m->at("type"));
  auto ns = str(m->at("namespace"));
  auto kind = str(m->at("kind"));
  auto key = str(m->at("key"));
  if (!id || !type || !ns || !kind || !key || !validFlake("sop", *id)) return false;
  const KindRule* rule = RuleOf(*kind);
  if (!rule || std::find(rule->types.begin(), rule->types.end(), *type) == rule->types.end()) {
    return false;
  }
  // The namespace must be exactly the one derived from kind and family, so a client cannot address
  // another family's preferences. The kind is already known to be valid at this point.
  if (*ns != NamespaceOf(*kind, family) || !ValidRecordKey(*kind, family, *key)) return false;
  const std::string& payload = m->at("payload");
  // Measured in bytes of raw JSON, before the payload is parsed; exactly 65536 is still accepted.
  if (payload.size() > 65536) return false;
  // These operations act on an existing version. Patches of podcastEpisodeState and
  // podcastShowSpeed are exempt, and those two kinds carry a stamp beside each value they change.
  const bool needsBase =
      *type == "delete" || *type == "restore" ||
      (*type == "patch" && *kind != "podcastEpisodeState" && *kind != "podcastShowSpeed");
  auto base = m->find("baseVersion");
  // Works both ways: a missing baseVersion is refused where one is needed, and a present one is
  // refused where it is not, as on a create.
  if ((base != m->end()) != needsBase) return false;
  if (base != m->end() && !generation(base->second)) return false;

  // The stats kinds have payloads of their own and must return before the general branches,
  // because a statsSource create would otherwise reach NormalizeRecordData, which has no fields
  // for it.
  if (*kind == "statsSource") {
    auto p = object(payload, {"generation", "originID"});
    if (!p || !p->contains("generation") || !generation(p->at("generation"))) return false;
    if (auto o = p->find("originID"); o != p->end()) {
      auto origin = str(o->second);
      static const Regex originID(R"(^org_[0-9a-f]{32}$)");
      if (!origin || !originID.FullMatch(*origin)) return false;
    }
    return true;
  }
  if (*kind == "statsComponent") return parseComponent(*key, payload).has_value();
  if (*kind == "statsGeneration") {
    auto p = object(payload, {"generation"});
    return p && p->size() == 1 && generation(p->at("generation")).has_value();
  }
  // A restore carries the whole record, just like a create. The canonical text is discarded here,
  // as only validity matters.
  if (*type == "create" || *type == "restore") {
    return NormalizeRecordData(*kind, family, *key, payload).has_value();
  }
  if (*type == "delete")
    return object(payload, std::initializer_list<std::string_view>{}).has_value();
  if (*type == "patch") return parsePatch(*kind, family, *key, payload).has_value();
  // No type in the current table gets this far; a type added there is refused until it has a
  // branch above.
  return false;
}

}  // namespace sonavel::contracts::accountsync
