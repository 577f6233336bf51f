/*
 * Turns events into one-line JSON and back, and holds them to a fixed catalog of kinds. Writing
 * goes through Event::appendJSON, which runs check() and then appends the members in a fixed
 * order. Reading goes through decodeEvent, which parses the line, fills an Event member by member
 * and runs the same check() last. canonicalSize() repeats the writer's choice of optional members,
 * so a change to one has to be made in the other too.
 */
#include "diag/event.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json/number.h"
#include "base/json/scan.h"
#include "base/json/write.h"

namespace sonavel::diag {
namespace {

// What check() holds one kind to. `gen` permits a generation without demanding one, so a "retry"
// that lacks it passes. `attrs` lists permitted names; a missing attribute is no error.
struct eventSpec {
  int order;
  bool gen;
  std::vector<std::string_view> attrs;
};

// The map is never deleted, so code running during static destruction can still look a kind up.
// Keys and attribute names are views of string literals, which live as long as the program; a view
// of a temporary string would dangle here.
const std::unordered_map<std::string_view, eventSpec>& Catalog() {
  static const auto* catalog = new std::unordered_map<std::string_view, eventSpec>{
      {"session_start",
       {0,
        false,
        {"appVersion", "channel", "commit", "os", "osVersion", "arch", "locale", "runtimeVersion",
         "frameworkVersion", "cpuCount"}}},
      {"session_end", {1, false, {"reason"}}},
      {"previous_exit", {2, false, {"kind", "prevSid"}}},
      {"play_request", {3, true, {"stationID", "url", "candidate", "source"}}},
      {"transition", {4, true, {"from", "to", "ms"}}},
      {"stream_open",
       {5,
        true,
        {"url", "httpStatus", "redirects", "contentType", "codec", "bitrate", "sampleRate",
         "channels", "icy", "ms"}}},
      {"error", {6, true, {"kind", "httpStatus", "retryable", "attempt", "component", "err"}}},
      {"retry", {7, true, {"attempt", "delayMs", "reason"}}},
      {"metadata", {8, true, {"bytes", "fields", "charset", "result"}}},
      {"audio_stats", {9, true, {"underruns", "silentFrames", "reads", "maxReadUs", "rtDropped"}}},
      {"output_change", {10, false, {"routeHash", "sampleRate", "channels", "reason"}}},
      {"network", {11, false, {"online", "source"}}},
      {"power", {12, false, {"state"}}},
      {"catalog", {13, false, {"revision", "result"}}},
      {"recipes", {14, false, {"revision", "result"}}},
      {"settings_changed", {15, false, {"name"}}},
      {"search", {16, false, {"ms", "results"}}},
      {"panic", {17, false, {"taskName", "message", "stack", "signature"}}},
      {"log_dropped", {18, false, {"count"}}},
      {"log_disk_error", {19, false, {"count"}}},
      {"report", {20, false, {"action", "reportID"}}},
  };
  return *catalog;
}

// An eighteenth entry does not compile until the size is raised. Raising the size without adding
// an entry would leave an empty view at the end, and KnownCode("") would then return true.
constexpr std::array<std::string_view, 17> kCodes = {code::kNetworkUnavailable,
                                                     code::kConnectionTimeout,
                                                     code::kConnectionFailed,
                                                     code::kServerError,
                                                     code::kAuthenticationRequired,
                                                     code::kAccessDenied,
                                                     code::kRegionUnavailable,
                                                     code::kStationRemoved,
                                                     code::kUnsupportedFormat,
                                                     code::kPlaylistInvalid,
                                                     code::kInvalidInput,
                                                     code::kCanceled,
                                                     code::kCodecMissing,
                                                     code::kInternalDecoderFailure,
                                                     code::kBufferStorageUnavailable,
                                                     code::kOutputUnavailable,
                                                     code::kInternal};

template <class T>
void AppendInt(std::string& buf, T v) {
  fmt::format_to(std::back_inserter(buf), "{}", v);
}

// Runs the real encoder, so quotes and escapes count just as appendJSON writes them. A lone line
// feed measures 4: two quotes, a backslash and an n.
size_t EncodedLen(std::string_view s) {
  std::string tmp;
  appendString(tmp, s);
  return tmp.size();
}

size_t DigitsLen(uint64_t v) { return fmt::formatted_size("{}", v); }
size_t DigitsLen(int64_t v) { return fmt::formatted_size("{}", v); }

// ---- the line reader ----

// The token a streaming reader would have met at `v`, printed plainly.
std::string TokenText(const base::json::Value& v) {
  using base::json::ValueKind;
  // Strings lose their quotes, so "mono": "0" is reported as "want a number, got 0". Numbers and
  // booleans take the default branch and show their text from the line.
  switch (v.Kind()) {
    case ValueKind::kObject:
      return "{";
    case ValueKind::kArray:
      return "[";
    case ValueKind::kString:
      return std::string(v.String());
    case ValueKind::kNull:
      return "<nil>";
    default:
      return std::string(v.Raw());
  }
}

base::Error WantDelim(std::string_view delim, const base::json::Value& v) {
  return base::Error::New(fmt::format("diag: want {}, got {}", base::Q(delim), TokenText(v)));
}

base::Result<std::string> StringToken(const base::json::Value& v) {
  if (!v.IsString()) {
    return base::Error::New(fmt::format("diag: want a string, got {}", TokenText(v)));
  }
  return std::string(v.String());
}

base::Result<int64_t> IntToken(const base::json::Value& v) {
  if (!v.IsNumber()) {
    return base::Error::New(fmt::format("diag: want a number, got {}", TokenText(v)));
  }
  // Works on the raw text instead of a double, so large integers keep every digit, and 1.5 or 1e3
  // is refused rather than converted.
  return base::json::ParseInt64(v.Raw());
}

base::Result<Level> parseLevel(std::string_view s) {
  if (s == "info") return Level::kInfo;
  if (s == "warn") return Level::kWarn;
  if (s == "error") return Level::kError;
  if (s == "debug") return Level::kDebug;
  return base::Error::New(fmt::format("diag: level {}", base::Q(s)));
}

// Appends without clearing `out`, so a second "attrs" member adds to the first. Repeated keys are
// kept: {"state": "a", "state": "b"} yields two entries, which check() refuses later.
base::Result<void> decodeAttrs(const base::json::Value& obj, std::vector<attr>& out) {
  if (!obj.IsObject()) return WantDelim("{", obj);
  for (const base::json::Member& m : obj.Members()) {
    std::string key(m.Name());
    const base::json::Value& v = m.Val;
    switch (v.Kind()) {
      case base::json::ValueKind::kString:
        out.push_back(attr::Text(key, std::string(v.String())));
        break;
      case base::json::ValueKind::kBool:
        out.push_back(attr::Bool(key, v.Bool()));
        break;
      case base::json::ValueKind::kNumber: {
        SONAVEL_ASSIGN_OR_RETURN(int64_t n, base::json::ParseInt64(v.Raw()));
        out.push_back(attr::Int(key, n));
        break;
      }
      case base::json::ValueKind::kArray: {
        std::vector<std::string> list;
        for (const base::json::Value& el : v.Elements()) {
          SONAVEL_ASSIGN_OR_RETURN(std::string s, StringToken(el));
          list.push_back(std::move(s));
        }
        out.push_back(attr::List(key, std::move(list)));
        break;
      }
      case base::json::ValueKind::kObject:
        return base::Error::New(fmt::format("diag: attrs.{} is an object", key));
      case base::json::ValueKind::kNull:
        return base::Error::New(fmt::format("diag: attrs.{} is null", key));
    }
  }
  return base::Ok();
}

// An empty string fails on its length, which is how a line without "sid" is caught.
bool IsSID(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Stores each member as it is met, so the last repeat of a scalar wins, and members the line lacks
// keep the defaults of Event. Nothing is judged against the kind yet, because "ev" may come after
// "attrs" or "code".
base::Result<void> DecodeMember(std::string_view name, const base::json::Value& v, Event& e) {
  if (name == "t") {
    SONAVEL_ASSIGN_OR_RETURN(std::string s, StringToken(v));
    SONAVEL_ASSIGN_OR_RETURN(e.T, ParseMillis(s));
  } else if (name == "ev") {
    SONAVEL_ASSIGN_OR_RETURN(e.Ev, StringToken(v));
  } else if (name == "sid") {
    SONAVEL_ASSIGN_OR_RETURN(e.SID, StringToken(v));
  } else if (name == "code") {
    SONAVEL_ASSIGN_OR_RETURN(e.Code, StringToken(v));
  } else if (name == "lvl") {
    SONAVEL_ASSIGN_OR_RETURN(std::string s, StringToken(v));
    SONAVEL_ASSIGN_OR_RETURN(e.Lvl, parseLevel(s));
  } else if (name == "mono") {
    SONAVEL_ASSIGN_OR_RETURN(e.Mono, IntToken(v));
  } else if (name == "seq") {
    SONAVEL_ASSIGN_OR_RETURN(int64_t n, IntToken(v));
    e.Seq = static_cast<uint64_t>(n);
  } else if (name == "gen") {
    SONAVEL_ASSIGN_OR_RETURN(int64_t n, IntToken(v));
    e.gen = static_cast<uint64_t>(n);
    // Kept apart from the number because 0 is a valid generation: "gen": 0 counts as present and
    // is written back.
    e.hasGen = true;
  } else if (name == "repeat") {
    SONAVEL_ASSIGN_OR_RETURN(e.Repeat, IntToken(v));
  } else if (name == "attrs") {
    SONAVEL_RETURN_IF_ERROR(decodeAttrs(v, e.attrs));
  } else {
    return base::Errorf("{}: member {}", ErrSchema, base::Q(name));
  }
  return base::Ok();
}

// Reads s[i] unchecked, so the caller must know that from + n lies within `s`.
bool Digits(std::string_view s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::string_view String(Level level) noexcept {
  switch (level) {
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDebug:
      return "debug";
    default:
      return "info";
  }
}

bool KnownCode(std::string_view c) noexcept {
  return std::find(kCodes.begin(), kCodes.end(), c) != kCodes.end();
}

// The four makers fill the slot that `kind` names and leave the rest at their defaults. The
// defaulted operator== compares every slot, so a stray value in an unused one would make equal
// attributes differ.
attr attr::Text(std::string key, std::string value) {
  attr a;
  a.key = std::move(key);
  a.kind = attrKind::kText;
  a.s = std::move(value);
  return a;
}
attr attr::Int(std::string key, int64_t value) {
  attr a;
  a.key = std::move(key);
  a.kind = attrKind::kInt;
  a.i = value;
  return a;
}
attr attr::Bool(std::string key, bool value) {
  attr a;
  a.key = std::move(key);
  a.kind = attrKind::kBool;
  a.b = value;
  return a;
}
attr attr::List(std::string key, std::vector<std::string> value) {
  attr a;
  a.key = std::move(key);
  a.kind = attrKind::kList;
  a.ss = std::move(value);
  return a;
}

std::optional<AttrValue> Event::Attr(std::string_view key) const {
  for (const attr& a : attrs) {
    if (a.key != key) continue;
    switch (a.kind) {
      case attrKind::kInt:
        return AttrValue(a.i);
      case attrKind::kBool:
        return AttrValue(a.b);
      case attrKind::kList:
        return AttrValue(a.ss);
      default:
        return AttrValue(a.s);
    }
  }
  return std::nullopt;
}

// Returns the first broken rule, with the kind looked up first because the later rules need its
// spec. T, SID, Lvl and the value kinds of attributes are not examined.
base::Result<void> Event::check() const {
  auto it = Catalog().find(Ev);
  if (it == Catalog().end()) return base::Errorf("{}: ev {}", ErrSchema, base::Q(Ev));
  const eventSpec& spec = it->second;
  if (hasGen && !spec.gen) return base::Errorf("{}: gen on {}", ErrSchema, Ev);
  // Equal sides are the refusal: an "error" without a code (true, true), or another kind with one
  // (false, false).
  if ((Ev == "error") == Code.empty()) return base::Errorf("{}: code on {}", ErrSchema, Ev);
  if (!Code.empty() && !KnownCode(Code)) {
    return base::Errorf("{}: code {}", ErrSchema, base::Q(Code));
  }
  for (size_t i = 0; i < attrs.size(); ++i) {
    const std::string& key = attrs[i].key;
    if (std::find(spec.attrs.begin(), spec.attrs.end(), key) == spec.attrs.end()) {
      return base::Errorf("{}: attrs.{} on {}", ErrSchema, key, Ev);
    }
    // This inner scan stays short however many attributes arrive. The largest kinds permit 10
    // names, so an eleventh attribute is either unknown or a repeat and ends the loop.
    for (size_t j = 0; j < i; ++j) {
      if (attrs[j].key == key) return base::Errorf("{}: duplicate attrs.{}", ErrSchema, key);
    }
  }
  return base::Ok();
}

void appendString(std::string& buf, std::string_view s) {
  base::json::AppendString(buf, s, base::json::Escaping::kMinimal);
}

// appendJSON passes ", " as `listSep` and canonicalSize() passes ",". The list a, b takes 10 bytes
// as ["a", "b"] and 9 as ["a","b"].
void appendValue(std::string& buf, const attr& a, std::string_view listSep) {
  switch (a.kind) {
    case attrKind::kInt:
      AppendInt(buf, a.i);
      break;
    case attrKind::kBool:
      buf += a.b ? "true" : "false";
      break;
    case attrKind::kList:
      buf += '[';
      for (size_t i = 0; i < a.ss.size(); ++i) {
        if (i > 0) buf += listSep;
        appendString(buf, a.ss[i]);
      }
      buf += ']';
      break;
    default:
      appendString(buf, a.s);
      break;
  }
}

base::Result<void> Event::appendJSON(std::string& buf) const {
  // Has to stay ahead of the first append, since nothing below removes text from `buf` again after
  // a refusal.
  SONAVEL_RETURN_IF_ERROR(check());
  buf += "{\"t\": ";
  appendString(buf, FormatMillis(T));
  buf += ", \"mono\": ";
  AppendInt(buf, std::max<int64_t>(Mono, 0));
  buf += ", \"seq\": ";
  AppendInt(buf, Seq);
  buf += ", \"sid\": ";
  appendString(buf, SID);
  buf += ", \"lvl\": ";
  appendString(buf, String(Lvl));
  buf += ", \"ev\": ";
  appendString(buf, Ev);
  if (hasGen) {
    buf += ", \"gen\": ";
    AppendInt(buf, gen);
  }
  if (!Code.empty()) {
    buf += ", \"code\": ";
    appendString(buf, Code);
  }
  // Both 0, the default, and 1 are left out, so a Repeat of 1 reads back as 0.
  if (Repeat > 1) {
    buf += ", \"repeat\": ";
    AppendInt(buf, Repeat);
  }
  if (!attrs.empty()) {
    buf += ", \"attrs\": {";
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (i > 0) buf += ", ";
      appendString(buf, attrs[i].key);
      buf += ": ";
      appendValue(buf, attrs[i], ", ");
    }
    buf += '}';
  }
  buf += '}';
  return base::Ok();
}

// Adds up lengths without building the sorted text, since order does not change the sum. It does
// not call check(), so an event that appendJSON refuses still gets a size.
size_t Event::canonicalSize() const {
  // name + 3 (two quotes and a colon) + the value, per member; then the
  // commas between members and the two braces.
  size_t members = 6;
  size_t total = (1 + 3 + EncodedLen(FormatMillis(T))) +
                 (4 + 3 + DigitsLen(std::max<int64_t>(Mono, 0))) + (3 + 3 + DigitsLen(Seq)) +
                 (3 + 3 + EncodedLen(SID)) + (3 + 3 + EncodedLen(String(Lvl))) +
                 (2 + 3 + EncodedLen(Ev));
  if (hasGen) {
    total += 3 + 3 + DigitsLen(gen);
    ++members;
  }
  if (!Code.empty()) {
    total += 4 + 3 + EncodedLen(Code);
    ++members;
  }
  if (Repeat > 1) {
    total += 6 + 3 + DigitsLen(Repeat);
    ++members;
  }
  if (!attrs.empty()) {
    // Two braces plus n - 1 commas; the emptiness test above keeps the subtraction from wrapping.
    // For {"state":"suspend"} this is 2, and the loop adds 7 + 1 + 9 to make 19.
    size_t obj = 2 + (attrs.size() - 1);
    for (const attr& a : attrs) {
      std::string v;
      appendValue(v, a, ",");
      obj += EncodedLen(a.key) + 1 + v.size();
    }
    total += 5 + 3 + obj;
    ++members;
  }
  return total + members + 1;
}

base::Result<Event> decodeEvent(std::string_view line) {
  base::json::ParseOptions opts;
  opts.maxBytes = line.size() + 1;
  opts.duplicates = base::json::Duplicates::kAllow;
  opts.strings = base::json::StringMode::kReplace;
  // Lets the parser stop after the first value, so that the End() test below can report the rest.
  // That test follows the member loop, so a bad member is reported ahead of trailing data.
  opts.allowTrailing = true;
  SONAVEL_ASSIGN_OR_RETURN(base::json::Document doc, base::json::Parse(line, opts));
  base::json::Value root = doc.Root();
  if (!root.IsObject()) return WantDelim("{", root);
  Event e;
  for (const base::json::Member& m : root.Members()) {
    SONAVEL_RETURN_IF_ERROR(DecodeMember(m.Name(), m.Val, e));
  }
  if (doc.End() != line.size()) return base::Error::New("diag: data after the event");
  // check() does not look at the SID, so it is tested here. A line with a bad SID and an unknown
  // kind gives ErrBadSID.
  if (!IsSID(e.SID)) return ErrBadSID;
  SONAVEL_RETURN_IF_ERROR(e.check());
  return e;
}

bool pluginEvent(const Event& e) {
  for (std::string_view key : {"component", "taskName"}) {
    for (const attr& a : e.attrs) {
      if (a.key != key) continue;
      if (a.kind == attrKind::kText && std::string_view(a.s).starts_with("plugin.")) return true;
      // Leaves the inner loop alone: the first "component" settles that key, and the search goes
      // on with "taskName". Component "library" with taskName "plugin.x" therefore gives true.
      break;
    }
  }
  return false;
}

std::string FormatMillis(base::timeutil::Time t) {
  return base::timeutil::FormatRFC3339(t, base::timeutil::Fraction::kMillis);
}

// The length test comes first so that the fixed indexes stay within the text. The shape covers
// digits and separators only: month 13 passes it, and ranges are left to ParseRFC3339.
base::Result<base::timeutil::Time> ParseMillis(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ and nothing else.
  bool shape = text.size() == 24 && Digits(text, 0, 4) && text[4] == '-' && Digits(text, 5, 2) &&
               text[7] == '-' && Digits(text, 8, 2) && text[10] == 'T' && Digits(text, 11, 2) &&
               text[13] == ':' && Digits(text, 14, 2) && text[16] == ':' && Digits(text, 17, 2) &&
               text[19] == '.' && Digits(text, 20, 3) && text[23] == 'Z';
  auto t = shape ? base::timeutil::ParseRFC3339(text) : base::Result<base::timeutil::Time>();
  if (!shape || !t.has_value()) {
    return base::Error::New(fmt::format("diag: bad time {}", base::Q(text)));
  }
  return *t;
}

}  // namespace sonavel::diag
