/*
 * Checks the prefix table, the parser and the formatter against fixed examples and against the
 * standard library's base-36 output. The registry tests read the embedded document through
 * Registry and small literal ones through DecodeRegistry. Parsing is tested first on its own, then
 * through ParseFor and Valid, where the registry matters too. The last test joins both directions
 * by formatting numbers and parsing them back.
 */
#include "contracts/flakeid/flakeid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::contracts::flakeid {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Eq;
using ::testing::StartsWith;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(RegistryTest, HoldsTheNineteenPrefixesWithTheirOwners) {
  // Keep this list in alphabetical order: it is compared element by element with the map's
  // iteration, which is sorted by key. An added, dropped or re-owned prefix therefore fails the
  // test.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"acc", "services"}, {"chl", "services"}, {"cs", "apps"},      {"dev", "services"},
      {"dr", "services"},  {"eq", "apps"},      {"evt", "apps"},     {"fam", "services"},
      {"fb", "services"},  {"ins", "apps"},     {"lnk", "services"}, {"nod", "services"},
      {"nw", "services"},  {"req", "services"}, {"run", "services"}, {"sop", "apps"},
      {"st", "services"},  {"tdn", "services"}, {"trk", "apps"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [prefix, e] : Registry()) {
    EXPECT_EQ(prefix, e.Prefix);
    got.emplace_back(prefix, e.Owner);
  }
  EXPECT_EQ(got, want);
  // Entry's defaulted comparison covers all four fields, so a reworded entity or note fails as
  // well.
  EXPECT_EQ(Registry().at("sop"),
            (Entry{"sop", "account synchronization operation", "apps",
                   "idempotency key scoped to account and device; not a secret"}));
  EXPECT_TRUE(Registered("trk"));
  EXPECT_FALSE(Registered("xx"));
  EXPECT_FALSE(Registered(""));
}

TEST(RegistryTest, DecodeReadsOnlyPrefixesAndNamesTheDocumentOnFailure) {
  // A different version, an unknown top-level member and an unknown member inside an entry must
  // all be passed over.
  auto ok = DecodeRegistry(
      R"({"version":2,"extra":true,"prefixes":[{"prefix":"zz","entity":"e","owner":"apps","note":"n","more":1}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->at("zz").Entity, "e");

  // In turn: no text, cut-off JSON, an object where the array belongs, and a number where a string
  // belongs.
  for (std::string_view bad : {"", "{", R"({"prefixes":{}})", R"({"prefixes":[{"prefix":1}]})"}) {
    EXPECT_THAT(DecodeRegistry(bad), ErrorHasText(StartsWith("flakeid: prefixes.json: json: ")))
        << bad;
  }
}

TEST(ParseTest, RefusesMalformedTextWithTheBareSentinel) {
  const std::string_view bad[] = {
      "",
      "abcde_1",            // five-letter prefix
      "Cs_1",               // upper-case prefix
      "c\xc3\xa9_1",        // non-ASCII letter
      "_1",                 // no prefix
      "cs1",                // no "_"
      "cs",                 // nothing after the prefix
      "cs_",                // empty value
      "cs_1A",              // upper-case digit
      "cs_12345678901234",  // 14 characters
      "cs_0",               // leading zero, also alone
      "cs_01",
      "cs_1y2p0ij32e8e8",  // one above the largest
      "cs_zzzzzzzzzzzzz",  // 13 characters, far beyond
      "cs_1-",
      "cs_1 ",
      "cs__1",
  };
  for (std::string_view text : bad) {
    auto r = Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    // The address tells which sentinel it is; the exact text below shows that nothing was wrapped
    // around it.
    EXPECT_EQ(r.error().Id(), &ErrInvalidID) << text;
    EXPECT_EQ(r.error().Text(), "flakeid: invalid ID") << text;
  }
}

TEST(ParseTest, AcceptsTheGrammarWhateverThePrefix) {
  // Neither "abcd" nor "x" is registered, yet Parse takes both. "10" reads as 1 * 36 + 0 = 36.
  EXPECT_THAT(Parse("cs_1y2p0ij32e8e7"), IsOkAndHolds(Eq(ID{"cs", kMax})));
  EXPECT_THAT(Parse("abcd_z"), IsOkAndHolds(Eq(ID{"abcd", 35})));
  EXPECT_THAT(Parse("x_10"), IsOkAndHolds(Eq(ID{"x", 36})));
}

TEST(ParseForTest, NamesThePrefixes) {
  EXPECT_THAT(ParseFor("cs", "st_1"),
              ErrorHasText(R"(flakeid: unexpected or unregistered prefix: got "st", want "cs")"));
  EXPECT_THAT(ParseFor("cs", "st_1"), ErrorIs(ErrUnregisteredPrefix));
  // The wanted prefix is judged before the text.
  EXPECT_THAT(ParseFor("xx", "not an id"),
              ErrorHasText(R"(flakeid: unexpected or unregistered prefix: "xx")"));
  // "cs" is registered, so the text does get read, and Parse's error must come through unwrapped.
  auto bad = ParseFor("cs", "cs_0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Id(), &ErrInvalidID);
  EXPECT_THAT(ParseFor("cs", "cs_a"), IsOkAndHolds(10));
  EXPECT_TRUE(Valid("st", "st_1y2p0ij32e8e7"));
  // Well-formed text with the wrong prefix fails here; the next line fails on the registry
  // although prefix and text agree.
  EXPECT_FALSE(Valid("st", "cs_1"));
  EXPECT_FALSE(Valid("xx", "xx_1"));
}

// Base 36 as the standard library writes it, independent of Format.
std::string StdBase36(int64_t v) {
  // 32 bytes leave ample room for a sign and 13 digits. to_chars writes no terminator, so the
  // string ends at res.ptr.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 36);
  return std::string(buf, res.ptr);
}

TEST(FormatTest, AgreesWithAnIndependentBase36AndInvertsParse) {
  EXPECT_EQ(Format("st", kMax), "st_1y2p0ij32e8e7");
  EXPECT_EQ(Format("cs", 0), "cs_0");  // Format checks nothing
  EXPECT_EQ(Format("cs", -36), "cs_-10");
  // The fixed seed makes each run test the same numbers, so a failure can be repeated.
  std::mt19937_64 rng(20250101);
  // The small values sit on both sides of a change in length: 35 is "z" and 36 is "10", 1295 is
  // "zz" and 1296 is "100".
  std::vector<int64_t> values = {1, 35, 36, 1295, 1296, kMax - 1, kMax};
  // Shifts run from 1 to 63 and start over, which spreads the values over short and long texts.
  // Shifting by at least 1 clears the sign bit, so no value is negative.
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int64_t>(rng() >> (i % 63 + 1)));
  for (int64_t v : values) {
    // A large shift can leave 0, which Format writes as "eq_0" and Parse refuses, so it cannot
    // make the round trip.
    if (v <= 0) continue;
    std::string text = Format("eq", v);
    ASSERT_EQ(text, "eq_" + StdBase36(v));
    EXPECT_THAT(Parse(text), IsOkAndHolds(Eq(ID{"eq", v})));
  }
}

}  // namespace
}  // namespace sonavel::contracts::flakeid
