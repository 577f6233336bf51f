/*
 * Turns locale strings as systems write them into a country code or a language code, or into an
 * empty string when nothing usable is left. Both normalizers trim the text, let SplitLocale cut it
 * into views, and copy the chosen part while fixing its case. The region must also be in the
 * country table, while a language is checked by its form alone.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode/props.h"
#include "geo/geo.h"

namespace sonavel::geo {
namespace {

// Plain range checks do not depend on the C locale and accept negative char values, unlike the
// <cctype> functions.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty view, so callers test the size too.
bool All(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The language and region parts of a locale ("zh_Hans_CN.UTF-8" → "zh",
// "CN"). The language is 2 to 8 letters, or both parts are empty; scripts
// and other three-letter fields are skipped; a region is two letters or
// three digits.
std::pair<std::string_view, std::string_view> SplitLocale(std::string_view text) {
  text = text.substr(0, text.find_first_of(".@"));
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    size_t sep = text.find_first_of("_-");
    // Leading and doubled separators add no empty field, so "_US" has "US" as its first field.
    if (sep != 0) fields.push_back(text.substr(0, sep));
    text.remove_prefix(sep == std::string_view::npos ? text.size() : sep + 1);
  }
  if (fields.empty() || fields[0].size() < 2 || fields[0].size() > 8 ||
      !All(fields[0], IsAsciiLetter)) {
    return {};
  }
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    bool letters = All(f, IsAsciiLetter);
    if (letters && (f.size() == 4 || f.size() == 3)) continue;
    if ((letters && f.size() == 2) || (f.size() == 3 && All(f, IsAsciiDigit))) {
      return {fields[0], f};
    }
    // Any other field ends the search: "ca_VALENCIA_ES" gives no region.
    break;
  }
  return {fields[0], {}};
}

}  // namespace

bool IsCountryCode(std::string_view s) noexcept {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

bool IsLanguageCode(std::string_view s) noexcept {
  if (s.size() < 2 || s.size() > 3) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

std::string NormalizeRegion(std::string_view text) {
  text = base::unicode::TrimWhiteSpace(text);
  // Two bare letters are a region here, not a language: "us" gives "US".
  std::string_view region =
      text.size() == 2 && All(text, IsAsciiLetter) ? text : SplitLocale(text).second;
  std::string code = Upper(region);
  // The size test drops three-digit regions such as "419".
  return code.size() == 2 && KnownCountry(code) ? code : "";
}

std::string NormalizeLanguage(std::string_view text) {
  std::string lang = Lower(SplitLocale(base::unicode::TrimWhiteSpace(text)).first);
  if (lang.size() < 2 || lang.size() > 3 || lang == "und") return "";
  // Retired ISO 639 codes that some systems still report map to their present forms.
  if (lang == "iw") return "he";
  if (lang == "in") return "id";
  if (lang == "ji") return "yi";
  return lang;
}

}  // namespace sonavel::geo
