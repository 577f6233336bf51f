/*
 * Checks the feed value parsers mostly through tables that pair an input with its expected value,
 * where nullopt means the input must be refused. Dates and durations go through the public
 * functions; the last test calls the internal helpers directly, since their edge cases are hard to
 * reach from a whole feed. Expected dates are written as RFC 3339 stamps and turned into
 * milliseconds by `Ms`, so that no row carries a bare timestamp.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/timeutil/timeutil.h"
#include "contracts/podcasts/feed.h"
#include "contracts/podcasts/internal.h"

namespace sonavel::contracts::podcasts {
namespace {

// Unix milliseconds of an RFC 3339 stamp, computed by the time library.
int64_t Ms(std::string_view rfc3339) {
  // ParseFeedDate uses this same function for RFC 3339 input, so those rows check trimming, choice
  // of format and cutting to milliseconds rather than the library itself.
  auto t = base::timeutil::ParseRFC3339Parts(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t->unixSeconds * 1000 + t->nanos / 1000000;
}

TEST(ParseFeedDateTest, Table) {
  // Expected values are in UTC, so 04:00 at +0200 is 02:00Z and 04:00 PDT is 11:00Z. Several rows
  // sit on either side of a limit: years 49 and 50, 29 Feb in 2021 and 2024, "Sept" and "Septem".
  // An unlisted zone name such as CET reads as UTC, whereas a malformed zone refuses the whole
  // date.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"Tue, 10 Jun 2003 04:00:00 GMT", Ms("2003-06-10T04:00:00Z")},
      {"Tue, 10 Jun 2003 04:00:00 +0200", Ms("2003-06-10T02:00:00Z")},
      {"Tue, 10 Jun 2003 04:00:00 PDT", Ms("2003-06-10T11:00:00Z")},
      {"10 Jun 2003 04:00 EDT", Ms("2003-06-10T08:00:00Z")},
      {"2003-06-10T04:00:00+02:00", Ms("2003-06-10T02:00:00Z")},
      {" 2003-06-10T04:00:00.1239Z\n", Ms("2003-06-10T04:00:00.123Z")},
      {"10 June 03 04:00:00 GMT", Ms("2003-06-10T04:00:00Z")},
      {"10 Jun 49 04:00:00 GMT", Ms("2049-06-10T04:00:00Z")},
      {"10 Jun 99 04:00:00 GMT", Ms("1999-06-10T04:00:00Z")},
      {"10 Jun 50 04:00:00 GMT", Ms("1950-06-10T04:00:00Z")},
      {"10 Jun 203 04:00:00 GMT", std::nullopt},
      {"Thurs, 12 Jun 2003 04:00:00 GMT", std::nullopt},
      {"Tues, 10 Jun 2003 04:00:00 GMT", std::nullopt},
      {"TUESDAY, 10 Jun 2003 04:00:00 GMT", Ms("2003-06-10T04:00:00Z")},
      {"Fri, 12 Sept 2003 04:00:00 GMT", Ms("2003-09-12T04:00:00Z")},
      {"Fri, 12 September 2003 04:00:00 GMT", Ms("2003-09-12T04:00:00Z")},
      {"Fri, 12 Septem 2003 04:00:00 GMT", std::nullopt},
      {"31 Apr 2020 10:00:00 GMT", std::nullopt},
      {"29 Feb 2021 10:00:00 GMT", std::nullopt},
      {"29 Feb 2024 10:00:00 GMT", Ms("2024-02-29T10:00:00Z")},
      {"0 Feb 2024 10:00:00 GMT", std::nullopt},
      {"10 Jun 2003 24:00:00 GMT", std::nullopt},
      {"10 Jun 2003 23:60:00 GMT", std::nullopt},
      {"10 Jun 2003 23:59:60 GMT", std::nullopt},
      {"10 Jun 2003 4:5:6 GMT", Ms("2003-06-10T04:05:06Z")},
      {"10 Jun 2003 04 GMT", std::nullopt},
      {"10 Jun 2003 04:00:00:00 GMT", std::nullopt},
      {"10 Jun 2003 04:00:00 CET", Ms("2003-06-10T04:00:00Z")},
      {"10 Jun 2003 04:00:00 a", Ms("2003-06-10T04:00:00Z")},
      {"10 Jun 2003 04:00:00 GMT+1", std::nullopt},
      {"10 Jun 2003 04:00:00 (EST)", std::nullopt},
      {"10 Jun 2003 04:00:00 -07:00", Ms("2003-06-10T11:00:00Z")},
      {"10 Jun 2003 04:00:00 +2400", std::nullopt},
      {"10 Jun 2003 04:00:00 +0060", std::nullopt},
      {"10 Jun 2003 04:00:00 +200", std::nullopt},
      {"10 Jun 2003 04:00:00 GMT extra words", Ms("2003-06-10T04:00:00Z")},
      {"10 Jun 2003 04:00:00", Ms("2003-06-10T04:00:00Z")},
      {"10,Jun,2003,04:00:00,GMT", Ms("2003-06-10T04:00:00Z")},
      {"Tue 10 Jun 2003", std::nullopt},
      {"2003-06-10t04:00:00Z", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"1 Jan 1900 00:00:00 GMT", Ms("1900-01-01T00:00:00Z")},
  };
  // Streaming the input names the failing row.
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseFeedDate(in), want) << in;
}

TEST(ParseFeedDurationTest, Table) {
  // The first four rows write the same 3723 seconds in different ways. Nine digits is the longest
  // piece accepted, and a fraction needs at least one digit and may only follow the last piece.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"3723", 3723},
      {"1:02:03", 3723},
      {"62:03", 3723},
      {"01:02:03.500", 3723},
      {" 3723.9 ", 3723},
      {"1:75", 135},
      {"0", 0},
      {"999999999", 999999999},
      {"1:2:3:4", std::nullopt},
      {"1.", std::nullopt},
      {"12.5.6", std::nullopt},
      {"1234567890", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"1::2", std::nullopt},
      {":5", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5m", std::nullopt},
      {"1.5:00", std::nullopt},
      {"1:00.x", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseFeedDuration(in), want) << in;
}

TEST(FieldParsersTest, NamesZonesAndNumbers) {
  // The table in the parser source is local to that source, so the test has its own; Monday is 0
  // and Sunday 6.
  constexpr std::string_view kDays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                        "friday", "saturday", "sunday"};
  // Three letters or the full name match in any case; "tu" is too short and "Tues" is neither
  // form.
  const std::pair<std::string_view, int> names[] = {
      {"Tue", 1},    {"tuesday", 1}, {"TUESDAY", 1}, {"Tues", -1},
      {"Thurs", -1}, {"tu", -1},     {"sun", 6},     {"", -1},
  };
  for (const auto& [w, want] : names) EXPECT_EQ(internal::namePrefix(w, kDays), want) << w;

  EXPECT_EQ(internal::zoneOffset("+0200"), 7200);
  EXPECT_EQ(internal::zoneOffset("-07:00"), -25200);
  EXPECT_EQ(internal::zoneOffset("pdt"), -25200);
  EXPECT_EQ(internal::zoneOffset("Z"), 0);
  // A zone of letters that is not in the table gives 0, while the next input is refused for its
  // sign and digit.
  EXPECT_EQ(internal::zoneOffset("AEST"), 0);
  EXPECT_EQ(internal::zoneOffset("GMT+1"), std::nullopt);
  EXPECT_EQ(internal::zoneOffset("+02:0:0"), std::nullopt);

  EXPECT_EQ(internal::parseUint(" 007 "), 7);
  EXPECT_EQ(internal::parseUint("123456789012345678"), 123456789012345678);
  // This 19-digit number would fit in an int64_t, yet it is refused, while the 18-digit one above
  // passes.
  EXPECT_EQ(internal::parseUint("1234567890123456789"), std::nullopt);
  EXPECT_EQ(internal::parseUint("-1"), std::nullopt);
  EXPECT_EQ(internal::parseUint(""), std::nullopt);

  // Case and surrounding spaces do not matter.
  EXPECT_TRUE(internal::isExplicit(" YES "));
  EXPECT_TRUE(internal::isExplicit("true"));
  EXPECT_TRUE(internal::isExplicit("Explicit"));
  EXPECT_FALSE(internal::isExplicit("clean"));
  EXPECT_FALSE(internal::isExplicit("no"));
  EXPECT_FALSE(internal::isExplicit(""));

  // White space at the ends is trimmed, but a space inside refuses the address.
  EXPECT_EQ(internal::checkURL(" \thttps://x/a b?\r\n"), std::nullopt);
  // The scheme matches in any case and is returned as written; non-ASCII bytes are kept.
  EXPECT_EQ(internal::checkURL(" \tHTTPS://x/\xc3\xa9\r\n"), "HTTPS://x/\xc3\xa9");
  EXPECT_EQ(internal::checkURL("https://"), std::nullopt);
  EXPECT_EQ(internal::checkURL("ftp://x/"), std::nullopt);
  // A no-break space is not trimmed, so the text does not begin with the scheme.
  EXPECT_EQ(internal::checkURL("\xc2\xa0https://x/"), std::nullopt);
  EXPECT_EQ(internal::checkURL("https://x/\x7f"), std::nullopt);
  EXPECT_EQ(internal::checkURL("https://x/" + std::string(2038, 'a'))->size(), 2048u);
  EXPECT_EQ(internal::checkURL("https://x/" + std::string(2039, 'a')), std::nullopt);

  // Runs of space, tab, CR and LF become one space and vanish at the ends; form feed and no-break
  // space are kept.
  EXPECT_EQ(internal::fold(" \ta \r\n b\fc\u00a0 "), "a b\fc\u00a0");
  // The first five characters are "abc" and two spaces, and the spaces left at the cut are
  // dropped.
  EXPECT_EQ(internal::limit("abc  def", 5), "abc");
  EXPECT_EQ(internal::limit("жжжжж", 5), "жжжжж");
  // The limit counts code points: five of these letters take ten bytes.
  EXPECT_EQ(internal::limit("жжжжжж", 5), "жжжжж");
  // Each invalid byte counts as one. The literal is split because "\xffb" would be read as a
  // single longer hex escape.
  EXPECT_EQ(internal::limit("a\xff\xff"
                            "b",
                            3),
            "a\xff\xff");
  // A tab at the cut stays, unlike a space.
  EXPECT_EQ(internal::limit("ab\t c", 3), "ab\t");
}

}  // namespace
}  // namespace sonavel::contracts::podcasts
