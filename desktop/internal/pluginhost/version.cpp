/*
 * Parses strict SemVer text, orders versions by precedence and tests them against ranges.
 * VersionSatisfies cuts a range at blanks and gives each piece to Holds, which strips the
 * operator, reads the rest with ParseVersion and decides from CompareVersions. A piece that does
 * not parse makes the whole range fail.
 */
#include "pluginhost/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/regex/regex.h"

namespace sonavel::pluginhost {

namespace {

// Built once on first use and never destroyed, so it stays usable during program exit. Groups 1 to
// 3 are the numbers, 4 the pre-release, 5 the build.
const base::regex::Regex& SemVerPattern() {
  static const base::regex::Regex& re = *new base::regex::Regex(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
  return re;
}

bool Numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits as an unsigned 64-bit number; past the range, the largest.
uint64_t ReadNumber(std::string_view digits) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars leaves v at 0 when out of range, which would rank a huge number lowest.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return v;
}

std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // For the last part dot is npos, and substr cuts the oversized length to what is left.
    out.emplace_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int Compare3(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Numbers compare by value, so "9" is below "10", and rank below text. Text compares by character,
// so "rc10" is below "rc9".
int CompareIdentifiers(const std::string& a, const std::string& b) {
  bool na = Numeric(a), nb = Numeric(b);
  if (na && nb) return Compare3(ReadNumber(a), ReadNumber(b));
  if (na) return -1;
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool Holds(const Version& v, std::string_view comparator) {
  // Two-character operators come first; otherwise ">=1.2.0" would match ">" and leave "=1.2.0",
  // which does not parse.
  static constexpr std::array<std::string_view, 7> kOps = {">=", "<=", ">", "<", "^", "~", "="};
  std::string_view op = "=";
  for (std::string_view candidate : kOps) {
    if (comparator.starts_with(candidate)) {
      op = candidate;
      comparator.remove_prefix(candidate.size());
      break;
    }
  }
  base::Result<Version> bound = ParseVersion(comparator);
  if (!bound) return false;
  int c = CompareVersions(v, *bound);
  if (op == ">=") return c >= 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  // Pre-releases rank below their release, so "<2.0.0" admits 2.0.0-rc.1.
  if (op == "<") return c < 0;
  if (op == "^") {
    // "^1.2.0" admits 1.9.0 but not 2.0.0; "^0.2.3" admits 0.2.9 but not 0.3.0.
    if (c < 0 || v.Major != bound->Major) return false;
    return bound->Major != 0 || v.Minor == bound->Minor;
  }
  if (op == "~") return c >= 0 && v.Major == bound->Major && v.Minor == bound->Minor;
  return c == 0;
}

}  // namespace

std::string VersionError::Text() const { return "invalid strict SemVer " + base::Quote(Input); }

base::Result<Version> ParseVersion(std::string_view text) {
  std::optional<base::regex::Match> m = SemVerPattern().Find(text);
  if (!m) return base::Error(VersionError{std::string(text)});
  Version v;
  v.Major = ReadNumber((*m)[1]);
  v.Minor = ReadNumber((*m)[2]);
  v.Patch = ReadNumber((*m)[3]);
  v.Prerelease = SplitDots((*m)[4]);
  for (const std::string& id : v.Prerelease) {
    // The pattern lets "1.2.3-01" through, so leading zeros are refused here; "0" and "01a" are
    // fine.
    if (id.size() > 1 && id[0] == '0' && Numeric(id))
      return base::Error(VersionError{std::string(text)});
  }
  v.Build = SplitDots((*m)[5]);
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  if (int c = Compare3(a.Major, b.Major)) return c;
  if (int c = Compare3(a.Minor, b.Minor)) return c;
  if (int c = Compare3(a.Patch, b.Patch)) return c;
  if (a.Prerelease.empty() || b.Prerelease.empty()) {
    if (a.Prerelease.empty() && b.Prerelease.empty()) return 0;
    return a.Prerelease.empty() ? 1 : -1;
  }
  size_t n = std::min(a.Prerelease.size(), b.Prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifiers(a.Prerelease[i], b.Prerelease[i])) return c;
  }
  // All shared identifiers are equal, so the longer list wins: "rc" is below "rc.1".
  return Compare3(a.Prerelease.size(), b.Prerelease.size());
}

bool VersionSatisfies(const Version& version, std::string_view range) {
  while (!range.empty() && IsBlank(range.front())) range.remove_prefix(1);
  while (!range.empty() && IsBlank(range.back())) range.remove_suffix(1);
  if (range.empty() || range == "*") return true;
  size_t i = 0;
  while (i < range.size()) {
    while (i < range.size() && IsBlank(range[i])) ++i;
    size_t start = i;
    while (i < range.size() && !IsBlank(range[i])) ++i;
    // ">= 1.2.0" fails, because the blank leaves ">=" with no version.
    if (i > start && !Holds(version, range.substr(start, i - start))) return false;
  }
  return true;
}

}  // namespace sonavel::pluginhost
