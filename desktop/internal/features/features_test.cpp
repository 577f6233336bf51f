/*
 * Checks the decision rule against a table of inputs, then the two switches as this build sets
 * them.
 */
#include "features/features.h"

#include <gtest/gtest.h>

namespace sonavel::features {
namespace {

TEST(FeaturesTest, Decide) {
  struct Case {
    const char* all;
    const char* def;
    const char* env;
    bool on;
  };
  // The last row is off because "On" fails the case-sensitive match and an empty variable is not
  // "1".
  const Case cases[] = {
      {"0", "on", nullptr, true}, {"0", "on", "0", true},       {"1", "off", nullptr, true},
      {"0", "off", "1", true},    {"0", "off", "on", false},    {"0", "off", "true", false},
      {"0", "off", "yes", false}, {"0", "off", nullptr, false}, {"0", "On", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(c.all, c.def, c.env), c.on)
        << c.all << " " << c.def << " " << (c.env ? c.env : "-");
  }
}

TEST(FeaturesTest, ThisBuildTurnsBothOn) {
  ::setenv("SONAVEL_PODCASTS", "0", 1);
  // "0" cannot switch podcasts off: the "on" default returns before the variable is looked at.
  EXPECT_TRUE(Podcasts());
  EXPECT_TRUE(SourceCategories());
}

}  // namespace
}  // namespace sonavel::features
