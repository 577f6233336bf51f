// The rule that picks the popular stations to show from the catalog's
// popular rows. The built-in popular-stations plugin and the discover role
// module that runs in the plugin host follow the same rule (the module's
// test walks the same table, select_cases.h).
//
//   logic::Selection s = logic::Select(rows, [&](std::string_view id) {
//     return std::pair{CurrentID(id), !TakenDown(id)};
//   });
//   s.Stations   // at most ten catalog references, in row order
//   s.Tier       // the best (lowest) tier among them, 0 to 4
//
// Pure functions; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/stations/station_ref.h"

namespace sonavel::plugins::discover::logic {

// One popular row of the catalog: 1 country and language match, 2 country
// only, 3 language only, 4 neither.
struct Row {
  std::string ID;
  int Tier = 0;
  bool operator==(const Row&) const = default;
};

// Given a row's ID: the ID to show instead and whether to show it at all.
using Resolver = std::function<std::pair<std::string, bool>(std::string_view id)>;

struct Selection {
  std::vector<contracts::stations::StationRef> Stations;
  int Tier = 0;
};

// Walks the rows in order until ten references are chosen: each row's ID
// goes through the resolver (when given; a refusal skips the row), then a
// row whose ID was chosen before, is longer than 128 bytes or is not a
// valid catalog ("st") station reference is skipped. The tier is the
// smallest tier of the chosen rows (a row of tier 0 holds it at 0 only
// until the next chosen row), and 0 when it falls outside 0 to 4. Rows
// after the tenth reference are not examined and the resolver is not called
// for them.
Selection Select(const std::vector<Row>& rows, const Resolver& resolver = {});

}  // namespace sonavel::plugins::discover::logic
