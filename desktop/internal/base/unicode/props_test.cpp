/*
 * Checks white space, trimming and the general category on chosen code points, including values
 * past U+10FFFF. The ASCII shortcut is compared with ICU itself, the rest with fixed expectations.
 */
#include "base/unicode/props.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace sonavel::base::unicode {
namespace {

TEST(PropsTest, WhiteSpace) {
  // Holds both ends of the run U+2000 to U+200A and the single code points around it.
  for (char32_t r :
       std::initializer_list<char32_t>{0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsWhiteSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // Zero-width space, BOM and the Mongolian vowel separator are not White_Space.
  for (char32_t r : std::initializer_list<char32_t>{0x200B, 0xFEFF, 0x180E, 0x1F, U'a', 0x110000}) {
    EXPECT_FALSE(IsWhiteSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

// ASCII is answered without ICU's tables, and must answer as they do.
TEST(PropsTest, WhiteSpaceOfASCIIIsICUs) {
  // Covers all 128 values, so a slip at either edge of the shortcut's tab to carriage return range
  // shows up.
  for (char32_t r = 0; r < 0x80; ++r) {
    EXPECT_EQ(IsWhiteSpace(r), u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE))
        << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(PropsTest, Trim) {
  // The no-break space between "name" and "x" is white space too, but it stays because trimming
  // works from the ends only.
  EXPECT_EQ(TrimWhiteSpace("\u2003 name\u00A0x \n\u3000"), "name\u00A0x");
  EXPECT_EQ(TrimWhiteSpace(" \t"), "");
  // Zero-width spaces are not White_Space, so nothing is removed.
  EXPECT_EQ(TrimWhiteSpace("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(TrimLeftWhiteSpace(" a "), "a ");
  EXPECT_EQ(TrimRightWhiteSpace(" a "), " a");
  EXPECT_EQ(TrimWhiteSpace(" \xff "), "\xff");  // an invalid byte stops trimming
}

TEST(PropsTest, Categories) {
  // One sample for each two-letter category, plus a value past the last code point, which must
  // read as unassigned.
  const struct {
    char32_t r;
    std::string_view cat;
  } cases[] = {
      {U'A', "Lu"},     {U'a', "Ll"},   {0x01C5, "Lt"}, {0x02B0, "Lm"}, {0x05D0, "Lo"},
      {0x0301, "Mn"},   {0x0903, "Mc"}, {0x20DD, "Me"}, {U'7', "Nd"},   {0x2162, "Nl"},
      {0x00B2, "No"},   {U'_', "Pc"},   {U'-', "Pd"},   {U'(', "Ps"},   {U')', "Pe"},
      {0x00AB, "Pi"},   {0x00BB, "Pf"}, {U'!', "Po"},   {U'+', "Sm"},   {U'$', "Sc"},
      {U'^', "Sk"},     {0x00A9, "So"}, {0x3000, "Zs"}, {0x2028, "Zl"}, {0x2029, "Zp"},
      {0x0007, "Cc"},   {0x200E, "Cf"}, {0xD800, "Cs"}, {0xE000, "Co"}, {0x0378, "Cn"},
      {0x110000, "Cn"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GeneralCategory(c.r), c.cat) << std::hex << static_cast<uint32_t>(c.r);

  EXPECT_TRUE(IsLetter(0x05D0));
  EXPECT_FALSE(IsLetter(U'7'));
  EXPECT_TRUE(IsUpper(U'Ж'));
  EXPECT_TRUE(IsLower(U'ж'));
  EXPECT_TRUE(IsMark(0x0301));
  EXPECT_TRUE(IsNumber(0x00B2));
  EXPECT_FALSE(IsDigit(0x00B2));
  EXPECT_TRUE(IsDigit(0x0663));  // Arabic-Indic three
  EXPECT_TRUE(IsPunct(U'!'));
  EXPECT_TRUE(IsSymbol(U'$'));
  EXPECT_TRUE(IsSpaceSeparator(0x00A0));
  // The line separator is Zl: inside the Z group, yet not a space separator.
  EXPECT_FALSE(IsSpaceSeparator(0x2028));
  EXPECT_TRUE(IsSeparator(0x2028));
  // U+0085 is a control character here and white space in the first test.
  EXPECT_TRUE(IsControl(0x85));
  EXPECT_TRUE(IsFormat(0x2066));
  EXPECT_FALSE(IsFormat(0x110000));
}

}  // namespace
}  // namespace sonavel::base::unicode
