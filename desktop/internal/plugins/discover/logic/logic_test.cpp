/*
 * Runs Select over both case tables, comparing the chosen IDs, the tier and, where a case asks for
 * it, the number of resolver calls, and checks the IDs the tables are built from.
 */
#include "plugins/discover/logic/logic.h"

#include <gtest/gtest.h>

#include <set>

#include "plugins/discover/logic/select_cases.h"

namespace sonavel::plugins::discover::logic {
namespace {

TEST(SelectTest, Table) {
  std::vector<SelectCase> all = SelectCases();
  all.insert(all.end(), CatalogCases().begin(), CatalogCases().end());
  for (const SelectCase& c : all) {
    SCOPED_TRACE(c.Name);
    int calls = 0;
    Selection s = Select(c.Rows, CaseResolver(c, calls));
    std::vector<std::string> ids;
    for (const auto& ref : s.Stations) {
      EXPECT_EQ(ref.Origin, "sonavel.catalog");
      ids.push_back(ref.ID);
    }
    EXPECT_EQ(ids, c.WantIDs);
    EXPECT_EQ(s.Tier, c.WantTier);
    if (c.WantResolverCalls >= 0) {
      EXPECT_EQ(calls, c.WantResolverCalls);
    }
  }
}

TEST(SelectTest, CatalogIDsAreValidAndDistinct) {
  std::set<std::string> seen;
  // The range crosses from one base 36 digit to two: 35 gives "st_z", 36 gives "st_10" and 100
  // gives "st_2s".
  for (int i = 1; i <= 100; ++i) {
    std::string id = CatalogID(i);
    base::Result<void> valid = contracts::stations::StationRef{"sonavel.catalog", id}.Validate();
    EXPECT_TRUE(valid.has_value()) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace sonavel::plugins::discover::logic
