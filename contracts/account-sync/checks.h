// The shared checks of the account-sync contract: every rule of the
// contract reads values from raw JSON text through these routines.
//
//   auto m = object(raw, {"stationID", "customName"});   // member -> raw value
//   if (!m || !m->contains("stationID")) return false;
//   auto id = str(m->at("stationID"));                    // decoded JSON string
//   if (!id || !positiveVersion(*id)) ...
//   if (auto e = CheckStationURL(address); !e) ...        // ErrURLInvalid or ErrURLSecret
//
// JSON is read by an ordinary decoder: a member that occurs twice keeps its
// last value, member names are compared exactly, invalid UTF-8 in strings
// reads as U+FFFD. (The push check runs a strict pass first; pulled records
// come without one.)
//
// Every check answers only yes or no (with the value); none says which rule
// failed or logs anything. The contract's one error is ErrInvalidPush.
//
// Thread safety: pure functions over patterns compiled on first use; any
// thread.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::contracts::accountsync {

// The contract's refusal of a push, a record or a value. Tested by identity.
inline const base::ErrorId ErrInvalidPush{"account sync: invalid push"};
// CheckStationURL's two answers.
inline const base::ErrorId ErrURLInvalid{"account sync: the URL is not valid"};
inline const base::ErrorId ErrURLSecret{"account sync: the URL holds a secret"};

// A normalised field value: what a record's canonical JSON is written from.
struct Norm {
  enum class Kind { kNull, kBool, kText, kList };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;
  std::vector<std::map<std::string, std::string>> list;  // entries, store links

  static Norm Null() { return {}; }
  static Norm Bool(bool b) { return {Kind::kBool, b, {}, {}}; }
  static Norm Text(std::string t) { return {Kind::kText, false, std::move(t), {}}; }
  bool operator==(const Norm&) const = default;
};

// Member name -> the member's raw JSON text.
using Members = std::map<std::string, std::string, std::less<>>;

// The raw text, trimmed of white space, must begin with "{" and decode as an
// object whose member names are all in `allowed` (exactly; an empty list
// admits only "{}").
std::optional<Members> object(std::string_view raw,
                              std::initializer_list<std::string_view> allowed);
std::optional<Members> object(std::string_view raw, const std::vector<std::string>& allowed);
// The same with any member names (`members`).
std::optional<Members> members(std::string_view raw);
// The elements' raw texts of a JSON array (null is no array).
std::optional<std::vector<std::string>> array(std::string_view raw);

// A JSON string: the first byte is a quote and the text decodes as a string.
std::optional<std::string> str(std::string_view raw);
// 1 to 19 ASCII digits, no leading zero, at most 9223372036854775807.
bool positiveVersion(std::string_view text);
// "fav:" + a Flake ID for st or cs.
bool favoriteKey(std::string_view text);
// null, or a trimmed single-line text of 1 to 100 characters without control
// characters.
bool validName(std::string_view raw);

// The value checks of record fields.
std::optional<Norm> lineText(std::string_view raw, size_t limit);
std::optional<Norm> blockText(std::string_view raw, size_t limit);
std::optional<Norm> urlText(std::string_view raw, bool httpsOnly);
std::optional<Norm> stamp(std::string_view raw);
std::optional<Norm> stationRef(std::string_view raw);
std::optional<Norm> storeLinks(std::string_view raw);
// UTC whole-second stamps ("2024-02-29T12:00:00Z") and millisecond texts
// ("0" to "9007199254740992").
std::optional<std::string> continueStamp(std::string_view raw);
std::optional<std::string> continueMs(std::string_view raw);

// Whether a station or feed address may be used and stored: http or https,
// a host, no white space or control characters, at most 2048 bytes
// (ErrURLInvalid), and no user information or secret-named parameter in the
// query, path parameters or fragment (ErrURLSecret). The address never
// appears in the error.
base::Result<void> CheckStationURL(std::string_view address);
// Query-component unescaping; a malformed escape leaves the text as it was.
std::string unescape(std::string_view text);

// Identifiers and keys of other contracts.
bool validFlake(std::string_view prefix, std::string_view text);
bool isShowKey(std::string_view key);

// Text helpers shared by the checks.
bool hasControl(std::string_view text, bool allowLineFeedAndTab);
std::string_view trimJSONSpace(std::string_view raw);

}  // namespace sonavel::contracts::accountsync
