#include <fmt/format.h>

#include <cstdlib>

#include "base/format.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::base::timeutil {
namespace {

constexpr int64_t kDaysPer400Years = 146097;
// Days from 0000-03-01 to 1970-01-01: the algorithm below counts years from March.
constexpr int64_t kEpochShift = 719468;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t FloorDiv(int64_t a, int64_t b) noexcept {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int Digit(char c) noexcept { return c >= '0' && c <= '9' ? c - '0' : -1; }

// A fixed-width decimal field; -1 when any byte is not a digit.
int64_t Digits(std::string_view s) noexcept {
  int64_t v = 0;
  for (char c : s) {
    const int d = Digit(c);
    if (d < 0) return -1;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

bool IsLeapYear(int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int64_t year, int month) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Years run from March so that the leap day is the last day of a year; an era
// is one 400-year cycle of the Gregorian calendar.
int64_t DaysFromDate(const Date& d) noexcept {
  const int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                           // 0..399
  const int64_t mp = d.month > 2 ? d.month - 3 : d.month + 9;  // March is 0
  const int64_t doy = (153 * mp + 2) / 5 + d.day - 1;          // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;   // 0..146096
  return era * kDaysPer400Years + doe - kEpochShift;
}

Date DateFromDays(int64_t days) noexcept {
  // Split into eras before shifting the origin, so no value of `days` overflows.
  int64_t era = days / kDaysPer400Years;
  int64_t doe = days % kDaysPer400Years;
  if (doe < 0) {
    doe += kDaysPer400Years;
    --era;
  }
  doe += kEpochShift % kDaysPer400Years;
  era += kEpochShift / kDaysPer400Years;
  if (doe >= kDaysPer400Years) {
    doe -= kDaysPer400Years;
    ++era;
  }
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
  const int64_t mp = (5 * doy + 2) / 153;                                     // 0..11
  Date out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

int64_t UnixSeconds(Time t) noexcept {
  return FloorDiv(t.time_since_epoch().count(), kNanosPerSecond);
}

int64_t UnixMillis(Time t) noexcept { return FloorDiv(t.time_since_epoch().count(), 1'000'000); }

Result<Time> FromUnixSeconds(int64_t seconds, int32_t nanos) {
  int64_t ns = 0;
  if (nanos < 0 || nanos >= kNanosPerSecond ||
      __builtin_mul_overflow(seconds, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nanos}, &ns)) {
    return Errorf("{}: {}.{:09} s", ErrOutOfRange, seconds, nanos);
  }
  return Time(std::chrono::nanoseconds(ns));
}

Result<Time> FromUnixMillis(int64_t millis) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(millis, int64_t{1'000'000}, &ns)) {
    return Errorf("{}: {} ms", ErrOutOfRange, millis);
  }
  return Time(std::chrono::nanoseconds(ns));
}

DateTime ToDateTime(Time t, int offsetSeconds) noexcept {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t secs = FloorDiv(ns, kNanosPerSecond) + offsetSeconds;
  const int64_t day = FloorDiv(secs, 86400);
  const int64_t sod = secs - day * 86400;
  DateTime dt;
  dt.date = DateFromDays(day);
  dt.hour = static_cast<int>(sod / 3600);
  dt.minute = static_cast<int>(sod / 60 % 60);
  dt.second = static_cast<int>(sod % 60);
  dt.nanos = static_cast<int32_t>(ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond);
  return dt;
}

int64_t UnixSecondsOf(const DateTime& dt, int offsetSeconds) noexcept {
  return DaysFromDate(dt.date) * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second -
         offsetSeconds;
}

int64_t DayOf(Time t) noexcept { return FloorDiv(UnixSeconds(t), 86400); }

Result<int64_t> ParseDay(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Errorf("{}: {}: {}", ErrBadDay, Q(text, 64), why);
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad("want YYYY-MM-DD");
  const int64_t year = Digits(text.substr(0, 4));
  const int64_t month = Digits(text.substr(5, 2));
  const int64_t day = Digits(text.substr(8, 2));
  if (year < 0 || month < 0 || day < 0) return bad("want YYYY-MM-DD");
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) return bad("day out of range");
  return DaysFromDate(Date{year, static_cast<int>(month), static_cast<int>(day)});
}

std::string FormatDay(int64_t day) {
  const Date d = DateFromDays(day);
  // The absolute value of the year fits: |year| stays far below 2^63.
  return fmt::format("{}{:04}-{:02}-{:02}", d.year < 0 ? "-" : "", std::llabs(d.year), d.month,
                     d.day);
}

}  // namespace sonavel::base::timeutil
