// HTTP dates: IMF-fixdate out, the three RFC 9110 forms in.
#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/timeutil/timeutil.h"

namespace sonavel::base::timeutil {
namespace {

// Sunday comes first because FormatHTTPDate indexes this table with a weekday number where 0 is
// Sunday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `n` digits at `i` (a blank counts as a leading zero when
// `blankPad` is set: asctime's "Nov  6").
std::optional<int64_t> Digits(std::string_view s, size_t& i, size_t n, bool blankPad = false) {
  // The length is checked up front, so the loop cannot read past the end. `i` moves only once the
  // whole field has matched.
  if (i + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    // A blank is accepted in the first position only: " 6" reads as 6, while "6 " and two blanks
    // fail at the second character.
    if (blankPad && k == 0 && c == ' ') continue;
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  i += n;
  return v;
}

bool Lit(std::string_view s, size_t& i, std::string_view lit) {
  // `substr` clamps at the end of the text, so a short rest compares unequal. It throws when `i`
  // is past the end, which cannot happen here because the helpers advance only over matched
  // characters.
  if (s.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

template <size_t N>
std::optional<int> Name(std::string_view s, size_t& i,
                        const std::array<std::string_view, N>& names) {
  for (size_t k = 0; k < N; ++k) {
    // The first match wins, which is unambiguous because no name in these tables is a prefix of
    // another. The result is a zero-based index, so callers add 1 to get a month.
    if (s.substr(i, names[k].size()) == names[k]) {
      i += names[k].size();
      return static_cast<int>(k);
    }
  }
  return std::nullopt;
}

// "hh:mm:ss" with hour 00..23, minute and second 00..59.
bool Clock(std::string_view s, size_t& i, DateTime& dt) {
  auto h = Digits(s, i, 2);
  if (!h || !Lit(s, i, ":")) return false;
  auto m = Digits(s, i, 2);
  if (!m || !Lit(s, i, ":")) return false;
  auto sec = Digits(s, i, 2);
  // The ranges are checked before `dt` is written, so a refused clock leaves it untouched.
  if (!sec || *h > 23 || *m > 59 || *sec > 59) return false;
  dt.hour = static_cast<int>(*h);
  dt.minute = static_cast<int>(*m);
  dt.second = static_cast<int>(*sec);
  return true;
}

bool ValidDate(const Date& d) {
  // The form parsers check digits and names only. This is what refuses "31 Nov", which matches the
  // fixdate shape but exceeds the 30 days of that month.
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= DaysInMonth(d.year, d.month);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateTime> ImfFixdate(std::string_view s) {
  size_t i = 0;
  DateTime dt;
  // The weekday must be one of the names, but its index is dropped, so a name that disagrees with
  // the date still passes.
  if (!Name(s, i, kDays) || !Lit(s, i, ", ")) return std::nullopt;
  auto day = Digits(s, i, 2);
  if (!day || !Lit(s, i, " ")) return std::nullopt;
  auto month = Name(s, i, kMonths);
  if (!month || !Lit(s, i, " ")) return std::nullopt;
  auto year = Digits(s, i, 4);
  // Comparing `i` with the size refuses trailing text, even a single blank after "GMT".
  if (!year || !Lit(s, i, " ") || !Clock(s, i, dt) || !Lit(s, i, " GMT") || i != s.size()) {
    return std::nullopt;
  }
  dt.date = {*year, *month + 1, static_cast<int>(*day)};
  return dt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateTime> Rfc850(std::string_view s) {
  size_t i = 0;
  DateTime dt;
  if (!Name(s, i, kLongDays) || !Lit(s, i, ", ")) return std::nullopt;
  auto day = Digits(s, i, 2);
  if (!day || !Lit(s, i, "-")) return std::nullopt;
  auto month = Name(s, i, kMonths);
  if (!month || !Lit(s, i, "-")) return std::nullopt;
  auto yy = Digits(s, i, 2);
  if (!yy || !Lit(s, i, " ") || !Clock(s, i, dt) || !Lit(s, i, " GMT") || i != s.size()) {
    return std::nullopt;
  }
  // Two-digit years pivot at 70: 69 becomes 2069, 70 becomes 1970 and 94 becomes 1994.
  dt.date = {*yy < 70 ? 2000 + *yy : 1900 + *yy, *month + 1, static_cast<int>(*day)};
  return dt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateTime> Asctime(std::string_view s) {
  size_t i = 0;
  DateTime dt;
  if (!Name(s, i, kDays) || !Lit(s, i, " ")) return std::nullopt;
  auto month = Name(s, i, kMonths);
  if (!month || !Lit(s, i, " ")) return std::nullopt;
  // The day takes two columns here, so "Nov 6" with one blank fails: the field would be "6 ".
  auto day = Digits(s, i, 2, true);
  if (!day || !Lit(s, i, " ") || !Clock(s, i, dt) || !Lit(s, i, " ")) return std::nullopt;
  auto year = Digits(s, i, 4);
  if (!year || i != s.size()) return std::nullopt;
  dt.date = {*year, *month + 1, static_cast<int>(*day)};
  return dt;
}

}  // namespace

std::string FormatHTTPDate(Time t) {
  const DateTime dt = ToDateTime(t);
  const int64_t days = DaysFromDate(dt.date);
  // 1970-01-01 was a Thursday.
  const int64_t weekday = ((days % 7) + 7 + 4) % 7;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], dt.date.day,
                     kMonths[dt.date.month - 1], dt.date.year, dt.hour, dt.minute, dt.second);
}

Result<Time> ParseHTTPDate(std::string_view text) {
  // Each parser starts over from the first character, so a failed attempt leaves nothing behind
  // for the next one. The calendar check runs once, on whichever form matched.
  std::optional<DateTime> dt = ImfFixdate(text);
  if (!dt) dt = Rfc850(text);
  if (!dt) dt = Asctime(text);
  if (!dt || !ValidDate(dt->date)) return Errorf("{}: not an HTTP date", ErrBadTime);
  return FromUnixSeconds(UnixSecondsOf(*dt));
}

}  // namespace sonavel::base::timeutil
