/*
 * Pins down how version text is parsed, ordered and matched against ranges, mostly through tables
 * of cases that run in a loop. Each case prints its input on failure, and the loops use EXPECT, so
 * one bad row does not hide the rows after it. The ordering and range tests build their versions
 * through the helper V, so a parse error shows up there as a failure of its own.
 */
#include "pluginhost/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::pluginhost {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;

// For text that must parse: a refusal is recorded as a test failure, and a default Version lets
// the caller go on without reading an empty result.
Version V(std::string_view text) {
  base::Result<Version> v = ParseVersion(text);
  EXPECT_THAT(v, IsOk()) << text;
  return v ? *v : Version{};
}

TEST(VersionTest, StrictGrammar) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leading zeros depend on position: "1.0.0-01" fails as a numeric prerelease identifier,
  // "1.0.0-0a" passes because the letter makes it alphanumeric, and build identifiers such as
  // "+001" are free of the rule.
  const Case cases[] = {
      {"1.0.0", true},
      {"1.0", false},
      {"01.0.0", false},
      {"1.0.0-01", false},
      {"1.0.0-0", true},
      {"1.0.0-0a", true},
      {"1.0.0-rc.1+build.5", true},
      {"v1.0.0", false},
      {" 1.0.0", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0+001", true},
      {"", false},
      {"1.2.3.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseVersion(c.text).has_value(), c.ok) << c.text;
  }
  Version v = V("1.2.3-rc.1+build.5");
  EXPECT_EQ(v.Major, 1u);
  EXPECT_EQ(v.Minor, 2u);
  EXPECT_EQ(v.Patch, 3u);
  EXPECT_EQ(v.Prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.Build, (std::vector<std::string>{"build", "5"}));
  // A number past 64 bits reads as the largest value.
  EXPECT_EQ(V("99999999999999999999999.0.0").Major, 18446744073709551615u);
}

TEST(VersionTest, ErrorQuotesTheInput) {
  // The input holds a real tab and real quotation marks; the raw string expects them back as
  // written escapes.
  EXPECT_THAT(ParseVersion("1.0\t\"x\""), ErrorHasText(R"(invalid strict SemVer "1.0\t\"x\"")"));
  base::Result<Version> r = ParseVersion("01.0.0");
  ASSERT_FALSE(r);
  const VersionError* e = base::As<VersionError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Input, "01.0.0");
}

TEST(VersionTest, PrecedenceList) {
  const std::vector<std::string> ordered = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0"};
  // Compares all 64 ordered pairs, so both directions and equality are covered. "beta.2" before
  // "beta.11" fails if numeric identifiers are compared as text.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(CompareVersions(V(ordered[i]), V(ordered[j])), want)
          << ordered[i] << " vs " << ordered[j];
    }
  }
  EXPECT_EQ(CompareVersions(V("1.0.0+a"), V("1.0.0+b")), 0);
  EXPECT_EQ(CompareVersions(V("1.10.0"), V("1.9.0")), 1);
  EXPECT_EQ(CompareVersions(V("2.0.0"), V("10.0.0")), -1);
}

TEST(VersionTest, Ranges) {
  struct Case {
    const char* version;
    const char* range;
    bool holds;
  };
  // With major version 0 the caret stops at the next minor version, even for "^0.0.1", which
  // accepts 0.0.5. A range that cannot be read, such as ">=x" or one with "||", matches nothing.
  const Case cases[] = {
      {"1.9.9", ">=1.2.0 <2.0.0", true},
      {"2.0.0", ">=1.2.0 <2.0.0", false},
      {"1.9.9", "  >=1.2.0\t <2.0.0  ", true},
      {"1.5.0", ">= 1.2.0", false},  // a lone operator is no version
      {"0.2.9", "^0.2.1", true},
      {"0.3.0", "^0.2.1", false},
      {"0.2.0", "^0.2.1", false},
      {"0.0.5", "^0.0.1", true},
      {"1.9.0", "^1.2.0", true},
      {"2.0.0", "^1.2.0", false},
      {"1.2.9", "~1.2.3", true},
      {"1.3.0", "~1.2.3", false},
      {"1.2.2", "~1.2.3", false},
      {"1.2.3+b7", "1.2.3", true},  // bare version: equal precedence
      {"1.2.3+b7", "=1.2.3+other", true},
      {"1.2.4", "1.2.3", false},
      {"2.0.0-rc.1", ">=1.0.0", true},
      {"1.0.0", "", true},
      {"1.0.0", "*", true},
      {"1.0.0", " * ", true},
      {"1.0.0", "<=1.0.0", true},
      {"1.0.0", ">1.0.0", false},
      {"1.0.0", ">=x", false},
      {"1.0.0", "^1.0.0 || ^2.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionSatisfies(V(c.version), c.range), c.holds) << c.version << " in " << c.range;
  }
}

}  // namespace
}  // namespace sonavel::pluginhost
