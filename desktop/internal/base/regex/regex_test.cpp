#include "base/regex/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::base::regex {
namespace {

using ::sonavel::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(RegexTest, SyntaxOnUtf8Text) {
  struct Case {
    const char* pattern;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      // (?i) folds Unicode case, and only where asked.
      {"(?i)жёлтый", "ЖЁЛТЫЙ дом", true},
      {"жёлтый", "ЖЁЛТЫЙ", false},
      {"(?i)^σ$", "ς", true},  // final sigma folds with capital and small sigma
      {"(?i)token", "X-Auth-TOKEN", true},
      // \b is an ASCII word boundary: non-ASCII letters are not word characters.
      {R"(\bcaf\b)", "café", true},
      {R"(\bcafé\b)", "cafés", true},
      {R"(\bkey\b)", "api_key", false},
      {R"(\bkey\b)", "api-key", true},
      {R"(\bдом\b)", "дома", false},  // no boundary anywhere inside Cyrillic text
      // \p{Zs} is any space separator; \s stays ASCII.
      {R"(^\p{Zs}+$)", "\u00a0\u2009\u3000 ", true},
      {R"(\p{Zs})", "\t\n\r", false},
      {R"(\s)", "\u00a0", false},
      {R"(\s)", "\v", false},
      {R"(^[\s\p{Zs}]+$)", "\t\u202f\n", true},
      // Letters and digits.
      {R"(^\pL+$)", "Ünïcödé", true},
      {R"(^\p{L}+$)", "日本語", true},
      {R"(\d)", "٣", false},
      // Invalid UTF-8 matches no character.
      {"^.$", "\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern).PartialMatch(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(RegexTest, FullAndLeftmostFirst) {
  const Regex re("a|ab");
  EXPECT_FALSE(re.FullMatch("abc"));
  EXPECT_TRUE(re.FullMatch("ab"));  // anchored at both ends, the second branch fits
  // Leftmost-first: the earlier branch wins where longest-match would take "ab".
  auto m = re.Find("xab");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0], "a");
  EXPECT_EQ(m->Begin(0), 1u);
  EXPECT_EQ(Regex("(a+?)").Find("aaa")->operator[](1), "a");
  EXPECT_FALSE(Regex("x").Find("").has_value());
  EXPECT_TRUE(Regex("^$").FullMatch(std::string_view()));
}

TEST(RegexTest, FindGroups) {
  const Regex re(R"((?P<name>[a-z]+)(?:=(\d+))?)");
  EXPECT_EQ(re.NumGroups(), 2);
  EXPECT_EQ(re.GroupIndex("name"), 1);
  EXPECT_EQ(re.GroupIndex("nope"), -1);
  auto m = re.Find("  flag;");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[1], "flag");
  EXPECT_FALSE(m->Matched(2));
  EXPECT_EQ(m->Begin(2), Match::npos);
  EXPECT_EQ((*m)[2], "");
}

TEST(RegexTest, FindAllNonOverlappingAndEmptyMatches) {
  struct Case {
    const char* pattern;
    std::string text;
    std::vector<std::pair<size_t, size_t>> want;  // spans of group 0
  };
  const Case cases[] = {
      {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},  // no empty match right after "aaa"
      {"x*", "жx", {{0, 0}, {2, 3}}},             // moves on by a whole code point
      {"aa", "aaaaa", {{0, 2}, {2, 4}}},
      {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"z", "abc", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<size_t, size_t>> got;
    for (const Match& m : Regex(c.pattern).FindAll(c.text)) got.emplace_back(m.Begin(0), m.End(0));
    EXPECT_EQ(got, c.want) << c.pattern << " on " << c.text;
  }
  EXPECT_EQ(Regex("a").FindAll("aaaa", 2).size(), 2u);
  // Context before the search position counts: no \b match inside "ab" after "a".
  EXPECT_THAT(Regex(R"(\bb)").FindAll("ab b"), ::testing::SizeIs(1));
}

TEST(RegexTest, ReplaceAll) {
  const Regex kv(R"((?P<k>\w+)=(\w+))");
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"$2=$1", "1=a 2=b;"},
      {"${k}:", "a: b:;"},
      {"$1x", " ;"},  // the group "1x" does not exist
      {"${1}x", "ax bx;"},
      {"$$", "$ $;"},
      {"$", "$ $;"},
      {"$3", " ;"},
      {"${k", "${k ${k;"},  // no closing brace: the "$" stays as written
      {"${1}REDACTED", "aREDACTED bREDACTED;"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv.ReplaceAll("a=1 b=2;", c.tmpl), c.want) << c.tmpl;

  EXPECT_EQ(Regex("(a)|(b)").ReplaceAll("ab", "[$1$2|$2]"), "[a|][b|b]");
  EXPECT_EQ(Regex("a*").ReplaceAll("baaac", "X"), "XbXcX");
  EXPECT_EQ(Regex("").ReplaceAll("жё", "-"), "-ж-ё-");
  EXPECT_EQ(kv.ReplaceAllLiteral("a=1 b=2", "$1"), "$1 $1");
  EXPECT_EQ(Regex(R"([\s\p{Zs}]+)").ReplaceAllLiteral("a \u00a0\tb\u3000c", " "), "a b c");
  EXPECT_EQ(kv.ReplaceAllFunc("a=1 b=22",
                              [](const Match& m) {
                                return std::string(m[1]) + "#" + std::to_string(m[2].size());
                              }),
            "a#1 b#2");
}

TEST(RegexTest, Split) {
  struct Case {
    const char* pattern;
    std::string text;
    int n;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"a", "banana", -1, {"b", "n", "n", ""}},
      {"a", "banana", 0, {}},
      {"a", "banana", 1, {"banana"}},
      {"a", "banana", 2, {"b", "nana"}},
      {"z+", "pizza", -1, {"pi", "a"}},
      {"a*", "abaabaccadaaae", 5, {"", "b", "b", "c", "cadaaae"}},
      {"", "abc", -1, {"a", "b", "c"}},
      {",", "", -1, {""}},
      {R"(\p{Zs}+)", "один\u00a0два\u3000три", -1, {"один", "два", "три"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Regex(c.pattern).Split(c.text, c.n), ElementsAreArray(c.want))
        << c.pattern << " on " << c.text << " n=" << c.n;
  }
}

TEST(RegexTest, CompileErrorsAndQuoting) {
  EXPECT_THAT(Regex::Compile("(unclosed"), ErrorIs(ErrBadPattern));
  EXPECT_THAT(Regex::Compile(R"(\p{NoSuchClass})"), ErrorIs(ErrBadPattern));
  ASSERT_TRUE(Regex::Compile("ok").has_value());

  const std::string home = R"(C:\Users\a.b (x)+[y]{1}^$|?*)";
  EXPECT_EQ(Regex::QuoteMeta("a/b-c"), "a/b-c");
  EXPECT_EQ(Regex::QuoteMeta(R"(\.)"), R"(\\\.)");
  const Regex quoted(Regex::QuoteMeta(home));
  EXPECT_TRUE(quoted.FullMatch(home));
  EXPECT_FALSE(quoted.FullMatch(R"(C:\Users\aXb (x)+[y]{1}^$|?*)"));
}

TEST(RegexDeathTest, BadConstantAborts) {
  EXPECT_DEATH(Regex("(oops"), "regex: constant pattern \"\\(oops\" does not compile");
}

}  // namespace
}  // namespace sonavel::base::regex
