/*
 * Checks UTF-16 conversion, surrogate arithmetic and code-unit ordering. Fixed samples cover the
 * edges, and a randomized test holds the comparison that works straight on UTF-8 to the result of
 * encoding both texts and comparing those.
 */
#include "base/unicode/utf16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace sonavel::base::unicode {
namespace {

TEST(UTF16Test, EncodeDecode) {
  EXPECT_EQ(EncodeUTF16("a\u00e9\u20ac\U0001F600"), u"a\u00e9\u20ac\xD83D\xDE00");
  // The literal is split because "b" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(EncodeUTF16("a\xff"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(DecodeUTF16(u"a\u00e9\xD83D\xDE00"), "a\u00e9\U0001F600");
  // Lone surrogates, a low before a high, and a high at the end.
  EXPECT_EQ(DecodeUTF16(std::u16string{0xDE00, u'x', 0xDE00, 0xD83D, 0xD83D}),
            "\uFFFDx\uFFFD\uFFFD\uFFFD");
  // The units add up as 1 + 2 + 1, since only the emoji needs a pair.
  EXPECT_EQ(UTF16Length("a\U0001F600\u20ac"), 4u);
  EXPECT_EQ(DecodeSurrogatePair(0xD83D, 0xDE00), 0x1F600u);
  EXPECT_EQ(DecodeSurrogatePair(0xD83D, 0x0041), 0xFFFDu);
  EXPECT_EQ(DecodeSurrogatePair(0xDE00, 0xD83D), 0xFFFDu);
  // The highest code point: less 0x10000 it is 0xFFFFF, so both ten-bit halves are 0x3FF and the
  // pair is 0xD800 + 0x3FF and 0xDC00 + 0x3FF.
  SurrogatePair p = EncodeSurrogatePair(0x10FFFF);
  EXPECT_EQ(p.high, 0xDBFF);
  EXPECT_EQ(p.low, 0xDFFF);
  EXPECT_EQ(EncodeSurrogatePair(0xFFFF).high, 0xFFFD);
}

TEST(UTF16Test, SortsByCodeUnits) {
  // The emoji starts with unit D83D, so it sorts before E000 and FFFF although its code point is
  // larger.
  std::vector<std::string> keys = {"b", "\uE000x", "aa", "\U0001F600x", "a", "\uFFFF", ""};
  std::sort(keys.begin(), keys.end(), LessUTF16);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"", "a", "aa", "b", "\U0001F600x", "\uE000x", "\uFFFF"}));
  EXPECT_EQ(CompareUTF16("abc", "abc"), 0);
  EXPECT_LT(CompareUTF16("ab", "abc"), 0);
  EXPECT_GT(CompareUTF16("\uFF61", "\U00010000"), 0);  // byte order says the opposite
}

// Against the plain comparison of the encoded forms, on texts that share
// prefixes inside multi-byte sequences and hold invalid bytes.
TEST(UTF16Test, CompareAgreesWithEncodedOrder) {
  const std::string pieces[] = {"a",      "\u00e9",     "\u00ea",     "\uE000",
                                "\uFFFD", "\U0001F600", "\U0001F601", "\xf0\x9f",
                                "\xff",   "\x80",       "\xe2\x82",   "\u20ac"};
  // The fixed seed makes every run use the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  auto make = [&] {
    std::string s;
    // Joins zero to three pieces. Truncated sequences may land next to stray continuation bytes
    // and form new characters.
    for (int n = rng() % 4; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string a = make(), b = make();
    if (rng() % 2) b = a + b;  // shared prefixes
    int want = EncodeUTF16(a).compare(EncodeUTF16(b));
    int got = CompareUTF16(a, b);
    // Only the sign is compared, as the size of either result carries no meaning.
    ASSERT_EQ(want < 0, got < 0) << a << " | " << b;
    ASSERT_EQ(want == 0, got == 0) << a << " | " << b;
  }
}

}  // namespace
}  // namespace sonavel::base::unicode
