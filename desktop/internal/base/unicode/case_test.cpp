#include "base/unicode/case.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace sonavel::base::unicode {
namespace {

struct RuneCase {
  char32_t in, want;
};

TEST(CaseTest, SimpleFoldRunes) {
  const RuneCase cases[] = {
      {U'A', U'a'},         {U'a', U'a'}, {U'1', U'1'}, {0x212A, U'k'},  // KELVIN SIGN
      {0x017F, U's'},                                                    // LONG S
      {0x1E9E, 0x00DF},      // CAPITAL SHARP S folds to ß (status S), not "ss"
      {0x0130, 0x0130},      // İ has only full and Turkic foldings
      {0x03C2, 0x03C3},      // final sigma
      {0x10400, 0x10428},    // Deseret, outside the BMP
      {0x110000, 0x110000},  // not a code point
  };
  for (const auto& c : cases)
    EXPECT_EQ(SimpleFold(c.in), c.want) << std::hex << static_cast<uint32_t>(c.in);
}

TEST(CaseTest, FoldOrbitMinRunes) {
  const RuneCase cases[] = {
      {U'a', U'A'},     {U'A', U'A'},       {U'k', U'K'},     {0x212A, U'K'},   {U's', U'S'},
      {0x017F, U'S'},   {0x03C3, 0x03A3},   {0x03C2, 0x03A3}, {0x00E9, 0x00C9},  // é → É
      {0x03BC, 0x00B5},                    // μ, Μ and MICRO SIGN: the micro sign is the smallest
      {0x039C, 0x00B5}, {0x03D1, 0x0398},  // θ orbit of four
      {0x1E9E, 0x00DF}, {0x0130, 0x0130},   {0x0131, 0x0131}, {0x1C80, 0x0412}, {U'_', U'_'},
      {U'7', U'7'},     {0x10428, 0x10400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FoldOrbitMin(c.in), c.want) << std::hex << static_cast<uint32_t>(c.in);
}

// The orbit minimum is a fold key: idempotent, never above the input, and the
// same for a character and its simple folding.
TEST(CaseTest, FoldOrbitMinIsAKeyForEveryCodePoint) {
  for (char32_t r = 0; r <= utf8::kMaxRune; ++r) {
    char32_t m = FoldOrbitMin(r);
    ASSERT_LE(m, r) << std::hex << static_cast<uint32_t>(r);
    ASSERT_EQ(FoldOrbitMin(m), m) << std::hex << static_cast<uint32_t>(r);
    ASSERT_EQ(FoldOrbitMin(SimpleFold(r)), m) << std::hex << static_cast<uint32_t>(r);
    ASSERT_EQ(SimpleFold(m), SimpleFold(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(CaseTest, FoldOrbitMinStrings) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"kind", "KIND"},
      {"Kind", "KIND"},
      {"\u212Aind", "KIND"},
      {"NAME_1", "NAME_1"},
      {"straße", "STRAßE"},
      {"ΟΔΟΣ", "ΟΔΟΣ"},
      {"οδος", "ΟΔΟΣ"},
      {"a\xff"
       "b",
       "A\xff"
       "B"},  // invalid bytes pass through
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldOrbitMin(c.in), c.want) << c.in;
  EXPECT_EQ(SimpleFold("Kelvin \u212A, ſ"), "kelvin k, s");
}

TEST(CaseTest, EqualFold) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"k", "\u212A", true},
      {"kind", "\u212AIND", true},
      {"σ", "ς", true},
      {"é", "É", true},
      {"straße", "STRASSE", false},  // simple folding only
      {"a", "ab", false},
      {"ab", "a", false},
      {"", "", true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
      {"\xff", "\uFFFD", true},
      {"İ", "i", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(CaseTest, FullFold) {
  EXPECT_EQ(FullFold("straße"), "strasse");
  EXPECT_EQ(FullFold("STRASSE"), "strasse");
  EXPECT_EQ(FullFold("Pages/HOME.json"), "pages/home.json");
  EXPECT_EQ(FullFold("\u212A"), "k");  // Kelvin sign
  EXPECT_EQ(FullFold("\xff"), "\uFFFD");
}

TEST(CaseTest, SimpleLower) {
  EXPECT_EQ(SimpleLower(U'\u212A'), U'k');       // Kelvin sign
  EXPECT_EQ(SimpleLower(U'\u017F'), U'\u017F');  // long s is lower case already
  EXPECT_EQ(SimpleLower("İ"), "i");              // one code point, unlike ToLower's "i\u0307"
  EXPECT_EQ(SimpleLower("ΟΔΟΣ"), "οδοσ");        // no final-sigma context
  EXPECT_EQ(SimpleLower("Ab\xff"), "ab\xff");
}

TEST(CaseTest, LowerAndUpper) {
  EXPECT_EQ(ToUpper("straße"), "STRASSE");
  EXPECT_EQ(ToUpper("ǆemal"), "ǄEMAL");
  EXPECT_EQ(ToLower("ΟΔΟΣ"), "οδος");  // final sigma in context
  EXPECT_EQ(ToLower("I"), "i");
  EXPECT_EQ(ToLower("I", "tr"), "ı");
  EXPECT_EQ(ToUpper("i", "tr"), "İ");
  EXPECT_EQ(ToLower("İ"), "i\u0307");
  EXPECT_EQ(ToLower("A\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace sonavel::base::unicode
