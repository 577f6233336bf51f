/*
 * Pins the scrubbing rules, the acceptance test and its error order, and the text helpers through
 * their public functions. The scrub cases run from one table that checks the resulting text and
 * both flags together, since an address can change without anything credential-bearing having been
 * removed.
 */
#include "library/streamurl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/errors.h"
#include "testing/matchers.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

TEST(StreamURLTest, Scrub) {
  struct Case {
    std::string in, want;
    bool found, usable;
  };
  // A false found beside a changed address marks mere tidying: a lower-cased scheme, a dropped
  // empty query piece or a decoded "%41". Unusable inputs expect an empty url.
  const Case cases[] = {
      {"https://u:p@r.example/live", "https://r.example/live", true, true},
      {"HTTP://r.example/live", "http://r.example/live", false, true},
      {"https://r.example/l?a=1&Token=x&b=2", "https://r.example/l?a=1&b=2", true, true},
      {"https://r.example/l?X-Amz-Signature=1&api_key=2&keep=3", "https://r.example/l?keep=3", true,
       true},
      {"https://r.example/l?tokens=1&key=2", "https://r.example/l?tokens=1&key=2", false, true},
      {"https://r.example/l?a=1;sig=2", "https://r.example/l?a=1", true, true},
      {"https://r.example/l?a=1&&b=2", "https://r.example/l?a=1&b=2", false, true},
      {"https://r.example/a/jwt=abc/b", "https://r.example/a/b", true, true},
      {"https://r.example/a/seg;pwd=1/b", "https://r.example/a/seg/b", true, true},
      {"https://r.example/l?a=1#secret=x", "https://r.example/l?a=1", true, true},
      {"https://r.example/l?t=%41%2F", "https://r.example/l?t=A%2F", false, true},
      {"ftp://r.example/x", "", false, false},
      {"/relative/path", "", false, false},
      {"https:///nohost", "", false, false},
  };
  // The input is streamed into each failure message, because the rows have no names.
  for (const Case& c : cases) {
    Scrubbed s = scrubURL(c.in);
    EXPECT_EQ(s.url, c.want) << c.in;
    EXPECT_EQ(s.found, c.found) << c.in;
    EXPECT_EQ(s.usable, c.usable) << c.in;
  }
}

TEST(StreamURLTest, Check) {
  const std::string base = "https://r.example/";
  // The base is 18 bytes, so 2030 letters reach exactly 2048, the longest accepted length; the
  // next line adds one more.
  EXPECT_THAT(checkStreamURL(base + std::string(2048 - base.size(), 'a')), IsOk());
  EXPECT_THAT(checkStreamURL(base + std::string(2049 - base.size(), 'a')), ErrorIs(ErrURLTooLong));
  EXPECT_THAT(checkStreamURL("https://u:p@r.example/x"), ErrorIs(ErrURLSecret));
  EXPECT_THAT(checkStreamURL("https://r.example/a b"), ErrorIs(ErrURLWhiteSpace));
  // The line feed already fails in scrubURL, which runs before the white space test, so the error
  // differs from that for the blank above.
  EXPECT_THAT(checkStreamURL("https://r.example/a\nb"), ErrorIs(ErrURLInvalid));
  EXPECT_THAT(checkStreamURL("ftp://r.example/x"), ErrorIs(ErrURLInvalid));
  EXPECT_THAT(checkStreamURL("https://r.example/x?token=1"), ErrorIs(ErrURLSecret));
}

TEST(StreamURLTest, Helpers) {
  EXPECT_EQ(unescape("a+b%21"), "a b!");
  // Text that does not decode comes back as it was.
  EXPECT_EQ(unescape("%zz"), "%zz");
  // Hex digits of either case are decoded, while kept escapes retain their own case and the lone
  // "%" at the end survives.
  EXPECT_EQ(normalizeUnreserved("%41%7e%2F%2f%"), "A~%2F%2f%");
  EXPECT_TRUE(credentialName("Client-Secret"));
  EXPECT_TRUE(credentialName("x-goog-credential"));
  EXPECT_FALSE(credentialName("x-amz-"));
  EXPECT_FALSE(credentialName("tokens"));
}

}  // namespace
}  // namespace sonavel::library
