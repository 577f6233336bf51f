#include "base/format.h"

#include <gtest/gtest.h>

namespace sonavel::base {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},       // truncated sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"жёлтый 한국어 中文", "\"жёлтый 한국어 中文\""},
      {"\u00a0", R"("\u00a0")"},              // no-break space is not printable
      {"\u2028", R"("\u2028")"},
      {"\U000E0001", R"("\U000e0001")"},      // a format character past the BMP
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real U+FFFD prints as itself
      {"emoji 😀", "\"emoji 😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, RuneAndPrecision) {
  EXPECT_EQ(QuoteRune(U'x'), "'x'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), "'\"'");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
  EXPECT_EQ(fmt::format("{}", Q("жёлтый", 3)), "\"жёл\"");
  EXPECT_EQ(fmt::format("{}", Q("ab")), "\"ab\"");
  EXPECT_EQ(fmt::format("[{}]", S("жёлтый", 2)), "[жё]");
  EXPECT_EQ(fmt::format("{:#x}", 255), "0xff");
}

}  // namespace
}  // namespace sonavel::base
