#include "contracts/account-sync/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::contracts::accountsync {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

std::string J(std::string_view s) { return "\"" + std::string(s) + "\""; }

TEST(CheckStationURL, Table) {
  enum Want { kOk, kInvalid, kSecret };
  struct Case {
    std::string url;
    Want want;
  } cases[] = {
      {"http://radio.example/stream", kOk},
      {"HTTPS://radio.example/stream", kOk},
      {"ftp://radio.example/stream", kInvalid},
      {"http:///stream", kInvalid},
      {"http:radio", kInvalid},
      {"", kInvalid},
      {"http://user:pass@radio.example/", kSecret},
      {"http://user@radio.example/", kSecret},
      {"http://radio.example/s?Token=abc", kSecret},
      {"http://radio.example/s?a=1;sig=2", kSecret},
      {"http://radio.example/s?api%5Fkey=1", kSecret},
      {"http://radio.example/s?x-amz-date=1", kSecret},
      {"http://radio.example/s?X-Amz-Signature=1", kSecret},
      {"http://radio.example/s?access_token", kSecret},
      {"http://radio.example/s#exp=9", kSecret},
      {"http://radio.example/s#a=1&jwt=2", kSecret},
      {"http://radio.example/token=abc/s", kSecret},
      {"http://radio.example/file;password", kSecret},
      {"http://radio.example/file;jsessionid=1", kOk},
      {"http://radio.example/s?key=1&tokens=2&sig1=3", kOk},
      {"http://radio.example/s?a=%zz", kInvalid},
      {"http://radio.example/s\tx", kInvalid},
      {"http://radio.example/s x", kInvalid},
      {"http://radio.example/\x7f", kInvalid},
      {"http://radio.example/caf\xc3\xa9", kOk},
      {"http://radio.example/" + std::string(2048 - 21, 'a'), kOk},
      {"http://radio.example/" + std::string(2049 - 21, 'a'), kInvalid},
  };
  for (const Case& c : cases) {
    auto r = CheckStationURL(c.url);
    switch (c.want) {
      case kOk:
        EXPECT_THAT(r, IsOk()) << c.url;
        break;
      case kInvalid:
        EXPECT_THAT(r, ErrorIs(ErrURLInvalid)) << c.url;
        break;
      case kSecret:
        EXPECT_THAT(r, ErrorIs(ErrURLSecret)) << c.url;
        break;
    }
    if (!r) {
      EXPECT_EQ(r.error().Text().find("radio.example"), std::string::npos);
    }
  }
}

TEST(Str, Table) {
  EXPECT_EQ(str(R"("a\nb")"), "a\nb");
  EXPECT_EQ(str(R"("")"), "");
  EXPECT_EQ(str("null"), std::nullopt);
  EXPECT_EQ(str("5"), std::nullopt);
  EXPECT_EQ(str(R"( "a")"), std::nullopt);
  EXPECT_EQ(str(R"("a)"), std::nullopt);
}

TEST(Object, AllowedNamesAndLastDuplicate) {
  auto m = object(R"( {"a": 1, "b": "x", "a": [2]} )", {"a", "b"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), "[2]");
  EXPECT_EQ(m->at("b"), "\"x\"");
  EXPECT_FALSE(object(R"({"a":1,"c":2})", {"a", "b"}));
  EXPECT_FALSE(object(R"({"A":1})", {"a"}));
  EXPECT_FALSE(object("[]", {"a"}));
  EXPECT_FALSE(object("null", {"a"}));
  EXPECT_TRUE(object(" { } ", std::initializer_list<std::string_view>{}));
  EXPECT_FALSE(object(R"({"a":1})", std::initializer_list<std::string_view>{}));
}

TEST(PositiveVersion, Table) {
  for (const char* ok : {"1", "42", "9223372036854775807"}) EXPECT_TRUE(positiveVersion(ok)) << ok;
  for (const char* bad :
       {"", "0", "007", "9223372036854775808", "10000000000000000000", "-1", "1.0", " 1", "1a"}) {
    EXPECT_FALSE(positiveVersion(bad)) << bad;
  }
}

TEST(FavoriteKey, Table) {
  EXPECT_TRUE(favoriteKey("fav:st_1"));
  EXPECT_TRUE(favoriteKey("fav:cs_1y2p0ij32e8e7"));
  EXPECT_FALSE(favoriteKey("fav:trk_1"));
  EXPECT_FALSE(favoriteKey("fav:"));
  EXPECT_FALSE(favoriteKey("fav"));
  EXPECT_FALSE(favoriteKey("st_1"));
  EXPECT_FALSE(favoriteKey("fav:st_01"));
}

TEST(ValidName, Table) {
  EXPECT_TRUE(validName("null"));
  EXPECT_TRUE(validName(J(std::string(100, 'n'))));
  EXPECT_TRUE(validName(J("Radio \xd0\x96")));
  EXPECT_FALSE(validName(J(std::string(101, 'n'))));
  EXPECT_FALSE(validName(J("")));
  EXPECT_FALSE(validName(J(" lead")));
  EXPECT_FALSE(validName(J("trail\xc2\xa0")));  // U+00A0 is white space
  EXPECT_FALSE(
      validName(J("a\xe2\x80\xa8"
                  "b")));  // U+2028
  EXPECT_FALSE(
      validName(J("a\xe2\x81\xa6"
                  "b")));                   // U+2066
  EXPECT_FALSE(validName(J("a\\u0085b")));  // U+0085
  EXPECT_FALSE(validName("5"));
}

TEST(TextChecks, LineAndBlock) {
  EXPECT_TRUE(lineText(J(std::string(200, 'x')), 200));
  EXPECT_FALSE(lineText(J(std::string(201, 'x')), 200));
  EXPECT_TRUE(lineText(J(std::string(200, 'x').replace(0, 2, "\xd0\x96")), 200));  // code points
  EXPECT_FALSE(lineText(J("a\\tb"), 200));
  EXPECT_FALSE(lineText("null", 200));
  auto b = blockText(J("line\\n\\tmore "), 2000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "line\n\tmore ");
  EXPECT_FALSE(blockText(J("a\\rb"), 2000));
  EXPECT_FALSE(blockText(J(""), 2000));
}

TEST(Stamps, Table) {
  struct Case {
    const char* s;
    bool stamp, whole;
  } cases[] = {
      {"2025-01-31T23:59:59Z", true, true},        {"2025-01-31T23:59:59.123Z", true, false},
      {"2025-01-31T23:59:59.1Z", true, false},     {"2025-01-31T23:59:59.1234Z", false, false},
      {"2025-02-30T00:00:00Z", false, false},      {"2025-01-31T24:00:00Z", false, false},
      {"2025-01-31T23:59:59+01:00", false, false}, {"2025-01-31T23:59:59+00:00", false, false},
      {"2025-01-31T23:59:59z", false, false},      {"2024-02-29T12:00:00Z", true, true},
      {"2023-02-29T12:00:00Z", false, false},      {"2024-04-31T12:00:00Z", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stamp(J(c.s)).has_value(), c.stamp) << c.s;
    EXPECT_EQ(continueStamp(J(c.s)).has_value(), c.whole) << c.s;
  }
}

TEST(ContinueMs, Table) {
  EXPECT_TRUE(continueMs(J("0")));
  EXPECT_TRUE(continueMs(J("9007199254740992")));
  EXPECT_FALSE(continueMs(J("9007199254740993")));
  EXPECT_FALSE(continueMs(J("10000000000000000")));
  EXPECT_FALSE(continueMs(J("007")));
  EXPECT_FALSE(continueMs("5"));
}

TEST(StoreLinks, Table) {
  const std::string link = R"({"provider":"apple-music","url":"https://m.example/a"})";
  auto ok = storeLinks("[" + link + "," +
                       R"({"url":"https://i.example/b","provider":"itunes-store"})" + "]");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->list.size(), 2u);
  EXPECT_EQ(ok->list[1].at("provider"), "itunes-store");
  EXPECT_TRUE(storeLinks("[" + link + "," + link + "]"));  // a provider may repeat
  EXPECT_FALSE(storeLinks("[]"));
  EXPECT_FALSE(storeLinks("null"));
  EXPECT_FALSE(storeLinks("[" + link + "," + link + "," + link + "," + link + "," + link + "]"));
  EXPECT_FALSE(storeLinks(R"([{"provider":"spotify","url":"https://m.example/a"}])"));
  EXPECT_FALSE(storeLinks(R"([{"provider":"apple-music","url":"http://m.example/a"}])"));
  EXPECT_FALSE(storeLinks(R"([{"provider":"apple-music","url":"https://m.example/a","x":1}])"));
  EXPECT_FALSE(storeLinks(R"([{"provider":"apple-music"}])"));
}

TEST(Unescape, MalformedStaysAsItWas) {
  EXPECT_EQ(unescape("api%5Fkey+x"), "api_key x");
  EXPECT_EQ(unescape("a%zz"), "a%zz");
}

}  // namespace
}  // namespace sonavel::contracts::accountsync
