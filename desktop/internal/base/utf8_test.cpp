/*
 * Checks the UTF-8 helpers against fixed byte sequences: decoding, validity and repair, counting
 * and cutting, iteration, and encoding back and forth. The expected widths matter as much as the
 * runes, since an invalid byte must consume exactly one byte.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace sonavel::base::utf8 {
namespace {

TEST(Utf8Test, DecodeTable) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'é', 2},
      {"\xe2\x82\xac", U'€', 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
      {"", kRuneError, 0},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
}

TEST(Utf8Test, ValidityAndRepair) {
  EXPECT_TRUE(Valid("жёлтый 😀"));
  EXPECT_FALSE(Valid("ab\xff"));
  EXPECT_FALSE(Valid("\xed\xa0\x80"));
  // Each run of invalid bytes becomes one replacement character.
  EXPECT_EQ(ToValid("a\xff\xfe" "b\xc3"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(ToValid("ok"), "ok");
}

TEST(Utf8Test, CountingAndCutting) {
  EXPECT_EQ(RuneCount("жёлтый"), 6u);
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(RuneCount("a\xff" "b"), 3u);
  EXPECT_EQ(CutRunes("жёлтый", 2), "жё");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  // Each of these letters takes two bytes: two fit in 4, and a third would need 6.
  EXPECT_EQ(CutBytes("жёлтый", 5), "жё");  // never splits a code point
  EXPECT_EQ(CutBytes("abc", 0), "");
  EXPECT_EQ(DecodeLastRune("ab€").rune, U'€');
  // The walk back stops at b, whose rune ends before the stray byte, so that byte is an error of
  // width 1.
  EXPECT_EQ(DecodeLastRune("ab\x82").width, 1u);
}

TEST(Utf8Test, IterationCoversEveryByte) {
  std::string s = "a\xffé😀";
  std::vector<char32_t> runes;
  size_t bytes = 0;
  for (auto [r, w] : Runes(s)) {
    runes.push_back(r);
    bytes += w;
  }
  // The widths are 1, 1, 2 and 4, with the invalid byte counted like a rune of its own.
  EXPECT_EQ(runes, (std::vector<char32_t>{U'a', kRuneError, U'é', 0x1F600}));
  EXPECT_EQ(bytes, s.size());
}

TEST(Utf8Test, EncodeRoundTrip) {
  // The smallest and largest value of each encoded length, where an off-by-one in a threshold
  // would show.
  for (char32_t r : {char32_t(0), char32_t(0x7F), char32_t(0x80), char32_t(0x7FF),
                     char32_t(0x800), char32_t(0xFFFF), char32_t(0x10000), char32_t(0x10FFFF)}) {
    std::string s = EncodeRune(r);
    EXPECT_EQ(s.size(), RuneLen(r));
    EXPECT_EQ(DecodeRune(s).rune, r);
  }
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace sonavel::base::utf8
