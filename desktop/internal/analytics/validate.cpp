/*
 * Checks one event, or a request body of 1 to 10 events, and answers with the first failure as a
 * CheckError. Both entry points take the same path: precheck limits the size, parses, and scans
 * the whole tree for forbidden names and values; checkEventSchema checks members, types and
 * ranges; eventRules checks what a pattern cannot express. The order matters, because eventRules
 * reads texts without asking whether they exist. ValidateRequest then compares the events with
 * each other. The lists and patterns are constant and shared by all calls through T.
 */
#include "analytics/validate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json/number.h"
#include "base/json/scan.h"
#include "base/regex/regex.h"
#include "base/unicode/case.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"

namespace sonavel::analytics {
namespace {

namespace json = base::json;
namespace regex = base::regex;
namespace flakeid = contracts::flakeid;

// Where a value sits: the privacy pass relaxes a few rules by level.
enum class Level { kRequest, kEventsArray, kEvent, kProps, kOther };

// An empty rule means that the failure has no numbered rule. The messages are fixed texts and do
// not quote the document's values. Callers can get the CheckError back out of the base::Error with
// base::As.
base::Error Fail(std::string_view kind, std::string_view rule, std::string msg) {
  return base::Error::Of(CheckError{std::string(kind), std::string(rule), std::move(msg)});
}
base::Error Schema(std::string msg) { return Fail("schema", "", std::move(msg)); }

// How station_kind binds the other members: kStation accepts both kinds, a catalog station with id
// and name and a custom one without; kCatalog accepts a catalog station only.
enum class Rule { kNone, kStation, kCatalog };

// A member in neither list is refused, so a new property has to be listed here and also given a
// branch in checkPropValue.
struct PropSpec {
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
  Rule rule = Rule::kNone;
};

using Set = std::unordered_set<std::string_view>;

// Every fixed list and pattern, built once.
struct Tables {
  // Up to 13 base-36 digits without a leading zero. That many digits can go beyond int64 (36^13 is
  // about 1.7e20, the limit about 9.2e18), so eventRules checks the value again with
  // flakeid::Valid.
  regex::Regex flakeShape{"^[a-z]{1,4}_[1-9a-z][0-9a-z]{0,12}$"};
  regex::Regex apiKey{"^[0-9a-f]{32}$"};
  // The letters I, L, O and U are left out, which gives the same 32 symbols as kAlphabet.
  // PublicCodeValid depends on the two agreeing.
  regex::Regex userID{"^[0-9A-HJKMNP-TV-Z]{8}$"};
  // Three numbers of at most four digits, without leading zeros, then an optional alpha, beta or
  // rc with an optional number: "1.4.2" and "1.5.0-rc.1" match, "v1.4.2" and "1.5.0-dev" do not.
  regex::Regex appVersion{
      R"(^(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})(-(alpha|beta|rc)(\.(0|[1-9][0-9]{0,3}))?)?$)"};
  regex::Regex osVersion{"^(0|[1-9][0-9]{0,3})$"};
  regex::Regex language{"^[a-z]{2,3}(-[A-Z]{2})?$"};
  // Anchored at the start, so it catches "~/x", "C:\x" and a leading double backslash, while a
  // title such as "AC/DC" gets through.
  regex::Regex pathPrefix{R"(^(~[/\\]|[A-Za-z]:[/\\]|\\\\))"};
  // Needs text without blanks on both sides of the @ and a dot after it, so "Live @ Home" is not
  // taken for an address.
  regex::Regex emailShape{R"([^\s@]+@[^\s@]+\.[^\s@]+)"};

  std::array<std::string_view, 12> eventMembers = {
      "device_id",   "user_id",  "event_type", "time",       "insert_id", "ip",
      "app_version", "platform", "os_name",    "os_version", "language",  "event_properties"};
  Set eventTypes = {"app_opened",        "feature_used",      "settings_changed",
                    "playback_started",  "playback_stopped",  "playback_failed",
                    "track_changed",     "search_performed",  "favorite_changed",
                    "account_signed_in", "account_signed_out"};
  // The OS names that may appear with each platform. The keys also serve as the list of valid
  // platforms.
  std::unordered_map<std::string_view, Set> platforms = {
      {"desktop", {"macos", "windows", "linux"}},
      {"phone", {"ios", "android"}},
      {"tablet", {"ipados", "android"}},
      {"watch", {"watchos", "wearos"}},
      {"car", {"ios", "android"}},
      {"tv", {"tvos", "android", "tizen", "webos"}}};
  // Has to contain each name used in platforms; one that is absent here would be refused before
  // the two are compared.
  Set osNames = {"macos", "windows", "linux",  "ios",   "ipados", "watchos",
                 "tvos",  "android", "wearos", "tizen", "webos"};
  // An event type without an entry, such as app_opened, may carry no properties.
  std::unordered_map<std::string_view, PropSpec> props = {
      {"feature_used", {{"feature"}, {}, Rule::kNone}},
      {"settings_changed", {{"setting"}, {}, Rule::kNone}},
      {"playback_started",
       {{"station_kind"}, {"station_id", "station_name", "genre"}, Rule::kStation}},
      {"playback_stopped",
       {{"station_kind", "duration_s", "reason"}, {"station_id", "station_name"}, Rule::kStation}},
      {"playback_failed",
       {{"error_class", "station_kind"}, {"station_id", "station_name"}, Rule::kStation}},
      {"track_changed",
       {{"station_kind", "station_id", "station_name", "track_title"},
        {"track_artist"},
        Rule::kCatalog}},
      {"search_performed", {{"search_text", "result_count"}, {}, Rule::kNone}},
      {"favorite_changed",
       {{"action", "station_kind"}, {"station_id", "station_name"}, Rule::kStation}}};

  Set features = {"search", "favorites", "eq", "export", "import", "sleep_timer"};
  Set settings = {"launch_at_login",
                  "dock_icon",
                  "tray_title",
                  "panel_view",
                  "cover_colors",
                  "compact_list",
                  "station_logos",
                  "cover_search",
                  "logo_download",
                  "track_notifications",
                  "interface_language",
                  "on_launch",
                  "resume_after_sleep",
                  "pause_disconnect",
                  "pause_buffer_limit",
                  "stream_quality",
                  "fade",
                  "hide_unavailable_in_region",
                  "nearby_location",
                  "provider_in_search",
                  "global_shortcut",
                  "media_keys",
                  "eq_enabled",
                  "eq_auto_genre",
                  "eq_station_preset",
                  "proxy",
                  "update_check",
                  "update_channel",
                  "reset_settings",
                  "clear_history"};
  Set genres = {"pop",
                "rock",
                "classic-rock",
                "hard-rock",
                "alternative",
                "indie",
                "punk",
                "metal",
                "electronic",
                "dance",
                "house",
                "techno",
                "trance",
                "drum-and-bass",
                "ambient",
                "chillout",
                "easy-listening",
                "adult-contemporary",
                "jazz",
                "blues",
                "rnb",
                "hip-hop",
                "reggae",
                "country",
                "folk",
                "world",
                "latin",
                "regional-mexican",
                "schlager",
                "classical",
                "soundtracks",
                "oldies",
                "disco",
                "christian",
                "religion",
                "christmas",
                "news",
                "talk",
                "culture",
                "sports",
                "humor",
                "kids",
                "audiobooks",
                "chanson",
                "variety"};
  Set reasons = {"user_stop", "station_switch", "sleep_timer", "failure", "app_quit", "system"};
  Set errorClasses = {"networkUnavailable",     "connectionTimeout",
                      "connectionFailed",       "serverError",
                      "authenticationRequired", "accessDenied",
                      "regionUnavailable",      "stationRemoved",
                      "unsupportedFormat",      "playlistInvalid",
                      "invalidInput",           "codecMissing",
                      "internalDecoderFailure", "bufferStorageUnavailable",
                      "outputUnavailable"};
  // Only these members, directly under event_properties, get the lenient value check.
  Set freeText = {"station_name", "track_title", "track_artist", "search_text"};

  // Names are compared whole, after lower-casing and without "_" and "-", so entries must be
  // written in that form. "name" is refused, but "station_name" is not.
  Set forbiddenNames = {"ip",
                        "userid",
                        "userproperties",
                        "groups",
                        "groupproperties",
                        "locationlat",
                        "locationlng",
                        "country",
                        "region",
                        "city",
                        "dma",
                        "idfa",
                        "idfv",
                        "adid",
                        "androidid",
                        "androidappsetid",
                        "devicebrand",
                        "devicemanufacturer",
                        "devicemodel",
                        "carrier",
                        "useragent",
                        "price",
                        "quantity",
                        "revenue",
                        "productid",
                        "revenuetype",
                        "currency",
                        "email",
                        "name",
                        "displayname",
                        "pin"};
  // These are refused anywhere inside a folded name, so "profile" fails on "file". The array size
  // must equal the number of entries: a spare slot would be an empty fragment, which is found in
  // any name, and even device_id would be refused.
  std::array<std::string_view, 19> forbiddenFragments = {
      "stream", "network",  "album",    "url",    "uri",    "path",   "file",
      "dir",    "password", "passwd",   "token",  "secret", "cookie", "credential",
      "email",  "username", "hostname", "serial", "account"};
};

// Built on the first call; the language makes that initialization happen once even with several
// threads. The sets hold views of string literals, which last as long as the program.
const Tables& T() {
  static const Tables t;
  return t;
}

// ---- privacy pass ----

bool forbiddenName(std::string_view name, bool eventLevel) {
  // Folding makes spellings equal: "User-ID", "user_id" and "userId" all become "userid".
  std::string n = base::unicode::SimpleLower(name);
  std::erase_if(n, [](char c) { return c == '_' || c == '-'; });
  // These two are regular members of an event but stay forbidden at other levels, for example
  // inside event_properties.
  if (eventLevel && (n == "ip" || n == "userid")) return false;
  if (T().forbiddenNames.contains(n)) return true;
  return std::any_of(T().forbiddenFragments.begin(), T().forbiddenFragments.end(),
                     [&](std::string_view f) { return n.find(f) != std::string::npos; });
}

// The strict form refuses "@" or a backslash anywhere and a leading "/" or "~". Free text needs
// more room, so the lenient form looks for the shape of an address or a path prefix instead. "://"
// is refused in both.
bool forbiddenValue(std::string_view s, bool lenient) {
  if (s.find("://") != std::string_view::npos) return true;
  if (lenient) return T().emailShape.PartialMatch(s) || T().pathPrefix.PartialMatch(s);
  return s.find_first_of("@\\") != std::string_view::npos || s.starts_with('/') ||
         s.starts_with('~');
}

// Walks the tree depth first and stops at the first failure. The lenient flag matters only for a
// string; objects and arrays work it out anew for what they hold.
base::Result<void> scan(json::Value v, Level level, bool lenient) {
  switch (v.Kind()) {
    case json::ValueKind::kObject:
      for (json::Member m : v.Members()) {
        if (forbiddenName(m.Name(), level == Level::kEvent)) {
          return Fail("schema", "AN13", "forbidden member name");
        }
        // The level moves on only along request, events, event, event_properties. Anything nested
        // elsewhere is kOther and gets the strict rules.
        Level inner = Level::kOther;
        if (level == Level::kRequest && m.Name() == "events") inner = Level::kEventsArray;
        if (level == Level::kEvent && m.Name() == "event_properties") inner = Level::kProps;
        bool soft = level == Level::kProps && T().freeText.contains(m.Name());
        SONAVEL_RETURN_IF_ERROR(scan(m.Val, inner, soft));
      }
      return base::Ok();
    case json::ValueKind::kArray:
      for (json::Value e : v.Elements()) {
        // Elements are scanned strictly, so a list placed under a free-text name does not inherit
        // the leniency.
        SONAVEL_RETURN_IF_ERROR(
            scan(e, level == Level::kEventsArray ? Level::kEvent : Level::kOther, false));
      }
      return base::Ok();
    case json::ValueKind::kString:
      if (forbiddenValue(v.String(), lenient)) {
        return Fail("schema", "AN14", "value looks like a URL, an e-mail address, or a path");
      }
      return base::Ok();
    // Numbers, booleans and null have nothing to scan; whether they belong there is decided by the
    // schema checks.
    default:
      return base::Ok();
  }
}

base::Result<json::Document> precheck(std::string_view bytes, size_t cap, Level level) {
  // Compared before parsing, so an oversized document costs no parse. A size equal to the cap
  // passes.
  if (bytes.size() > cap) return Fail("too-large", "", "document over the size cap");
  auto doc = json::Parse(bytes, {.maxBytes = cap,
                                 .duplicates = json::Duplicates::kRefuseFolded,
                                 .strings = json::StringMode::kStrict,
                                 .allowTrailing = true});
  if (!doc) return Fail("parse", "", "document is not strict JSON");
  // The parser is told to accept trailing data, so that it can be refused here with a message of
  // its own.
  if (doc->End() != bytes.size()) return Fail("parse", "", "data after the document");
  if (!doc->Root().IsObject()) return Fail("parse", "", "top-level value is not an object");
  // The scan runs ahead of the schema checks, so a forbidden name is reported as AN13 and not as
  // an unknown member.
  SONAVEL_RETURN_IF_ERROR(scan(doc->Root(), level, false));
  return std::move(*doc);
}

// ---- schema ----

std::optional<std::string_view> Text(json::Value obj, std::string_view name) {
  // An absent member and one that is not a string give the same nullopt. Where the difference
  // matters, the caller asks Find first.
  auto v = obj.Find(name);
  if (!v || !v->IsString()) return std::nullopt;
  return v->String();
}

// Takes whole numbers that ParseInt64 does not, if their double value has no fraction: 95.0 can
// pass as 95, while 1.5 gives nullopt. Within 1e15 a double holds integers exactly, so the cast
// loses nothing.
std::optional<int64_t> asInt(json::Value v) {
  if (!v.IsNumber()) return std::nullopt;
  if (auto i = json::ParseInt64(v.Raw())) return *i;
  auto d = json::ParseDouble(v.Raw());
  if (!d || *d < -1e15 || *d > 1e15 || std::trunc(*d) != *d) return std::nullopt;
  return static_cast<int64_t>(*d);
}

// The size comparison comes first because it keeps the index at prefix.size() in range. The
// underscore check stops a longer prefix from passing: "sta_1" starts with "st" but has an "a"
// where "_" must be.
bool FlakeWithPrefix(std::string_view s, std::string_view prefix) {
  return s.size() > prefix.size() && s.starts_with(prefix) && s[prefix.size()] == '_' &&
         T().flakeShape.FullMatch(s);
}

// Both limits are in milliseconds and are themselves accepted.
constexpr int64_t kTimeMin = 1704067200000;             // 2024-01-01T00:00:00Z
constexpr int64_t kTimeMax = kTimeMin + 2398377600000;  // 2100-01-01T00:00:00Z

base::Error MissingOrInvalid(std::string_view name) {
  return Schema(fmt::format("{} missing or invalid", name));
}

// Goes by the member's name alone, whatever the event type. checkProps has by then made sure that
// the name belongs to the event.
base::Result<void> checkPropValue(std::string_view name, json::Value v) {
  const Tables& t = T();
  auto invalid = [] { return Schema("event_properties value is invalid"); };
  auto oneOf = [&](const Set& set) -> base::Result<void> {
    if (!v.IsString() || !set.contains(v.String())) return invalid();
    return base::Ok();
  };
  auto range = [&](int64_t lo, int64_t hi) -> base::Result<void> {
    auto i = asInt(v);
    if (!i || *i < lo || *i > hi) return invalid();
    return base::Ok();
  };
  auto text = [&](size_t lo, size_t hi) -> base::Result<void> {
    if (!v.IsString()) return invalid();
    std::string_view s = v.String();
    // Length is counted in characters, so 120 Cyrillic letters pass although they take 240 bytes.
    size_t n = base::utf8::RuneCount(s);
    if (n < lo || n > hi) return Fail("schema", "AN16", "free text length is out of range");
    for (auto c : s) {
      // The cast is needed where char is signed: bytes of multi-byte characters would be negative
      // there and count as control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return Fail("schema", "AN16", "free text has a control character");
      }
    }
    return base::Ok();
  };
  if (name == "feature") return oneOf(t.features);
  if (name == "setting") return oneOf(t.settings);
  if (name == "station_kind") {
    if (!v.IsString() || (v.String() != "catalog" && v.String() != "custom")) return invalid();
    return base::Ok();
  }
  if (name == "station_id") {
    if (!v.IsString() || !FlakeWithPrefix(v.String(), "st")) return invalid();
    return base::Ok();
  }
  if (name == "station_name" || name == "track_title" || name == "track_artist") {
    return text(1, 120);
  }
  if (name == "search_text") return text(1, 64);
  if (name == "genre") return oneOf(t.genres);
  // The upper limit is included: 86400 passes and 86401 is refused.
  if (name == "duration_s") return range(0, 86400);
  if (name == "reason") return oneOf(t.reasons);
  if (name == "error_class") return oneOf(t.errorClasses);
  if (name == "result_count") return range(0, 100000);
  if (name == "action") {
    if (!v.IsString() || (v.String() != "added" && v.String() != "removed")) return invalid();
    return base::Ok();
  }
  // Reached by a name that PropSpec lists but no branch above handles, so a half-added property is
  // refused rather than let through unchecked.
  return invalid();
}

base::Result<void> checkProps(std::string_view type, json::Value event) {
  std::optional<json::Value> props = event.Find("event_properties");
  if (props && !props->IsObject()) return Schema("event_properties is not an object");
  auto entry = T().props.find(type);
  if (entry == T().props.end()) {
    // For such an event an absent member and an empty object are both accepted.
    if (props && props->Size() != 0) return Schema("event_properties must be empty");
    return base::Ok();
  }
  if (!props) return Schema("event_properties missing");
  const PropSpec& p = entry->second;
  auto listed = [](const std::vector<std::string_view>& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  // Foreign members are refused before missing ones are looked for, so an event with both faults
  // reports the foreign one.
  for (json::Member m : props->Members()) {
    if (!listed(p.required, m.Name()) && !listed(p.optional, m.Name())) {
      return Schema("event_properties member does not belong to the event");
    }
  }
  // A custom station's title event lacks the catalog members it requires;
  // it is refused for what it is, a title of a station that is not in the
  // catalog, before the members it could never have are missed.
  if (auto kind = props->Find("station_kind");
      p.rule == Rule::kCatalog && kind && !(kind->IsString() && kind->String() == "catalog")) {
    return Fail("schema", "AN15", "track_changed needs a catalog station");
  }
  for (std::string_view r : p.required) {
    if (!props->Find(r)) return Schema("event_properties member missing");
  }
  // Values are checked only once the set of members is right.
  for (json::Member m : props->Members()) {
    SONAVEL_RETURN_IF_ERROR(checkPropValue(m.Name(), m.Val));
  }
  std::optional<std::string_view> kind = Text(*props, "station_kind");
  if (p.rule == Rule::kCatalog && kind != "catalog") {
    return Fail("schema", "AN15", "track_changed needs a catalog station");
  }
  if (p.rule != Rule::kNone) {
    // For these events station_kind is required and its value has been checked, so anything but
    // "catalog" below is "custom".
    if (kind == "catalog") {
      // Both members are optional in the lists of most station events, because a custom station
      // has neither; for a catalog station they become mandatory here. A genre stays optional.
      if (!props->Find("station_id") || !props->Find("station_name")) {
        return Fail("schema", "AN15", "catalog station needs station_id and station_name");
      }
    } else if (props->Find("station_id") || props->Find("station_name") || props->Find("genre")) {
      return Fail("schema", "AN15", "custom station has no station_id, station_name, or genre");
    }
  }
  return base::Ok();
}

// Stops at the first failure, so the order of the checks decides which one is reported. An event
// that passes has the texts that eventRules dereferences.
base::Result<void> checkEventSchema(json::Value event) {
  const Tables& t = T();
  for (json::Member m : event.Members()) {
    if (std::find(t.eventMembers.begin(), t.eventMembers.end(), m.Name()) == t.eventMembers.end()) {
      return Schema("unknown event member");
    }
  }
  // An absent member, one of the wrong type and a malformed one all end in the same "missing or
  // invalid" message.
  auto text = [&](std::string_view name, auto ok) -> base::Result<void> {
    std::optional<std::string_view> s = Text(event, name);
    if (!s || !ok(*s)) return MissingOrInvalid(name);
    return base::Ok();
  };
  SONAVEL_RETURN_IF_ERROR(
      text("device_id", [](std::string_view s) { return FlakeWithPrefix(s, "ins"); }));
  // The only optional text. Find is asked first so that a user_id that is not a string fails
  // instead of passing as absent.
  if (event.Find("user_id")) {
    SONAVEL_RETURN_IF_ERROR(
        text("user_id", [&](std::string_view s) { return t.userID.FullMatch(s); }));
  }
  SONAVEL_RETURN_IF_ERROR(
      text("event_type", [&](std::string_view s) { return t.eventTypes.contains(s); }));
  std::optional<json::Value> time = event.Find("time");
  std::optional<int64_t> ms = time ? asInt(*time) : std::nullopt;
  if (!ms || *ms < kTimeMin || *ms > kTimeMax) return MissingOrInvalid("time");
  SONAVEL_RETURN_IF_ERROR(
      text("insert_id", [](std::string_view s) { return FlakeWithPrefix(s, "evt"); }));
  // Only this literal is accepted, so a real address cannot be put in the member.
  SONAVEL_RETURN_IF_ERROR(text("ip", [](std::string_view s) { return s == "$remote"; }));
  SONAVEL_RETURN_IF_ERROR(
      text("app_version", [&](std::string_view s) { return t.appVersion.FullMatch(s); }));
  SONAVEL_RETURN_IF_ERROR(
      text("platform", [&](std::string_view s) { return t.platforms.contains(s); }));
  SONAVEL_RETURN_IF_ERROR(
      text("os_name", [&](std::string_view s) { return t.osNames.contains(s); }));
  SONAVEL_RETURN_IF_ERROR(
      text("os_version", [&](std::string_view s) { return t.osVersion.FullMatch(s); }));
  SONAVEL_RETURN_IF_ERROR(
      text("language", [&](std::string_view s) { return t.language.FullMatch(s); }));
  // The dereference relies on the event_type check above.
  return checkProps(*Text(event, "event_type"), event);
}

// Runs on an event that passed checkEventSchema, so every text it reads is there.
base::Result<void> eventRules(json::Value event) {
  if (!flakeid::Valid("ins", *Text(event, "device_id"))) {
    return Fail("schema", "AN9", "device_id does not fit in int64");
  }
  if (!flakeid::Valid("evt", *Text(event, "insert_id"))) {
    return Fail("schema", "AN9", "insert_id does not fit in int64");
  }
  // An event without a user_id skips this check.
  if (auto user = Text(event, "user_id"); user && !PublicCodeValid(*user)) {
    return Fail("schema", "AN11", "user_id has a wrong check symbol");
  }
  // A custom station has no station_id, and some events have no properties at all; both pass.
  if (auto props = event.Find("event_properties")) {
    if (auto id = Text(*props, "station_id"); id && !flakeid::Valid("st", *id)) {
      return Fail("schema", "AN15", "station_id does not fit in int64");
    }
  }
  // at() throws for an unknown key; checkEventSchema has already matched the platform against the
  // same map.
  const Set& allowed = T().platforms.at(*Text(event, "platform"));
  // Each value is valid alone, but the pair may not be: "desktop" with "ios" fails here, as
  // "semantic" and not "schema".
  if (!allowed.contains(*Text(event, "os_name"))) {
    return Fail("semantic", "AN7", "os_name does not match platform");
  }
  return base::Ok();
}

// A symbol's position is its value: "A" is 10 and "Z" is 31.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

// Gives, for example, "analytics: schema (AN16): free text length is out of range", or without a
// rule "analytics: parse: data after the document".
std::string CheckError::Text() const {
  if (Rule.empty()) return fmt::format("analytics: {}: {}", Kind, Msg);
  return fmt::format("analytics: {} ({}): {}", Kind, Rule, Msg);
}

// The eighth symbol is a check symbol over the first seven, in the manner of the Luhn scheme but
// in base 32.
bool PublicCodeValid(std::string_view code) {
  // The pattern guarantees eight symbols that are all in kAlphabet, so the indexes below are in
  // range and find cannot miss.
  if (!T().userID.FullMatch(code)) return false;
  int sum = 0;
  int factor = 2;
  // Runs from the seventh symbol back to the first, with factors 2, 1, 2 and so on.
  for (size_t i = 7; i-- > 0;) {
    int product = static_cast<int>(kAlphabet.find(code[i])) * factor;
    // Adds the two base-32 digits of the product: "Z" doubled is 62, which counts as 1 + 30 = 31.
    sum += product / 32 + product % 32;
    factor = factor == 2 ? 1 : 2;
  }
  // For "0000001" the sum is 2, so the check symbol has value 30 and the full code is "0000001Y".
  // The outer remainder turns 32 into 0 when the sum is a multiple of 32.
  return code[7] == kAlphabet[(32 - sum % 32) % 32];
}

base::Result<void> ValidateEvent(std::string_view event) {
  // The scan starts at the event level, as the root is itself the event; otherwise its "ip" member
  // would be refused by name.
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, precheck(event, kMaxEventBytes, Level::kEvent));
  SONAVEL_RETURN_IF_ERROR(checkEventSchema(doc.Root()));
  return eventRules(doc.Root());
}

base::Result<void> ValidateRequest(std::string_view body) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, precheck(body, kMaxRequestBytes, Level::kRequest));
  json::Value root = doc.Root();
  for (json::Member m : root.Members()) {
    if (m.Name() != "api_key" && m.Name() != "events") return Schema("unknown request member");
  }
  std::optional<std::string_view> key = Text(root, "api_key");
  if (!key || !T().apiKey.FullMatch(*key)) return Schema("api_key missing or malformed");
  std::optional<json::Value> events = root.Find("events");
  if (!events || !events->IsArray() || events->Size() < 1 || events->Size() > 10) {
    return Schema("events must hold 1 to 10 items");
  }
  // All events pass the schema before the next loop starts, since that loop dereferences their
  // texts.
  for (json::Value e : events->Elements()) {
    if (!e.IsObject()) return Schema("event is not an object");
    SONAVEL_RETURN_IF_ERROR(checkEventSchema(e));
  }
  json::Value first = events->At(0);
  // Holds views, not copies, so doc has to stay alive until the loop is done.
  std::set<std::string_view> inserts;
  for (json::Value e : events->Elements()) {
    SONAVEL_RETURN_IF_ERROR(eventRules(e));
    if (Text(e, "device_id") != Text(first, "device_id")) {
      return Fail("semantic", "AN5", "device_id differs between events");
    }
    // Optionals are compared: two events without a user_id agree, but one with and one without do
    // not.
    if (Text(e, "user_id") != Text(first, "user_id")) {
      return Fail("semantic", "AN12", "user_id differs between events");
    }
    // insert reports false in second when the id is already in the set, so the later of two equal
    // ids fails.
    if (!inserts.insert(*Text(e, "insert_id")).second) {
      return Fail("semantic", "AN6", "insert_id repeats");
    }
  }
  return base::Ok();
}

// Uses the same set as the check of the "genre" member, so a genre accepted here passes there too.
// The match is exact: "jazz" is found, "Jazz" and an empty genre are not.
bool ReportableGenre(std::string_view genre) { return T().genres.contains(genre); }

}  // namespace sonavel::analytics
