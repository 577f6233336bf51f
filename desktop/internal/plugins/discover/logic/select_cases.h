// The table of Select cases, shared by every implementation of the popular
// selection rule: the built-in plugin's test and the discover role module's
// test walk the same rows and expect the same answers. Test support only.
//
//   for (const logic::SelectCase& c : logic::SelectCases()) {
//     SCOPED_TRACE(c.Name);
//     ... run the implementation on c.Rows with c's resolver ...
//     EXPECT_EQ(ids, c.WantIDs);
//   }
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/discover/logic/logic.h"

namespace sonavel::plugins::discover::logic {

struct SelectCase {
  std::string Name;
  std::vector<Row> Rows;
  // The resolver: an ID is replaced by its alias, then refused when it is
  // in Refused. Without a resolver (UseResolver false) both are empty.
  bool UseResolver = false;
  std::map<std::string, std::string> Aliases;
  std::set<std::string> Refused;
  std::vector<std::string> WantIDs;  // the chosen catalog IDs, in order
  int WantTier = 0;
  // How many times the resolver must be called; -1: not checked.
  int WantResolverCalls = -1;
};

// Valid catalog station IDs "st_1" … (distinct, in order), for tables.
std::string CatalogID(int n);

const std::vector<SelectCase>& SelectCases();

// Cases whose rows a catalog could answer (distinct station IDs, tiers from
// 1 to 4 that never fall), without a resolver: what the discover role module
// gets from the catalog and must select from exactly as Select does.
const std::vector<SelectCase>& CatalogCases();

// The resolver a case describes, counting its calls in `calls`.
Resolver CaseResolver(const SelectCase& c, int& calls);

}  // namespace sonavel::plugins::discover::logic
