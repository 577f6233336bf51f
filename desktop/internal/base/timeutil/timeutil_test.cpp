/*
 * Checks parsing, formatting, day numbers, Unix conversions, the local zone and HTTP dates, mostly
 * through tables of text and expected value. Expected instants are written as Unix seconds and
 * turned into a Time by the At helper. Formatted text is often parsed again, so the two directions
 * check each other. The local zone tests change the process environment through ScopedTZ and rely
 * on its scopes ending in order.
 */
#include "base/timeutil/timeutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/matchers.h"

namespace sonavel::base::timeutil {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::HasSubstr;

// Builds the expected instant. It is meant for values that Time can hold, since it takes the
// result without checking for an error.
Time At(int64_t unixSeconds, int32_t nanos = 0) {
  return FromUnixSeconds(unixSeconds, nanos).value();
}

TEST(Rfc3339Test, ParseTable) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
    int32_t nanos = 0;
    int32_t offset = 0;
  };
  // The expected seconds are UTC, so an eastern offset is subtracted and a western one added:
  // 03:04:05+02:00 is 7200 seconds earlier than 03:04:05Z. The first and last rows of four-digit
  // years listed here lie outside Time, which works because the parts are compared, not a Time.
  const Case good[] = {
      {"2025-01-02T03:04:05Z", 1735787045},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T12:00:00Z", 1709208000},  // leap day
      {"2000-02-29T00:00:00Z", 951782400},   // divisible by 400: leap
      {"2025-01-02T03:04:05+02:00", 1735787045 - 7200, 0, 7200},
      {"2025-01-02T03:04:05-03:30", 1735787045 + 12600, 0, -12600},
      {"2025-01-02T03:04:05-00:00", 1735787045},
      {"2025-01-02T03:04:05+23:59", 1735787045 - 86340, 0, 86340},
      {"2025-01-02T03:04:05.5Z", 1735787045, 500000000},
      {"2025-01-02T03:04:05.123Z", 1735787045, 123000000},
      {"2025-01-02T03:04:05.123456789+01:00", 1735787045 - 3600, 123456789, 3600},
      {"2025-01-02T03:04:05.1234567891Z", 1735787045, 123456789},  // tenth digit dropped
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : good) {
    EXPECT_THAT(ParseRFC3339Parts(c.text), IsOkAndHolds(Rfc3339{c.unixSeconds, c.nanos, c.offset}))
        << c.text;
  }
  // Several entries keep the right length and separators so that a later check has to refuse them.
  // "+025-01-02T03:04:05Z" has 20 characters with the hyphens in place and fails only because '+'
  // is not a digit.
  const char* bad[] = {
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // divisible by 100, not by 400
      "2025-04-31T00:00:00Z",      "2025-00-10T00:00:00Z",
      "2025-13-10T00:00:00Z",      "2025-01-00T00:00:00Z",
      "2025-01-31T24:00:00Z",      "2025-01-31T23:60:00Z",
      "2016-12-31T23:59:60Z",  // no leap seconds
      "2025-01-02t03:04:05Z",  // lower-case separator
      "2025-01-02T03:04:05z",  // lower-case zone letter
      "2025-01-02 03:04:05Z",      "2025-01-02T03:04:05",
      "2025-01-02T03:04:05.Z",     "2025-01-02T03:04:05,5Z",
      "2025-01-02T3:04:05Z",       "25-01-02T03:04:05Z",
      "2025-1-02T03:04:05Z",       "2025-01-02T03:04:05+0200",
      "2025-01-02T03:04:05+2:00",  "2025-01-02T03:04:05+24:00",
      "2025-01-02T03:04:05+01:60", "2025-01-02T03:04:05Z ",
      " 2025-01-02T03:04:05Z",     "2025-01-02T03:04:05ZZ",
      "+025-01-02T03:04:05Z",      "",
  };
  for (const char* text : bad) EXPECT_THAT(ParseRFC3339Parts(text), ErrorIs(ErrBadTime)) << text;
}

TEST(Rfc3339Test, ErrorsNameTheFieldAndRange) {
  EXPECT_THAT(ParseRFC3339Parts("2023-02-29T00:00:00Z"),
              ErrorHasText(HasSubstr("day out of range")));
  // Pins the whole message: the error's own text, the quoted input, then the field at fault.
  EXPECT_THAT(
      ParseRFC3339Parts("2023-02-28T24:00:00Z"),
      ErrorHasText("timeutil: invalid RFC 3339 time: \"2023-02-28T24:00:00Z\": hour out of range"));
  // Valid text, but beyond what the system clock type holds.
  EXPECT_THAT(ParseRFC3339("0001-01-01T00:00:00Z"), ErrorIs(ErrOutOfRange));
  // Signed 64-bit nanoseconds end in second 9223372036, in April 2262. The start of 2262 therefore
  // still fits, while the start of 2263 does not.
  EXPECT_THAT(ParseRFC3339("2262-01-01T00:00:00Z"), IsOkAndHolds(At(9214646400)));
  EXPECT_THAT(ParseRFC3339("2263-01-01T00:00:00Z"), ErrorIs(ErrOutOfRange));
  // 23:59:59.5 at +02:00 is 21:59:59.5 UTC on the same day.
  EXPECT_THAT(ParseRFC3339("2024-02-29T23:59:59.5+02:00"), IsOkAndHolds(At(1709243999, 500000000)));
}

TEST(Rfc3339Test, FormatTable) {
  const Time t = At(1735787045, 123456789);  // 2025-01-02T03:04:05.123456789Z
  struct Case {
    Time t;
    Fraction f;
    int offset;
    const char* want;
  };
  // The offset can move the date as well as the clock: 03:04:05 shifted by -12600 seconds is
  // 23:34:05 on the day before. The rows before 1970 check rounding down, as At(-1, 500000000) is
  // half a second before the epoch.
  const Case cases[] = {
      {t, Fraction::kNone, 0, "2025-01-02T03:04:05Z"},
      {t, Fraction::kMillis, 0, "2025-01-02T03:04:05.123Z"},
      {t, Fraction::kNanos, 0, "2025-01-02T03:04:05.123456789Z"},
      {At(1735787045, 100000000), Fraction::kNanos, 0, "2025-01-02T03:04:05.1Z"},
      {At(1735787045, 100000000), Fraction::kMillis, 0, "2025-01-02T03:04:05.100Z"},
      {At(1735787045, 999999999), Fraction::kNone, 0, "2025-01-02T03:04:05Z"},  // not rounded
      {At(1735787045, 999999999), Fraction::kMillis, 0, "2025-01-02T03:04:05.999Z"},
      {At(1735787045), Fraction::kNanos, 0, "2025-01-02T03:04:05Z"},
      {At(1735787045), Fraction::kMillis, 0, "2025-01-02T03:04:05.000Z"},
      {t, Fraction::kNone, 7200, "2025-01-02T05:04:05+02:00"},
      {t, Fraction::kNanos, -12600, "2025-01-01T23:34:05.123456789-03:30"},
      {t, Fraction::kNone, 20700, "2025-01-02T08:49:05+05:45"},
      {At(-1, 500000000), Fraction::kNanos, 0, "1969-12-31T23:59:59.5Z"},
      {At(-86400 * 365), Fraction::kNone, 0, "1969-01-01T00:00:00Z"},
      {At(951868800), Fraction::kNone, 0, "2000-03-01T00:00:00Z"},
      {At(1709208000), Fraction::kNone, -43200, "2024-02-29T00:00:00-12:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.f, c.offset), c.want) << c.want;
    // Every form the formatter writes parses back to the same instant (up to the cut fraction).
    auto back = ParseRFC3339Parts(c.want);
    // Stops the test before `back` is dereferenced below.
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->unixSeconds, UnixSeconds(c.t)) << c.want;
    EXPECT_EQ(back->offsetSeconds, c.offset) << c.want;
  }
  // A parsed stamp formats in its own offset.
  auto p = ParseRFC3339Parts("0001-01-01T00:00:00.25-01:00");
  ASSERT_TRUE(p.has_value());
  // This instant in year 1 is outside Time, so only the overload taking the parsed parts can
  // format it.
  EXPECT_EQ(FormatRFC3339(*p, Fraction::kNanos), "0001-01-01T00:00:00.25-01:00");
}

TEST(DayTest, RoundTripOverFourDigitYears) {
  // Walk every day from 0000-01-01 to 9999-12-31 with a plain calendar
  // counter and check both directions against it.
  Date d{0, 1, 1};
  // Only the starting number comes from the code under test; after that `n` is simply counted up
  // along with the date.
  int64_t n = DaysFromDate(d);
  EXPECT_EQ(n, -719528);
  for (; d.year <= 9999; ++n) {
    // ASSERT ends the walk at the first mismatch, which would otherwise be reported again for a
    // large part of some 3.65 million days.
    ASSERT_EQ(DateFromDays(n), d) << n;
    ASSERT_EQ(DaysFromDate(d), n);
    if (d.day == 1 || n % 97 == 0) {  // the texts on a sample of days keeps the test quick
      const std::string text = FormatDay(n);
      ASSERT_THAT(ParseDay(text), IsOkAndHolds(n)) << text;
    }
    // Carries the date by hand: 31 December becomes day 32, which resets to 1, then month 13
    // resets to 1 and the year goes up. The month lengths come from DaysInMonth, so the walk
    // depends on that function too.
    if (++d.day > DaysInMonth(d.year, d.month)) {
      d.day = 1;
      if (++d.month > 12) {
        d.month = 1;
        ++d.year;
      }
    }
  }
  EXPECT_EQ(FormatDay(0), "1970-01-01");
  EXPECT_EQ(FormatDay(-1), "1969-12-31");
  EXPECT_EQ(FormatDay(20090), "2025-01-02");
  // This is the day right after the walk ends, and -719529 below is the day right before it
  // starts.
  EXPECT_EQ(FormatDay(2932897), "10000-01-01");
  EXPECT_EQ(FormatDay(-719529), "-0001-12-31");
  // Extremes do not overflow.
  for (int64_t n : {int64_t{1} << 40, -(int64_t{1} << 40) - 17})
    EXPECT_EQ(DaysFromDate(DateFromDays(n)), n);
  // About 9.22e18 days at 365.2425 days a year make roughly 2.52e16 years, so this bound fails if
  // the arithmetic wraps.
  EXPECT_GT(DateFromDays(INT64_MAX).year, 25'000'000'000'000'000LL);
  EXPECT_LT(DateFromDays(INT64_MIN).year, -25'000'000'000'000'000LL);
}

TEST(DayTest, ParseRefusals) {
  // "-024-01-01" has the right length and separators, so the sign has to be refused as a
  // non-digit.
  for (const char* bad : {"2024-1-05", "2024-02-30", "2023-02-29", " 2024-01-05", "2024-01-05 ",
                          "2024-01-05T00:00:00Z", "2024/01/05", "20240105", "2024-13-01",
                          "2024-00-01", "2024-01-00", "-024-01-01", ""}) {
    EXPECT_THAT(ParseDay(bad), ErrorIs(ErrBadDay)) << bad;
  }
  EXPECT_THAT(ParseDay("2024-02-29"), IsOkAndHolds(19782));
  EXPECT_THAT(ParseDay("1969-12-31"), IsOkAndHolds(-1));
}

TEST(UnixTest, SecondsMillisAndDaysRoundDown) {
  // One nanosecond before the epoch. Truncating towards zero would give 0 instead of -1.
  EXPECT_EQ(UnixSeconds(At(-1, 999999999)), -1);
  EXPECT_EQ(UnixMillis(At(-1, 999999999)), -1);
  EXPECT_EQ(UnixMillis(At(1735787045, 123999999)), 1735787045123);
  // The last second before the epoch belongs to day -1, and the day number changes exactly between
  // 86399 and 86400.
  EXPECT_EQ(DayOf(At(-1)), -1);
  EXPECT_EQ(DayOf(At(86399)), 0);
  EXPECT_EQ(DayOf(At(86400)), 1);
  EXPECT_THAT(FromUnixMillis(1735787045123), IsOkAndHolds(At(1735787045, 123000000)));
  // This many milliseconds is about 9.2e12 seconds, roughly a thousand times what Time can hold.
  EXPECT_THAT(FromUnixMillis(INT64_MAX / 1000), ErrorIs(ErrOutOfRange));
  // The quotient is the last second that begins inside the range, so one more is the first whole
  // second beyond it.
  EXPECT_THAT(FromUnixSeconds(INT64_MAX / 1'000'000'000 + 1), ErrorIs(ErrOutOfRange));
  // Nanoseconds amounting to a full second are refused, not carried, although the instant itself
  // would fit.
  EXPECT_THAT(FromUnixSeconds(0, 1'000'000'000), ErrorIs(ErrOutOfRange));
  const DateTime dt = ToDateTime(At(1735787045, 5), -3600);
  EXPECT_EQ(dt, (DateTime{Date{2025, 1, 2}, 2, 4, 5, 5}));
  // The same offset has to be given back, because DateTime does not store it.
  EXPECT_EQ(UnixSecondsOf(dt, -3600), 1735787045);
}

TEST(LocalZoneTest, OffsetsPerZone) {
  // POSIX rules, so the test needs no zone database.
  struct Case {
    const char* tz;
    int64_t at;
    int offset;
    const char* stamp;
  };
  const int64_t winter = 1736942400;  // 2025-01-15T12:00:00Z
  const int64_t summer = 1752580800;  // 2025-07-15T12:00:00Z
  // POSIX rules count the offset west of UTC, so the sign is the reverse of the stamp's: "JST-9"
  // is +09:00. The winter and summer rows of one rule check that the offset is taken at the given
  // time.
  const Case cases[] = {
      {"UTC0", winter, 0, "2025-01-15T12:00:00Z"},
      {"JST-9", winter, 32400, "2025-01-15T21:00:00+09:00"},
      {"EST5EDT,M3.2.0,M11.1.0", winter, -18000, "2025-01-15T07:00:00-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", summer, -14400, "2025-07-15T08:00:00-04:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 7200, "2025-07-15T14:00:00+02:00"},
      {"<+0530>-5:30", winter, 19800, "2025-01-15T17:30:00+05:30"},
      {"<-0330>3:30", winter, -12600, "2025-01-15T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so TZ is restored before the next row sets its own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(LocalOffset(At(c.at)), c.offset) << c.tz;
    EXPECT_EQ(FormatRFC3339Local(At(c.at)), c.stamp) << c.tz;
  }
}

TEST(LocalZoneTest, ZoneNameAndRestore) {
  const char* before = std::getenv("TZ");
  // Copied because the scopes below change TZ. Unset and empty both give an empty copy, so the
  // null checks at the end tell them apart.
  const std::string saved = before ? before : "";
  {
    ScopedTZ tz(":Europe/Berlin");
    EXPECT_EQ(LocalZoneName(), "Europe/Berlin");
    {
      ScopedTZ inner("/usr/share/zoneinfo/posix/Asia/Tokyo");
      // The name is cut right after "zoneinfo/", so the "posix/" directory stays in it.
      EXPECT_EQ(LocalZoneName(), "posix/Asia/Tokyo");
    }
    // The inner scope has ended and put back the value set by the outer one.
    EXPECT_EQ(LocalZoneName(), "Europe/Berlin");
    // A path without "zoneinfo/" gives no name. This object is destroyed before `tz`, so the
    // original value is restored last.
    ScopedTZ path("/etc/some-file");
    EXPECT_EQ(LocalZoneName(), "");
  }
  const char* after = std::getenv("TZ");
  EXPECT_EQ(after != nullptr, before != nullptr);
  if (after) {
    EXPECT_EQ(saved, after);
  }
}

TEST(HTTPDateTest, FormatIsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(At(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is dropped: rounding would show 00:00:01.
  EXPECT_EQ(FormatHTTPDate(At(0, 999999999)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(At(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
  // A negative day number checks that the weekday calculation stays inside the name table.
  EXPECT_EQ(FormatHTTPDate(At(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HTTPDateTest, ParseTheThreeForms) {
  struct Case {
    const char* text;
    int64_t unix;
  };
  // The first three rows spell one instant in the three forms. The two-digit years fall on either
  // side of the pivot: 94 is 1994 and 26 is 2026.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 2026 12:00:00 GMT", 1767268800},
      {"Thursday, 01-Jan-26 12:00:00 GMT", 1767268800},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ParseHTTPDate(c.text), IsOkAndHolds(At(c.unix))) << c.text;
  }
  // Round trip of the formatter.
  EXPECT_THAT(ParseHTTPDate(FormatHTTPDate(At(1767268800))), IsOkAndHolds(At(1767268800)));
}

TEST(HTTPDateTest, ParseRefusals) {
  // Some entries fail late or mix forms. "Sun, 31 Nov" matches the fixdate shape and falls to the
  // calendar check, while "Sun, 06-Nov-94" joins a short day name to the RFC 850 date and fits
  // none of the parsers.
  for (const char* bad : {
           "", "7", "Sun, 06 Nov 1994 08:49:37 UTC", "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT",
           " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:37 GMT", "Sun, 06-Nov-94 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994", "2026-01-01T00:00:00Z"}) {
    EXPECT_THAT(ParseHTTPDate(bad), ErrorIs(ErrBadTime)) << bad;
  }
  EXPECT_THAT(ParseHTTPDate("x"), ErrorHasText(HasSubstr("not an HTTP date")));
}

}  // namespace
}  // namespace sonavel::base::timeutil
