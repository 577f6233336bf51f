/*
 * Builds the tables of rows and expected answers for the popular selection, and the resolver a
 * case describes. Rows are mostly made from CatalogID, so an expected ID can be traced to its row
 * by number. SelectCases and CatalogCases build their table on first use and hand out the same one
 * afterwards; CaseResolver turns a case's aliases and refusals into the function that Select
 * calls.
 */
#include "plugins/discover/logic/select_cases.h"

namespace sonavel::plugins::discover::logic {

std::string CatalogID(int n) {
  // Base 36 without a leading zero: "st_1", "st_2", … "st_z", "st_10", …
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string digits;
  // Takes the lowest digit first and puts later ones in front of it: 37 gives "1", then "11".
  for (int v = n; v > 0; v /= 36) digits.insert(digits.begin(), kDigits[v % 36]);
  // With n at 0 or below the loop adds no digit and the result is "st_1", the same as for 1, so
  // IDs are distinct from 1 upwards.
  return "st_" + (digits.empty() ? std::string("1") : digits);
}

namespace {

std::vector<Row> Distinct(int n, int tier) {
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({CatalogID(i), tier});
  return rows;
}

std::vector<std::string> IDs(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(CatalogID(i));
  return out;
}

std::vector<SelectCase> Build() {
  const std::string a = CatalogID(1), b = CatalogID(2), c = CatalogID(3), d = CatalogID(4);
  // 3 + 126 = 129 bytes, one more than the 128 Select accepts.
  const std::string long129 = "st_" + std::string(126, 'a');
  std::vector<SelectCase> cases;
  cases.push_back({.Name = "nothing", .WantIDs = {}, .WantTier = 0});
  cases.push_back({.Name = "fifteen rows show the first ten",
                   .Rows = Distinct(15, 2),
                   .WantIDs = IDs(1, 10),
                   .WantTier = 2});
  cases.push_back({.Name = "the resolver is not asked after ten",
                   .Rows = Distinct(15, 1),
                   .UseResolver = true,
                   .WantIDs = IDs(1, 10),
                   .WantTier = 1,
                   .WantResolverCalls = 10});
  cases.push_back({.Name = "tiers 3 2 3 give 2",
                   .Rows = {{a, 3}, {b, 2}, {c, 3}},
                   .WantIDs = {a, b, c},
                   .WantTier = 2});
  cases.push_back(
      {.Name = "a single tier 7 gives 0", .Rows = {{a, 7}}, .WantIDs = {a}, .WantTier = 0});
  cases.push_back({.Name = "a negative tier gives 0",
                   .Rows = {{a, -1}, {b, 3}},
                   .WantIDs = {a, b},
                   .WantTier = 0});
  cases.push_back({.Name = "tier 0 then 2 gives 2",
                   .Rows = {{a, 0}, {b, 2}},
                   .WantIDs = {a, b},
                   .WantTier = 2});
  // The repeated a has tier 1 but is skipped, so it does not count: the tier is the lower of 3 and
  // 4.
  cases.push_back(
      {.Name = "long, custom and repeated IDs are skipped",
       .Rows = {{long129, 1}, {"cs_1a2b", 1}, {a, 3}, {a, 1}, {"", 1}, {"st_0a", 1}, {b, 4}},
       .WantIDs = {a, b},
       .WantTier = 3});
  // Row a becomes b and is shown with its own tier 2. Row b is then a repeat, so its tier 1 is not
  // counted, though the resolver was asked for it.
  cases.push_back({.Name = "an alias and its target show once",
                   .Rows = {{a, 2}, {b, 1}},
                   .UseResolver = true,
                   .Aliases = {{a, b}},
                   .WantIDs = {b},
                   .WantTier = 2,
                   .WantResolverCalls = 2});
  cases.push_back({.Name = "refused rows are skipped after the alias",
                   .Rows = {{a, 1}, {c, 2}, {d, 3}},
                   .UseResolver = true,
                   .Aliases = {{a, b}},
                   .Refused = {b, d},
                   .WantIDs = {c},
                   .WantTier = 2,
                   .WantResolverCalls = 3});
  cases.push_back({.Name = "an alias to an invalid ID is skipped",
                   .Rows = {{a, 1}, {b, 2}},
                   .UseResolver = true,
                   .Aliases = {{a, "cs_1a"}},
                   .WantIDs = {b},
                   .WantTier = 2});
  return cases;
}

}  // namespace

const std::vector<SelectCase>& SelectCases() {
  // Allocated once and not freed, so the references handed out stay valid until the process ends.
  static const std::vector<SelectCase>* cases = new std::vector<SelectCase>(Build());
  return *cases;
}

const std::vector<SelectCase>& CatalogCases() {
  static const std::vector<SelectCase>* cases = [] {
    const std::string a = CatalogID(1), b = CatalogID(2), c = CatalogID(3);
    auto* out = new std::vector<SelectCase>;
    out->push_back({.Name = "no rows", .WantIDs = {}, .WantTier = 0});
    out->push_back({.Name = "twenty rows show the first ten",
                    .Rows = Distinct(20, 4),
                    .WantIDs = IDs(1, 10),
                    .WantTier = 4});
    out->push_back({.Name = "the best tier of the shown rows",
                    .Rows = {{a, 1}, {b, 2}, {c, 4}},
                    .WantIDs = {a, b, c},
                    .WantTier = 1});
    out->push_back({.Name = "custom and malformed IDs are skipped",
                    .Rows = {{"cs_1a2b", 1}, {"st_0a", 1}, {"st-x", 2}, {a, 3}, {b, 3}},
                    .WantIDs = {a, b},
                    .WantTier = 3});
    // 3 + 14 = 17 bytes, one past the limit; this is refused by the reference's validation, as
    // Select's own limit is 128.
    out->push_back({.Name = "an ID past 16 bytes is skipped",
                    .Rows = {{"st_" + std::string(14, 'a'), 2}, {a, 2}},
                    .WantIDs = {a},
                    .WantTier = 2});
    return out;
  }();
  return *cases;
}

// The function returned keeps references to c and calls, so both must outlive it.
Resolver CaseResolver(const SelectCase& c, int& calls) {
  // An empty function tests false in Select, which then takes the row IDs as they are.
  if (!c.UseResolver) return {};
  return [&c, &calls](std::string_view id) -> std::pair<std::string, bool> {
    ++calls;
    std::string out(id);
    if (auto it = c.Aliases.find(out); it != c.Aliases.end()) out = it->second;
    // The refusal is looked up by the target, so refusing b also drops a row a that is an alias of
    // b.
    return {out, !c.Refused.contains(out)};
  };
}

}  // namespace sonavel::plugins::discover::logic
