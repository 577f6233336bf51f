/*
 * Checks the effects that a turn asks for and the results of requests, each against a closed set
 * of members. Effects builds one Effect per list entry and passes it to Args, which picks the
 * argument rules by service and op; Result picks its rules by kind in the same way. A refusal is
 * kept in the decoder rather than returned, so callers test Failed() before they rely on what they
 * have read. StationRefs serves both the catalog result and the discovery view.
 */
#include <algorithm>
#include <set>

#include "pluginruntime/decoder.h"
#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

namespace {

constexpr std::string_view kHeaderNames[] = {
    "Content-Type", "Content-Language", "Cache-Control", "Expires", "Age", "Date",
    "ETag",         "Last-Modified",    "Retry-After"};
constexpr std::string_view kLocaleSources[] = {"manual", "system", "none"};
constexpr std::string_view kDiscoverySources[] = {"none", "manual", "os", "timezone", "server"};
// Indexed by tier in DiscoveryState, so the order matters: tier 2 must come with the header
// "country".
constexpr std::string_view kTierHeaders[] = {"none", "countryLanguage", "country", "language",
                                             "global"};

template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// 174764 characters are 43691 base64 groups of four. Unpadded they hold 131073 bytes, with one '='
// they hold 131072, so at exactly this length NetworkResult also looks at the last character.
constexpr size_t kMaxBodyChars = 174764;

}  // namespace

// Gives the complete list or an empty one: a bad entry drops the effects decoded before it. An
// empty result can also mean that the turn asked for nothing, so only Failed() tells the two
// apart.
std::vector<Effect> Decoder::Effects(const Object& turnResult) {
  std::vector<Effect> out;
  const Array* items = List(turnResult, "effects");
  if (Failed()) return out;
  if (items->size() > 16) {
    F4();
    return out;
  }
  for (const Value& item : *items) {
    const Object* o = item.Obj();
    if (!Closed(o, {"kind", "requestID", "service", "major", "op", "args"})) return {};
    // No return is needed here, because the Failed() check after the reads stops before the entry
    // is used.
    if (Str(*o, "kind") != "request") F4();
    Effect e;
    e.RequestID = Counter(*o, "requestID");
    e.Service = Str(*o, "service");
    e.Major = static_cast<int>(Integer(*o, "major", 1, 1));
    e.Op = Str(*o, "op");
    // Args stays unset when the member is not an object. The Failed() check below must therefore
    // come before the call to Args, which dereferences it.
    if (Obj(*o, "args")) e.Args = o->Get("args")->ObjPtr();
    if (Failed()) return {};
    e.Size = o->Size;
    Args(e);
    if (Failed()) return {};
    out.push_back(std::move(e));
  }
  return out;
}

// Service and op are matched as a pair, so "timer.set" sent to "sonavel.state" ends in the last
// branch and is refused. Besides checking, it fills e.Type for typed publishes and e.Limit for
// catalog requests.
void Decoder::Args(Effect& e) {
  const Object& a = *e.Args;
  const std::string& s = e.Service;
  const std::string& op = e.Op;
  if (s == "sonavel.ui" && op == "ui.publish") {
    if (!Closed(&a, {"id", "revision", "value"}, {"type"})) return;
    LocalID(a, "id");
    Counter(a, "revision");
    const Value& v = *a.Get("value");
    // A publish without a type carries a plain state value; with one, the value must fit the view
    // that the type names.
    if (!a.Get("type")) {
      StateValue(v);
      return;
    }
    e.Type = Str(a, "type");
    if (Failed()) return;
    if (e.Type == "discovery.state/1") {
      DiscoveryState(v);
    } else {
      CheckViewValue(*this, e.Type, v);
    }
  } else if (s == "sonavel.geo" && op == "geo.resolve") {
    Closed(&a, {});
  } else if (s == "sonavel.timer" && op == "timer.set") {
    if (!Closed(&a, {"timerID", "delayMs"})) return;
    LocalID(a, "timerID");
    // From a tenth of a second to 24 hours, both ends included: 24 * 60 * 60 * 1000 = 86400000.
    Integer(a, "delayMs", 100, 86400000);
  } else if (s == "sonavel.timer" && op == "timer.cancel") {
    if (Closed(&a, {"timerID"})) LocalID(a, "timerID");
  } else if (s == "sonavel.state" && op == "state.get") {
    if (Closed(&a, {"key"})) Str(a, "key", Pattern::kStateKey);
  } else if (s == "sonavel.state" && op == "state.cas") {
    if (!Closed(&a, {"key", "expectedRevision", "value", "idempotencyKey"})) return;
    Str(a, "key", Pattern::kStateKey);
    Str(a, "expectedRevision", Pattern::kRevision);
    StateValue(*a.Get("value"));
    Str(a, "idempotencyKey", Pattern::kIdempotencyKey);
  } else if (s == "sonavel.state" && op == "state.delete") {
    if (!Closed(&a, {"key", "expectedRevision", "idempotencyKey"})) return;
    Str(a, "key", Pattern::kStateKey);
    // Unlike state.cas, which accepts an expected revision of "0", a delete refuses it.
    Counter(a, "expectedRevision");
    Str(a, "idempotencyKey", Pattern::kIdempotencyKey);
  } else if (s == "sonavel.locale" && op == "locale.get") {
    Closed(&a, {});
  } else if (s == "sonavel.catalog" && op == "catalog.popular") {
    if (!Closed(&a, {"limit"}, {"country", "language"})) return;
    e.Limit = static_cast<int>(Integer(a, "limit", 1, 50));
    if (a.Get("country")) Str(a, "country", Pattern::kCountry);
    if (a.Get("language")) Str(a, "language", Pattern::kLanguage);
  } else if (s == "sonavel.network" && op == "network.request") {
    NetworkRequest(a);
  } else {
    F4();
  }
}

// The query is required but may be empty. The path may be left out, but when present it needs one
// to four members.
void Decoder::NetworkRequest(const Object& a) {
  if (!Closed(&a, {"endpoint", "query"}, {"path"})) return;
  LocalID(a, "endpoint");
  const Object* q = Obj(a, "query");
  if (Failed()) return;
  if (q->Members.size() > 8) {
    F4();
    return;
  }
  for (const Member& m : q->Members) {
    // The limit counts characters, not bytes: 256 two-byte characters pass although they take 512
    // bytes.
    const std::string* v = m.Val.String();
    if (!Matches(Pattern::kParamName, m.Key) || !v || !Matches(Pattern::kQueryValue, *v) ||
        Runes(*v) > 256) {
      F4();
      return;
    }
  }
  if (!a.Get("path")) return;
  const Object* p = Obj(a, "path");
  if (Failed()) return;
  if (p->Members.empty() || p->Members.size() > 4) {
    F4();
    return;
  }
  for (const Member& m : p->Members) {
    const std::string* v = m.Val.String();
    if (!Matches(Pattern::kParamName, m.Key) || !v || !Matches(Pattern::kPathValue, *v) ||
        *v == "." || *v == "..") {
      F4();
      return;
    }
  }
}

void Decoder::Result(const Object& r) {
  std::string kind = Str(r, "kind");
  if (Failed()) return;
  // The value is optional here: a reply with just revision "0" passes.
  if (kind == "state.get") {
    if (!Closed(&r, {"kind", "revision"}, {"value"})) return;
    Str(r, "revision", Pattern::kRevision);
    if (const Value* v = r.Get("value")) StateValue(*v);
  } else if (kind == "state.cas" || kind == "state.delete") {
    if (Closed(&r, {"kind", "revision"})) Counter(r, "revision");
  } else if (kind == "timer.set" || kind == "timer.cancel" || kind == "ui.publish") {
    Closed(&r, {"kind"});
  } else if (kind == "geo.resolve") {
    if (Closed(&r, {"kind", "country"})) Nullable(r, "country", Pattern::kCountry);
  } else if (kind == "locale.get") {
    LocaleResult(r);
  } else if (kind == "catalog.popular") {
    if (!Closed(&r, {"kind", "catalogRevision", "rows"}, {"tiers"})) return;
    Str(r, "catalogRevision", Pattern::kCatalogRevision);
    StationRefs(r.Get("rows"), 50);
    if (!r.Get("tiers")) return;
    const Array* tiers = List(r, "tiers");
    if (Failed()) return;
    if (tiers->size() > 50) {
      F4();
      return;
    }
    for (const Value& t : *tiers) {
      std::optional<int64_t> x = IsInteger(t);
      if (!x || *x < 1 || *x > 4) {
        F4();
        return;
      }
    }
  } else if (kind == "network.request") {
    NetworkResult(r);
  } else {
    F4();
  }
}

void Decoder::LocaleResult(const Object& r) {
  if (!Closed(&r, {"kind", "country", "language", "source"}, {"languageSource", "zoneCountries"})) {
    return;
  }
  bool country = Nullable(r, "country", Pattern::kCountry);
  bool language = Nullable(r, "language", Pattern::kLanguage);
  std::string source = Str(r, "source");
  if (Failed()) return;
  // Refuses when both sides are equal, so a country is present exactly when the source is not
  // "none". A null country with "system" gives false == false and is refused; with "none" it gives
  // true == false and passes.
  if (!In(kLocaleSources, source) || (source == "none") == country) {
    F4();
    return;
  }
  if (r.Get("languageSource")) {
    std::string ls = Str(r, "languageSource");
    if (Failed()) return;
    if (!In(kLocaleSources, ls) || (ls == "none") == language) {
      F4();
      return;
    }
  }
  if (!r.Get("zoneCountries")) return;
  const Array* zones = List(r, "zoneCountries");
  if (Failed()) return;
  if (zones->size() > 32) {
    F4();
    return;
  }
  // Each code must be greater than the one before, which enforces sorting and uniqueness in one
  // pass: AT, DE passes, while DE, DE fails on the second.
  const std::string* prev = nullptr;
  for (const Value& z : *zones) {
    const std::string* s = z.String();
    if (!s || !Matches(Pattern::kCountry, *s) || (prev && *s <= *prev)) {
      F4();
      return;
    }
    prev = s;
  }
}

void Decoder::NetworkResult(const Object& r) {
  if (!Closed(&r, {"kind", "status", "headers", "body"})) return;
  int64_t status = Integer(r, "status", 200, 599);
  if (!Failed() && status >= 300 && status <= 399) F4();
  const Object* h = Obj(r, "headers");
  if (Failed()) return;
  // Nine is the number of names in kHeaderNames; a new name there needs a higher limit here.
  if (h->Members.size() > 9) {
    F4();
    return;
  }
  for (const Member& m : h->Members) {
    const std::string* v = m.Val.String();
    // Names are compared with their case, so "content-type" is refused.
    if (!In(kHeaderNames, m.Key) || !v || Runes(*v) > 1024) {
      F4();
      return;
    }
  }
  std::string body = Str(r, "body", Pattern::kBody);
  if (Failed()) return;
  if (body.size() > kMaxBodyChars || (body.size() == kMaxBodyChars && body.back() != '=')) F4();
}

// Returns the number of rows, or -1 once anything has failed. An empty list is valid and gives 0.
int Decoder::StationRefs(const Value* v, size_t max) {
  if (Failed()) return -1;
  const Array* rows = v ? v->List() : nullptr;
  if (!rows || rows->size() > max) {
    F4();
    return -1;
  }
  // The views point into the strings of the decoded rows, which outlive this set, so no id is
  // copied.
  std::set<std::string_view> ids;
  for (const Value& row : *rows) {
    const Object* o = row.Obj();
    if (!Closed(o, {"origin", "id"})) return -1;
    const std::string* origin = o->Get("origin")->String();
    const std::string* id = o->Get("id")->String();
    if (!origin || *origin != "sonavel.catalog" || !id || !Matches(Pattern::kStationID, *id)) {
      F4();
      return -1;
    }
    // Length is tested after the pattern because it has its own rule: a well-formed id of 129
    // bytes is reported as F5, not F4.
    if (id->size() > 128) {
      Fail("schema", "F5");
      return -1;
    }
    if (!ids.insert(*id).second) {
      F4();
      return -1;
    }
  }
  return static_cast<int>(rows->size());
}

void Decoder::DiscoveryState(const Value& v) {
  const Object* o = v.Obj();
  if (!Closed(o, {"stations", "tier", "header", "country", "language", "source", "manualCountry",
                  "manualLanguage", "pending", "attribution", "revision"})) {
    return;
  }
  int stations = StationRefs(o->Get("stations"), 10);
  int64_t tier = Integer(*o, "tier", 0, 4);
  std::string header = Str(*o, "header");
  bool country = Nullable(*o, "country", Pattern::kCountry);
  bool language = Nullable(*o, "language", Pattern::kLanguage);
  std::string source = Str(*o, "source");
  std::string manualCountry = Manual(*o, "manualCountry", Pattern::kCountry);
  Manual(*o, "manualLanguage", Pattern::kLanguage);
  Bool(*o, "pending");
  bool attribution = Bool(*o, "attribution");
  Str(*o, "revision", Pattern::kRevision);
  // Must precede the table lookup below: once the reads have passed, tier is 0 to 4 and fits the
  // five entries of kTierHeaders.
  if (Failed()) return;
  // Ties the fields together. Stations are empty exactly at tier 0; tiers 1 and 2 need a country,
  // tiers 1 and 3 a language; the source is "none" exactly when the country is null; attribution
  // is set exactly for "server"; "manual" needs a chosen country. Two stations at tier 2 with
  // header "country", country DE, source "server" and attribution true pass.
  bool ok = header == kTierHeaders[tier] && (stations == 0) == (tier == 0) &&
            (!(tier == 1 || tier == 2) || country) && (!(tier == 1 || tier == 3) || language) &&
            In(kDiscoverySources, source) && (source == "none") == !country &&
            attribution == (source == "server") && (source != "manual" || manualCountry != "auto");
  if (!ok) F4();
}

}  // namespace sonavel::pluginruntime
