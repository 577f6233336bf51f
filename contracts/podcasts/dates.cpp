// Feed value parsers for dates and durations, as feeds write them in the
// wild: RFC 3339, RFC 822 with its many variants, and clock-like durations.
#include <array>
#include <string>
#include <vector>

#include "base/timeutil/timeutil.h"
#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "contracts/podcasts/feed.h"
#include "contracts/podcasts/internal.h"

namespace sonavel::contracts::podcasts {

namespace {

namespace timeutil = base::timeutil;
using internal::smallInt;

// Lower case, because namePrefix lowers only the word it looks up.
constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
// Calendar order matters: the index plus one is the month number.
constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

struct Zone {
  std::string_view name;
  // Seconds east of UTC, so EST at five hours behind is -18000.
  int offset;
};
constexpr Zone kZones[] = {{"UT", 0},       {"UTC", 0},      {"GMT", 0},      {"Z", 0},
                           {"EST", -18000}, {"EDT", -14400}, {"CST", -21600}, {"CDT", -18000},
                           {"MST", -25200}, {"MDT", -21600}, {"PST", -28800}, {"PDT", -25200}};

// True for an empty text, so callers that need a digit must check the length themselves.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s) {
  // The pieces are views into `s`, whose storage must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    bool space = base::unicode::IsWhiteSpace(d.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // Stepping by the decoded width keeps a multi-byte space or letter whole.
    i += d.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<int64_t> RFC822(std::string_view text) {
  // Commas become spaces so that "10,Jun,2003" splits like the spaced form. This copy must live as
  // long as `f`, which points into it.
  std::string commas(text);
  for (char& c : commas) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string_view> f = Fields(commas);
  // A weekday is dropped without being compared with the date. An unknown form such as "Thurs"
  // stays in front and then fails as the day number.
  if (!f.empty() && internal::namePrefix(f[0], kWeekdays) >= 0) f.erase(f.begin());
  if (f.size() < 4) return std::nullopt;
  auto day = smallInt(f[0], 1, 2);
  // namePrefix gives -1 for an unknown name, which becomes 0 here.
  int month = internal::namePrefix(f[1], kMonths) + 1;
  auto year = smallInt(f[2], 2, 4);
  // smallInt lets 2 to 4 digits through, so three-digit years are refused here.
  if (!day || month == 0 || !year || f[2].size() == 3) return std::nullopt;
  // 49 reads as 2049 and 50 as 1950.
  if (f[2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  std::vector<std::string_view> hms;
  for (size_t start = 0;;) {
    size_t colon = f[3].find(':', start);
    // For the last piece `colon` is npos; the oversized length is clamped by substr to the end of
    // the text.
    hms.push_back(f[3].substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (hms.size() < 2 || hms.size() > 3) return std::nullopt;
  // Seconds stay 0 when the time has only hours and minutes.
  std::array<int64_t, 3> t{0, 0, 0};
  for (size_t i = 0; i < hms.size(); ++i) {
    auto v = smallInt(hms[i], 1, 2);
    if (!v) return std::nullopt;
    t[i] = *v;
  }
  if (t[0] > 23 || t[1] > 59 || t[2] > 59) return std::nullopt;
  int offset = 0;
  // Without a zone the time reads as UTC; fields after the zone are ignored.
  if (f.size() > 4) {
    auto z = internal::zoneOffset(f[4]);
    if (!z) return std::nullopt;
    offset = *z;
  }
  // Checked only now because the length of the month depends on a known month and the full year:
  // 29 Feb passes in 2024 and fails in 2021.
  if (*day < 1 || *day > timeutil::DaysInMonth(*year, month)) return std::nullopt;
  timeutil::DateTime dt{{*year, month, static_cast<int>(*day)},
                        static_cast<int>(t[0]),
                        static_cast<int>(t[1]),
                        static_cast<int>(t[2])};
  return timeutil::UnixSecondsOf(dt, offset) * 1000;
}

}  // namespace

namespace internal {

// Takes plain digits only, no sign or space. The length limit is also what prevents overflow, so
// keep `most` at 18 or below.
std::optional<int64_t> smallInt(std::string_view text, size_t least, size_t most) {
  if (text.size() < least || text.size() > most || !AllDigits(text)) return std::nullopt;
  int64_t v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  return v;
}

int namePrefix(std::string_view word, std::span<const std::string_view> names) {
  std::string w = base::unicode::SimpleLower(word);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names[i];
    // A word matches as exactly three letters or as the full name; "sep" and "september" pass,
    // "septem" does not. "sept" is the one exception, handled on the next line.
    bool match = w.size() >= 3 && name.starts_with(w) && (w.size() == 3 || w == name);
    if (match || (w == "sept" && name == "september")) return static_cast<int>(i);
  }
  return -1;
}

std::optional<int> zoneOffset(std::string_view field) {
  if (field.starts_with('+') || field.starts_with('-')) {
    int sign = field[0] == '-' ? -1 : 1;
    std::string rest(field.substr(1));
    // Only the first colon goes, so "-07:00" becomes "0700" and gives -25200, while "+02:0:0"
    // keeps a colon and fails the length check.
    if (size_t colon = rest.find(':'); colon != std::string::npos) rest.erase(colon, 1);
    if (rest.size() != 4 || !AllDigits(rest)) return std::nullopt;
    int hh = (rest[0] - '0') * 10 + (rest[1] - '0');
    int mm = (rest[2] - '0') * 10 + (rest[3] - '0');
    if (hh > 23 || mm > 59) return std::nullopt;
    return sign * (hh * 3600 + mm * 60);
  }
  std::string upper(field);
  if (upper.empty()) return std::nullopt;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    // Anything but letters is refused, so "GMT+1" is not mistaken for an unknown name and read as
    // UTC.
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  for (const Zone& z : kZones) {
    if (z.name == upper) return z.offset;
  }
  return 0;  // a zone name RFC 5322 does not define reads as UTC
}

}  // namespace internal

std::optional<int64_t> ParseFeedDuration(std::string_view text) {
  std::string_view s = base::unicode::TrimWhiteSpace(text);
  if (s.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 3) return std::nullopt;
  // A reference, so cutting the fraction below changes the piece in `parts` itself. A dot in an
  // earlier piece is left there and makes smallInt refuse it.
  std::string_view& last = parts.back();
  if (size_t dot = last.find('.'); dot != std::string_view::npos) {
    std::string_view frac = last.substr(dot + 1);
    if (frac.empty() || !AllDigits(frac)) return std::nullopt;
    last = last.substr(0, dot);  // fractions are cut off, never rounded
  }
  int64_t value = 0;
  for (std::string_view p : parts) {
    auto v = smallInt(p, 1, 9);
    if (!v) return std::nullopt;
    // "1:02:03" goes 1, 62, 3723. Pieces above 59 are accepted, so "1:75" gives 135; nine digits
    // in each of three pieces stay far below the int64_t limit.
    value = value * 60 + *v;
  }
  return value;
}

std::optional<int64_t> ParseFeedDate(std::string_view text) {
  std::string_view s = base::unicode::TrimWhiteSpace(text);
  if (s.empty()) return std::nullopt;
  // Only a text that opens like "2003-06-10T" can be RFC 3339; looking first
  // spares building the refusal of every RFC 822 date.
  bool rfc3339 = s.size() > 10 && s[4] == '-' && s[7] == '-' && s[10] == 'T';
  if (rfc3339) {
    // Integer division cuts to whole milliseconds, .1239 s to 123. If parsing fails, the text
    // still goes on to RFC822.
    if (auto t = timeutil::ParseRFC3339Parts(s)) return t->unixSeconds * 1000 + t->nanos / 1000000;
  }
  return RFC822(s);
}

}  // namespace sonavel::contracts::podcasts
