/*
 * Checks conversion and the already-normalized test against fixed samples for the four forms. A
 * table drives the general function, and three of the inline shortcuts are tried after it.
 */
#include "base/unicode/normalize.h"

#include <gtest/gtest.h>

namespace sonavel::base::unicode {
namespace {

// The row with invalid bytes splits its literal because "b" is a hex digit and would otherwise
// join the escape. Its two bad bytes form one run and give a single U+FFFD.
TEST(NormalizeTest, Forms) {
  const struct {
    std::string in;
    Form form;
    std::string want;
  } cases[] = {
      {"e\u0301", Form::kNFC, "é"},
      {"é", Form::kNFD, "e\u0301"},
      {"\u212B", Form::kNFC, "\u00C5"},  // ANGSTROM SIGN is a singleton decomposition
      {"한", Form::kNFD, "\u1112\u1161\u11AB"},
      {"\u1112\u1161\u11AB", Form::kNFC, "한"},
      {"q\u0307\u0323", Form::kNFC, "q\u0323\u0307"},  // marks reordered by class
      {"ﬁ²", Form::kNFC, "ﬁ²"},
      {"ﬁ²", Form::kNFKC, "fi2"},
      {"①", Form::kNFKD, "1"},
      {"Ⅻ", Form::kNFKC, "XII"},
      {"a\xff\xfe"
       "b",
       Form::kNFC, "a\uFFFDb"},
      {"", Form::kNFKC, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in, c.form), c.want) << c.in;
  EXPECT_EQ(NFC("e\u0301"), "é");
  EXPECT_EQ(NFD("é"), "e\u0301");
  EXPECT_EQ(NFKC("ﬁ"), "fi");
}

TEST(NormalizeTest, IsNormalized) {
  EXPECT_TRUE(IsNormalized("é", Form::kNFC));
  EXPECT_FALSE(IsNormalized("e\u0301", Form::kNFC));
  EXPECT_FALSE(IsNormalized("é", Form::kNFD));
  // The ligature has only a compatibility decomposition, so NFC leaves it alone and NFKC does not.
  EXPECT_TRUE(IsNormalized("ﬁ", Form::kNFC));
  EXPECT_FALSE(IsNormalized("ﬁ", Form::kNFKC));
  EXPECT_FALSE(IsNormalized("a\xff", Form::kNFC));
}

}  // namespace
}  // namespace sonavel::base::unicode
