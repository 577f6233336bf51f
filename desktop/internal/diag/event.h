// Diagnostic events: the record, the closed catalog of 21 kinds with their
// permitted attributes, and the one-line JSON form ("event.v1") in which the
// log writes them.
//
// Producers do not fill events by hand: they call the typed constructors of
// builders.h and hand the result to `diag::Emit` (log.h). The log stamps
// `T`, `Mono` and `SID`, and the writer sets `Seq` and `Repeat`.
//
//   diag::Emit(diag::Power("suspend"));
//
// A line, as `appendJSON` writes it (no newline; the file writer adds one):
//
//   {"t": "2025-01-31T08:09:10.123Z", "mono": 0, "seq": 0, "sid": "0123…",
//    "lvl": "info", "ev": "power", "attrs": {"state": "suspend"}}
//
// Errors: every schema refusal wraps ErrSchema; the line reader's own
// refusals ("diag: level …", "diag: bad sid", …) and the JSON reader's and
// number parser's errors are returned as they are.
//
// Thread safety: `Event` is a plain value; the catalog is built once on
// first use and never changes, so every function here may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::diag {

// An event that breaks the catalog (unknown kind, generation or code where
// the kind has none, an attribute the kind does not permit, a repeated one).
inline const base::ErrorId ErrSchema{"diag: not allowed by event.v1"};
// A session ID that is not 32 lower-case hex digits (lines, crash records).
inline const base::ErrorId ErrBadSID{"diag: bad sid"};

// Severity, one byte; values above 3 print as "info".
enum class Level : uint8_t { kInfo = 0, kWarn = 1, kError = 2, kDebug = 3 };
// "info", "warn", "error", "debug"; "info" for any other value.
std::string_view String(Level level) noexcept;

// The error codes an "error" event may carry, in their fixed order.
namespace code {
inline constexpr std::string_view kNetworkUnavailable = "networkUnavailable";
inline constexpr std::string_view kConnectionTimeout = "connectionTimeout";
inline constexpr std::string_view kConnectionFailed = "connectionFailed";
inline constexpr std::string_view kServerError = "serverError";
inline constexpr std::string_view kAuthenticationRequired = "authenticationRequired";
inline constexpr std::string_view kAccessDenied = "accessDenied";
inline constexpr std::string_view kRegionUnavailable = "regionUnavailable";
inline constexpr std::string_view kStationRemoved = "stationRemoved";
inline constexpr std::string_view kUnsupportedFormat = "unsupportedFormat";
inline constexpr std::string_view kPlaylistInvalid = "playlistInvalid";
inline constexpr std::string_view kInvalidInput = "invalidInput";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kCodecMissing = "codecMissing";
inline constexpr std::string_view kInternalDecoderFailure = "internalDecoderFailure";
inline constexpr std::string_view kBufferStorageUnavailable = "bufferStorageUnavailable";
inline constexpr std::string_view kOutputUnavailable = "outputUnavailable";
inline constexpr std::string_view kInternal = "internal";
}  // namespace code

// True for one of the 17 codes above.
bool KnownCode(std::string_view c) noexcept;

enum class attrKind : uint8_t { kText = 0, kInt = 1, kBool = 2, kList = 3 };

// One attribute: its key, its kind and the value slot of that kind (the
// other slots stay zero).
struct attr {
  std::string key;
  attrKind kind = attrKind::kText;
  std::string s;
  int64_t i = 0;
  bool b = false;
  std::vector<std::string> ss;

  static attr Text(std::string key, std::string value);
  static attr Int(std::string key, int64_t value);
  static attr Bool(std::string key, bool value);
  static attr List(std::string key, std::vector<std::string> value);

  bool operator==(const attr&) const = default;
};

// An attribute's value typed by its kind.
using AttrValue = std::variant<std::string, int64_t, bool, std::vector<std::string>>;

struct Event {
  base::timeutil::Time T{};  // stamped by the log
  int64_t Mono = 0;          // ms since the log opened; stamped by the log
  uint64_t Seq = 0;          // set by the writer
  std::string SID;           // stamped by the log
  Level Lvl = Level::kInfo;
  std::string Ev;      // the kind
  std::string Code;    // "error" events only
  int64_t Repeat = 0;  // set by the writer: 1 for a single event
  uint64_t gen = 0;
  bool hasGen = false;
  std::vector<attr> attrs;

  // The value of the first attribute with `key`, or nothing.
  std::optional<AttrValue> Attr(std::string_view key) const;
  // The generation and whether it is present.
  std::pair<uint64_t, bool> Gen() const noexcept { return {gen, hasGen}; }

  // No error when the event obeys the catalog; else the first refusal,
  // wrapping ErrSchema: "…: ev \"x\"", "…: gen on x", "…: code on x",
  // "…: code \"x\"", "…: attrs.k on x", "…: duplicate attrs.k".
  base::Result<void> check() const;
  // Appends the event's line to `buf`; on a check error `buf` is unchanged.
  base::Result<void> appendJSON(std::string& buf) const;
  // Byte length of the canonical form (no white space, members and
  // attributes sorted by name), against which reports are budgeted.
  size_t canonicalSize() const;
};

// Appends `s` as a JSON string: quote and backslash escaped, \b \t \n \f \r,
// other bytes below 0x20 as \u00xx, everything else raw (0x7F included);
// each run of invalid UTF-8 becomes U+FFFD.
void appendString(std::string& buf, std::string_view s);

// Appends an attribute's value: text as a JSON string, integer in decimal,
// true/false, a list as "[" elements joined by `listSep` "]".
void appendValue(std::string& buf, const attr& a, std::string_view listSep);

// Reads one line back. Members may come in any order; a repeated member
// overwrites (each "attrs" adds). Errors: the texts of the reader (see the
// file comment), then those of check().
base::Result<Event> decodeEvent(std::string_view line);

// True when the event comes from a plugin: its first "component" text, or
// else its first "taskName" text, begins with "plugin.".
bool pluginEvent(const Event& e);

// The time form of lines and records: UTC, milliseconds truncated,
// "2025-01-31T08:09:10.123Z".
std::string FormatMillis(base::timeutil::Time t);
// Reads exactly that form back. Errors: "diag: bad time %q".
base::Result<base::timeutil::Time> ParseMillis(std::string_view text);

}  // namespace sonavel::diag
