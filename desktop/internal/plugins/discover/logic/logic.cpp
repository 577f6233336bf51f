/*
 * Makes the popular selection in one pass over the rows, keeping the chosen IDs in a set and the
 * lowest tier beside the list.
 */
#include "plugins/discover/logic/logic.h"

#include <unordered_set>

namespace sonavel::plugins::discover::logic {

namespace {
constexpr size_t kMaxShown = 10;
constexpr size_t kMaxIDBytes = 128;
}  // namespace

Selection Select(const std::vector<Row>& rows, const Resolver& resolver) {
  Selection out;
  std::unordered_set<std::string> seen;
  for (const Row& row : rows) {
    if (out.Stations.size() >= kMaxShown) break;
    std::string id = row.ID;
    if (resolver) {
      auto [resolved, accepted] = resolver(id);
      if (!accepted) continue;
      id = std::move(resolved);
    }
    if (seen.contains(id) || id.size() > kMaxIDBytes) continue;
    contracts::stations::StationRef ref{std::string(contracts::stations::kOriginCatalog), id};
    if (!ref.Validate()) continue;
    seen.insert(id);
    out.Stations.push_back(std::move(ref));
    if (out.Tier == 0 || row.Tier < out.Tier) out.Tier = row.Tier;
  }
  // Checked after the walk, not per row: tiers -1 and 3 keep -1 as the lowest and end as 0, not 3.
  if (out.Tier < 0 || out.Tier > 4) out.Tier = 0;
  return out;
}

}  // namespace sonavel::plugins::discover::logic
