// Times as text and calendar arithmetic: RFC 3339 stamps, HTTP dates, UTC day
// numbers and day texts, Unix seconds and milliseconds, the local time zone.
//
//   timeutil::Time now = clock.Now();
//   timeutil::FormatRFC3339(now)                                  // "2025-01-02T03:04:05Z"
//   timeutil::FormatRFC3339(now, Fraction::kMillis)               // "2025-01-02T03:04:05.120Z"
//   timeutil::FormatRFC3339(now, Fraction::kNanos)                // "2025-01-02T03:04:05.12Z"
//   timeutil::FormatRFC3339Local(now, Fraction::kNanos)           // "2025-01-02T04:04:05.12+01:00"
//   SONAVEL_ASSIGN_OR_RETURN(Time t, timeutil::ParseRFC3339("2024-02-29T23:59:59.5+02:00"));
//   SONAVEL_ASSIGN_OR_RETURN(int64_t day, timeutil::ParseDay("2025-01-02"));   // 20090
//   timeutil::FormatDay(20090)                                    // "2025-01-02"
//
// Calendar: the proleptic Gregorian calendar. A day number counts whole days
// since 1970-01-01 UTC (that day is 0, 1969-12-31 is -1). The day of a time is
// the floor of its Unix seconds divided by 86400, so times before 1970 land on
// the day they fall in.
//
// `Time` is the system clock's type (nanoseconds since the Unix epoch in a
// signed 64-bit count), which covers the years 1678 to 2261. Texts and day
// numbers reach further (years 0000 to 9999 and beyond); converting them to a
// `Time` outside that span fails with ErrOutOfRange.
//
// All functions are pure and safe from any thread, except those on the local
// time zone, which read the C library's zone state (see there).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::timeutil {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// A text that is not an RFC 3339 date and time (the error text says why).
inline const ErrorId ErrBadTime{"timeutil: invalid RFC 3339 time"};
// A text that is not a year-month-day day text.
inline const ErrorId ErrBadDay{"timeutil: invalid day"};
// A point in time that `Time` cannot hold.
inline const ErrorId ErrOutOfRange{"timeutil: time out of range"};

// ---- Calendar ----

bool IsLeapYear(int64_t year) noexcept;
// 28 to 31; 0 for a month outside 1..12.
int DaysInMonth(int64_t year, int month) noexcept;

struct Date {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  auto operator<=>(const Date&) const = default;
};
// Day number of a date (any year of up to 13 digits). The date must be valid.
int64_t DaysFromDate(const Date& d) noexcept;
// The date of a day number (every int64 value).
Date DateFromDays(int64_t days) noexcept;

// A wall-clock reading at some offset from UTC.
struct DateTime {
  Date date;
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int32_t nanos = 0;
  auto operator<=>(const DateTime&) const = default;
};
// The wall clock `offsetSeconds` east of UTC at time t.
DateTime ToDateTime(Time t, int offsetSeconds = 0) noexcept;
// Unix seconds of a valid wall-clock reading `offsetSeconds` east of UTC
// (nanos ignored).
int64_t UnixSecondsOf(const DateTime& dt, int offsetSeconds = 0) noexcept;

// ---- Unix seconds and milliseconds ----

// Whole seconds / milliseconds since the epoch, rounded down (towards the past).
int64_t UnixSeconds(Time t) noexcept;
int64_t UnixMillis(Time t) noexcept;
// Errors: ErrOutOfRange outside the years 1678 to 2261; nanos must be 0..999999999.
Result<Time> FromUnixSeconds(int64_t seconds, int32_t nanos = 0);
Result<Time> FromUnixMillis(int64_t millis);

// ---- RFC 3339 ----

// A parsed RFC 3339 text: the instant, and the offset the text was written in.
struct Rfc3339 {
  int64_t unixSeconds = 0;    // whole seconds since the epoch (UTC)
  int32_t nanos = 0;          // 0..999999999
  int32_t offsetSeconds = 0;  // east of UTC as written; 0 for "Z"
  // Errors: ErrOutOfRange.
  Result<Time> ToTime() const { return FromUnixSeconds(unixSeconds, nanos); }
  auto operator<=>(const Rfc3339&) const = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" strictly: every
// field has exactly its digits, the date exists (2024-02-29 passes,
// 2023-02-29 and April 31 fail), hour 00..23, minute and second 00..59 (no
// leap second, no 24:00:00), offset hours 00..23 and minutes 00..59. The
// separator "T" and the zone letter "Z" are upper case only. The fraction has
// one digit or more; digits past the ninth are dropped. Nothing may follow.
// Errors: ErrBadTime (wrapped, naming the field at fault).
Result<Rfc3339> ParseRFC3339Parts(std::string_view text);
// The same, as a point in time. Errors: ErrBadTime, ErrOutOfRange.
Result<Time> ParseRFC3339(std::string_view text);

enum class Fraction {
  kNone,    // whole seconds, the fraction dropped (not rounded)
  kMillis,  // always three digits: ".000" to ".999"
  kNanos,   // up to nine digits with trailing zeros dropped; none when zero
};
// Formats t as seen `offsetSeconds` east of UTC; "Z" when the offset is 0,
// otherwise "+hh:mm" / "-hh:mm" (seconds of an offset are not written).
std::string FormatRFC3339(Time t, Fraction f = Fraction::kNone, int offsetSeconds = 0);
// Formats a parsed stamp again in its own offset.
std::string FormatRFC3339(const Rfc3339& t, Fraction f = Fraction::kNone);
// Formats t in the local time zone's offset at t.
std::string FormatRFC3339Local(Time t, Fraction f = Fraction::kNone);

// ---- Day numbers and day texts ----

// The UTC day number of t.
int64_t DayOf(Time t) noexcept;
// Parses "YYYY-MM-DD" strictly (four-digit year, two-digit month and day, a
// date that exists; no blanks, no time of day). Errors: ErrBadDay (wrapped).
Result<int64_t> ParseDay(std::string_view text);
// "YYYY-MM-DD" of a day number; years past 9999 have more digits, years
// before 0000 a leading "-".
std::string FormatDay(int64_t day);

// ---- HTTP dates (RFC 9110, section 5.6.7) ----
//
//   timeutil::FormatHTTPDate(t)                           // "Sun, 06 Nov 1994 08:49:37 GMT"
//   SONAVEL_ASSIGN_OR_RETURN(Time t, timeutil::ParseHTTPDate(header));

// The IMF-fixdate form of t in UTC, whole seconds (the fraction dropped):
// what "Retry-After", "Last-Modified" and "Date" headers carry. Years
// outside 0000..9999 are written with their digits as they are.
std::string FormatHTTPDate(Time t);
// Reads the three forms a recipient must accept, in this order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday,
// 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 is 20yy, else 19yy) and
// the asctime form ("Sun Nov  6 08:49:37 1994"). Names of days and months
// match exactly as written in the RFC (case-sensitive); the weekday is not
// checked against the date; surrounding white space is not allowed.
// Errors: ErrBadTime (wrapped, "…: not an HTTP date"), ErrOutOfRange.
Result<Time> ParseHTTPDate(std::string_view text);

// ---- Local time zone ----
//
// The local zone is the C library's: the TZ variable (a zone name, ":name",
// a zone file path or a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3"), else
// /etc/localtime. The C library reads TZ when `tzset` runs (ScopedTZ does);
// these functions may run on any thread, but not while another thread changes
// the environment.

// Offset of the local zone from UTC at time t, in seconds east.
int LocalOffset(Time t);
// The local zone's name such as "Europe/Berlin": TZ without a leading ":"
// (a path is cut after its last "zoneinfo/"), else the part of the
// /etc/localtime link target after its last "zoneinfo/"; empty when unknown.
// No check against a zone database is made.
std::string LocalZoneName();

// For tests: sets TZ (nullptr unsets it) and runs tzset for the scope's
// lifetime, then restores the previous value. Changes the process
// environment: use it only while no other thread reads time zones or the
// environment.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace sonavel::base::timeutil
