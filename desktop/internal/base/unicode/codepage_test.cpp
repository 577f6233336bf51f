/*
 * Tests the code-page conversions in both directions, the label lookup and the refusals. Fixed
 * samples pin the tables to bytes produced independently of ICU, while the loop over all byte
 * values checks that decoding and encoding are inverses, which by itself would not notice a
 * consistently wrong table.
 */
#include "base/unicode/codepage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "testing/matchers.h"

namespace sonavel::base::unicode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;

// Byte samples written with Python's codecs.
const struct {
  Codepage cp;
  std::string bytes, text;
} kSamples[] = {
    {Codepage::kWindows1251, "\xcf\xf0\xe8\xe2\xe5\xf2\x2c\x20\xec\xe8\xf0\x21\x20\xa8\xb8\x20\xb9",
     "Привет, мир! Ёё №"},
    {Codepage::kWindows1252,
     "\x43\x61\x66\xe9\x20\x80\x20\x96\x20\x93\x71\x75\x6f\x74\x65\x73\x94\x20\x8c\x75\x76\x72"
     "\x65",
     "Café € – “quotes” Œuvre"},
    {Codepage::kISO8859_1,
     "\xc6\x72\xf8\x73\x6b\xf8\x62\x69\x6e\x67\x20\xbf\x73\x65\xf1\x6f\x72\x3f\x20\xff",
     "Ærøskøbing ¿señor? ÿ"},
    {Codepage::kISO8859_5, "\xbf\xe0\xd8\xd2\xd5\xe2\x2c\x20\xa1\xf1\x20\xf0", "Привет, Ёё №"},
    {Codepage::kKOI8R, "\xf0\xd2\xc9\xd7\xc5\xd4\x2c\x20\xcd\xc9\xd2\x21\x20\xb3\xa3",
     "Привет, мир! Ёё"},
};

TEST(CodepageTest, Samples) {
  for (const auto& s : kSamples) {
    // Names the code page in a failure, since all samples share the same two checks.
    SCOPED_TRACE(CodepageName(s.cp));
    EXPECT_EQ(DecodeCodepage(s.cp, s.bytes), s.text);
    EXPECT_THAT(EncodeCodepage(s.cp, s.text), IsOkAndHolds(s.bytes));
  }
}

// Every byte decodes to one valid character that encodes back to that byte.
TEST(CodepageTest, EveryByteRoundTrips) {
  // The list is written out by hand, so a new code page is covered only once it is added here.
  for (Codepage cp : {Codepage::kWindows1251, Codepage::kWindows1252, Codepage::kISO8859_1,
                      Codepage::kISO8859_5, Codepage::kKOI8R}) {
    for (int b = 0; b < 256; ++b) {
      // Built by count and character, so byte 0 gives a string of length one instead of ending a
      // literal.
      std::string in(1, static_cast<char>(b));
      std::string text = DecodeCodepage(cp, in);
      ASSERT_TRUE(utf8::Valid(text));
      // Counts characters, not bytes: 0xCF in Windows-1251 decodes to one character of two UTF-8
      // bytes.
      ASSERT_EQ(utf8::RuneCount(text), 1u);
      ASSERT_THAT(EncodeCodepage(cp, text), IsOkAndHolds(in)) << CodepageName(cp) << " " << b;
    }
  }
  EXPECT_EQ(DecodeCodepage(Codepage::kWindows1252, "\x81"), "\u0081");
  EXPECT_EQ(DecodeCodepage(Codepage::kWindows1251, "\x98"), "\u0098");
}

TEST(CodepageTest, EncodeRefusals) {
  // The three letters and the space encode, so the message names é, the first character that
  // fails, followed by the code page's label.
  EXPECT_THAT(EncodeCodepage(Codepage::kWindows1251, "abc é"),
              ErrorHasText("unicode: character not in the code page: U+00E9 in windows-1251"));
  EXPECT_THAT(EncodeCodepage(Codepage::kKOI8R, "€"), ErrorIs(ErrUnmappable));
  // The byte 0xFF would be ÿ in ISO-8859-1, but the input is read as UTF-8, where it is malformed.
  EXPECT_THAT(EncodeCodepage(Codepage::kISO8859_1, "a\xff"), ErrorIs(ErrInvalidUTF8));
  // "Best fit" lookalikes are not used: no Latin ä in a Cyrillic code page.
  EXPECT_THAT(EncodeCodepage(Codepage::kISO8859_5, "ä"), ErrorIs(ErrUnmappable));
  EXPECT_EQ(EncodeCodepageReplacing(Codepage::kWindows1251, "Жé😀\xff!"),
            "\xc6??"
            "?!");
  EXPECT_EQ(EncodeCodepageReplacing(Codepage::kISO8859_1, "x😀", '_'), "x_");
}

// Covers case, surrounding spaces and aliases. "koi8-u" must find nothing although it differs from
// a known label by one letter: labels match whole, never by prefix.
TEST(CodepageTest, Names) {
  const struct {
    std::string_view label;
    std::optional<Codepage> want;
  } cases[] = {
      {"windows-1251", Codepage::kWindows1251},
      {" CP1251 ", Codepage::kWindows1251},
      {"Windows-1252", Codepage::kWindows1252},
      {"us-ascii", Codepage::kWindows1252},
      {"latin1", Codepage::kISO8859_1},
      {"ISO_8859-1", Codepage::kISO8859_1},
      {"iso-8859-5", Codepage::kISO8859_5},
      {"KOI8-R", Codepage::kKOI8R},
      {"utf-8", std::nullopt},
      {"", std::nullopt},
      {"koi8-u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CodepageByName(c.label), c.want) << c.label;
  EXPECT_EQ(CodepageName(Codepage::kKOI8R), "koi8-r");
}

}  // namespace
}  // namespace sonavel::base::unicode
