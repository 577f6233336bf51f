/*
 * Reads RFC 3339 text at fixed character positions and writes it back from Unix seconds,
 * nanoseconds and an offset. Parsing yields an Rfc3339 value that keeps the written offset;
 * turning it into a Time is a separate step that can fail on range. Both FormatRFC3339 overloads
 * end in the same Format helper, so stamps outside Time's span can still be written.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "base/format.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::base::timeutil {
namespace {

// A two-digit field in [lo, hi]; -1 when it is not.
int Field2(std::string_view s, size_t at, int lo, int hi) noexcept {
  if (at + 2 > s.size()) return -1;
  const char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  const int v = (a - '0') * 10 + (b - '0');
  // -1 can signal failure because the callers' lower bounds are 0 or 1.
  return v >= lo && v <= hi ? v : -1;
}

bool At(std::string_view s, size_t i, char c) noexcept { return i < s.size() && s[i] == c; }

// Reads the fraction after the seconds; `i` points at the '.'.
bool ParseFraction(std::string_view s, size_t& i, int32_t& nanos) {
  size_t j = i + 1;
  int32_t v = 0;
  int digits = 0;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
    // Digits past the ninth are skipped, not rounded, which also keeps `v` at 999999999 or below
    // and within 32 bits.
    if (digits < 9) {
      v = v * 10 + (s[j] - '0');
      ++digits;
    }
    ++j;
  }
  if (j == i + 1) return false;
  // Scales a short fraction to nanoseconds: ".5" leaves v = 5 with one digit, and eight more steps
  // make 500000000.
  for (; digits < 9; ++digits) v *= 10;
  nanos = v;
  i = j;
  return true;
}

std::string Format(int64_t unixSeconds, int32_t nanos, Fraction f, int offsetSeconds) {
  const int64_t secs = unixSeconds + offsetSeconds;
  // Division truncates towards zero, so negative values are shifted first to round down. For secs
  // = -1 this gives day -1, and `sod` becomes 86399, which is 23:59:59.
  const int64_t day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t sod = secs - day * 86400;
  std::string out = FormatDay(day);
  fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}", sod / 3600, sod / 60 % 60,
                 sod % 60);
  if (f == Fraction::kMillis) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (f == Fraction::kNanos && nanos != 0) {
    std::string digits = fmt::format("{:09}", nanos);
    // `nanos` is not zero here, so a digit remains after the trim: 120000000 becomes "12".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // Like the usual ISO 8601 zone form: whole minutes, sign of the minute count.
  const int zone = offsetSeconds / 60;
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", zone < 0 ? '-' : '+',
                   std::abs(zone) / 60, std::abs(zone) % 60);
  }
  return out;
}

}  // namespace

Result<Rfc3339> ParseRFC3339Parts(std::string_view s) {
  auto bad = [&](std::string_view why) { return Errorf("{}: {}: {}", ErrBadTime, Q(s, 64), why); };
  // 2006-01-02T15:04:05
  if (s.size() < 20 || !At(s, 4, '-') || !At(s, 7, '-') || !At(s, 10, 'T') || !At(s, 13, ':') ||
      !At(s, 16, ':')) {
    // Date and time take 19 characters and the zone at least one more, hence the minimum of 20.
    // The fixed positions read below are then inside the text.
    return bad("want YYYY-MM-DDTHH:MM:SS");
  }
  const int hi = Field2(s, 0, 0, 99), lo = Field2(s, 2, 0, 99);
  if (hi < 0 || lo < 0) return bad("bad year");
  const int64_t year = hi * 100 + lo;
  const int month = Field2(s, 5, 1, 12);
  if (month < 0) return bad("month out of range");
  const int day = Field2(s, 8, 1, 31);
  // Field2 admits days up to 31; the real month length needs the year and month, which were
  // validated above.
  if (day < 0 || day > DaysInMonth(year, month)) return bad("day out of range");
  const int hour = Field2(s, 11, 0, 23);
  if (hour < 0) return bad("hour out of range");
  const int minute = Field2(s, 14, 0, 59);
  if (minute < 0) return bad("minute out of range");
  const int second = Field2(s, 17, 0, 59);
  if (second < 0) return bad("second out of range");

  Rfc3339 out;
  size_t i = 19;
  // Without a fraction `i` stays at 19, so the zone is looked for right after the seconds.
  if (At(s, i, '.') && !ParseFraction(s, i, out.nanos)) return bad("empty fraction");
  if (At(s, i, 'Z') && i + 1 == s.size()) {
    out.offsetSeconds = 0;
  } else if ((At(s, i, '+') || At(s, i, '-')) && i + 6 == s.size() && At(s, i + 3, ':')) {
    const int oh = Field2(s, i + 1, 0, 23), om = Field2(s, i + 4, 0, 59);
    if (oh < 0 || om < 0) return bad("offset out of range");
    // "-03:30" gives 210 minutes, so -12600 seconds. "-00:00" gives plain 0 and is written back as
    // "Z".
    out.offsetSeconds = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return bad("want Z or an offset +hh:mm or -hh:mm at the end");
  }
  const DateTime dt{Date{year, month, day}, hour, minute, second, out.nanos};
  out.unixSeconds = UnixSecondsOf(dt, out.offsetSeconds);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(const Rfc3339 parts, ParseRFC3339Parts(text));
  return parts.ToTime();
}

std::string FormatRFC3339(Time t, Fraction f, int offsetSeconds) {
  const int64_t secs = UnixSeconds(t);
  // `secs` is rounded down, so the remainder is not negative: half a second before the epoch has
  // count -500000000 and secs -1, which leaves 500000000.
  const auto nanos = static_cast<int32_t>(t.time_since_epoch().count() - secs * 1'000'000'000);
  return Format(secs, nanos, f, offsetSeconds);
}

std::string FormatRFC3339(const Rfc3339& t, Fraction f) {
  return Format(t.unixSeconds, t.nanos, f, t.offsetSeconds);
}

std::string FormatRFC3339Local(Time t, Fraction f) { return FormatRFC3339(t, f, LocalOffset(t)); }

}  // namespace sonavel::base::timeutil
