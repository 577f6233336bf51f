/*
 * Decides, one value at a time, whether a field of the export document is well formed, answering
 * with a plain bool and no reason. Text is matched against a whole-string pattern, looked up in a
 * fixed list, or compared with its own normal form; numbers are checked against closed ranges.
 * Both address rules go through one shared helper, so stream and store addresses meet the same
 * length and secret checks. Each pattern is built on first use and never destroyed, so it stays
 * usable while the process exits.
 */
#include "library/import_rules.h"

#include "base/regex/regex.h"
#include "base/timeutil/timeutil.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "library/internal.h"
#include "library/names.h"
#include "library/settings.h"

namespace sonavel::library::rules {

namespace {

using base::regex::Regex;

// The name must follow a separator and end at "=", so "?token=1" matches but "?mytoken=1" does
// not. Case is ignored.
bool secretParameter(std::string_view s) {
  static const Regex& kSecret = *new Regex(
      "(?i)[?&;#/](token|access[-_]?token|auth|auth[-_]?token|sig|signature|expires|exp|"
      "password|passwd|pwd|api[-_]?key|key-pair-id|policy|hdnts|hdnea|jwt|secret|"
      "client[-_]?secret|refresh[-_]?token|id[-_]?token|x-amz-[a-z-]+|x-goog-[a-z-]+)=");
  return kSecret.PartialMatch(s);
}

// Covers escaped letters, digits, "-", ".", "_" and "~". Without it "?%74oken=1" would pass
// `secretParameter`, since %74 is "t".
bool escapedUnreserved(std::string_view s) {
  static const Regex& kEscape =
      *new Regex("%(3[0-9]|4[1-9A-Fa-f]|5[0-9AaFf]|6[1-9A-Fa-f]|7[0-9AaEe]|2[DdEe])");
  return kEscape.PartialMatch(s);
}

bool address(std::string_view s, const Regex& pattern) {
  // The length test comes first, so no pattern runs over more than 2048 bytes.
  return s.size() <= 2048 && pattern.FullMatch(s) && !secretParameter(s) && !escapedUnreserved(s);
}

}  // namespace

bool Time(std::string_view s) {
  static const Regex& kTime =
      *new Regex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,3})?Z$");
  // The pattern fixes the shape and the parser refuses dates such as April 31.
  return kTime.FullMatch(s) && base::timeutil::ParseRFC3339Parts(s).has_value();
}

bool Name(std::string_view s) {
  size_t n = base::utf8::RuneCount(s);
  return n >= 1 && n <= 200;
}

bool CustomName(std::string_view s) {
  auto n = NormalizeCustomStationName(s);
  return n && *n == s;
}

bool FavoriteCustomName(std::string_view s) {
  auto n = NormalizeFavoriteName(s);
  return n && !n->empty() && *n == s;
}

bool StationRef(std::string_view s) { return validStationRefID(s); }

bool StreamURL(std::string_view s) {
  static const Regex& kStream = *new Regex("^https?://[^/?#@\\s]+([/?#][^\\s]*)?$");
  return address(s, kStream);
}

bool AppVersion(std::string_view s) {
  // Three numbers without leading zeros: "1.4.0" passes, "1.2" and "1.04.0" do not.
  static const Regex& kVersion =
      *new Regex("^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$");
  return kVersion.FullMatch(s);
}

bool CatalogRevision(std::string_view s) {
  static const Regex& kRevision = *new Regex("^[0-9]{4}-[0-9]{2}-[0-9]{2}\\.[1-9][0-9]{0,3}$");
  return kRevision.FullMatch(s);
}

bool Platform(std::string_view s) {
  for (std::string_view p : {"ios", "linux", "macos", "ipados", "android", "windows"}) {
    if (s == p) return true;
  }
  return false;
}

bool PositionKey(std::string_view s) {
  static const Regex& kKey = *new Regex("^[0-9A-Za-z]{1,64}$");
  return kKey.FullMatch(s);
}

bool Country(std::string_view s) {
  static const Regex& kCountry = *new Regex("^[A-Z]{2}$");
  return kCountry.FullMatch(s);
}

bool GenreSlug(std::string_view s) {
  static const Regex& kSlug = *new Regex("^[a-z0-9][a-z0-9-]{0,63}$");
  return kSlug.FullMatch(s);
}

bool PresetRef(std::string_view s) {
  static const Regex& kBuiltin = *new Regex("^eqf:[a-z0-9][a-z0-9-]{0,63}$");
  return contracts::flakeid::Valid("eq", s) || kBuiltin.FullMatch(s);
}

bool Revision(int64_t r) { return r >= 1 && r <= kMaxRevision; }

bool CodecHint(std::string_view s) {
  for (std::string_view c : {"", "aac", "mp3", "flac", "opus", "he-aac", "vorbis"}) {
    if (s == c) return true;
  }
  return false;
}

bool BitrateHint(int64_t b) { return b == 0 || (b >= 8 && b <= 1411); }

bool StoreLinkOK(const StoreLink& l) {
  static const Regex& kLink = *new Regex("^https://[^/?#@\\s]+([/?#][^\\s]*)?$");
  return (l.Provider == "apple-music" || l.Provider == "itunes-store") && address(l.URL, kLink);
}

bool Quality(std::string_view s) { return s == "low" || s == "standard" || s == "high"; }

bool Setting(std::string_view key, std::string_view value) {
  return checkSettingKey(key) && checkSettingValue(key, value) &&
         value.size() <= kMaxSettingValueBytes;
}

// Written as two comparisons that must hold, because every comparison with NaN is false.
bool Gain(double v) { return v >= -12 && v <= 12; }

}  // namespace sonavel::library::rules
