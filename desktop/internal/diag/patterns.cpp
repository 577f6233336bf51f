/*
 * Checks an attribute value against the pattern of its rule, with the patterns compiled together
 * on the first call and kept for the life of the process.
 */
#include "diag/patterns.h"

#include <array>

#include "base/regex/regex.h"

namespace sonavel::diag::internal {
namespace {

using base::regex::Regex;

// The order must follow enum Rule, whose values index this array: kHex16 is 2 and takes the third
// pattern. A new rule needs its string at the same place and a larger size here.
const std::array<const char*, 20> kPatterns = {
    R"([A-Za-z][A-Za-z0-9_.-]{0,63})",
    R"([0-9a-f]{32})",
    R"([0-9a-f]{16})",
    R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]{1,32})?(\+[0-9A-Za-z.-]{1,32})?)",
    R"([a-z]{1,16})",
    R"([0-9a-f]{7,40})",
    R"([0-9A-Za-z][0-9A-Za-z._ ()-]{0,63})",
    R"([A-Za-z]{2,8}(-[A-Za-z0-9]{1,8}){0,4})",
    R"(gc[0-9][0-9A-Za-z.+-]{0,39})",
    R"(v?[0-9][0-9A-Za-z.+-]{0,39})",
    R"((<removed>|[A-Za-z0-9][A-Za-z0-9_.-]{0,127}))",
    R"([A-Za-z0-9!#$&^_.+-]{1,64}/[A-Za-z0-9!#$&^_.+-]{1,64})",
    R"([A-Za-z][A-Za-z0-9_-]{0,31})",
    R"([A-Za-z0-9][A-Za-z0-9_.:-]{0,31})",
    R"([A-Za-z0-9][A-Za-z0-9._-]{0,63})",
    R"(dr_[1-9a-z][0-9a-z]{0,12})",
    R"([A-Za-z][A-Za-z0-9_.:-]{0,63})",
    R"([A-Za-z0-9][A-Za-z0-9:_.-]{0,63})",
    R"([A-Z]{2})",
    R"([a-z]{2,3})",
};

}  // namespace

bool Matches(Rule rule, std::string_view value) {
  static const auto* compiled = [] {
    auto* v = new std::vector<Regex>();
    for (const char* p : kPatterns) v->emplace_back(p);
    return v;
  }();
  // The patterns carry no anchors; FullMatch makes them cover the whole value, so 17 hex digits
  // fail kHex16.
  return (*compiled)[static_cast<size_t>(rule)].FullMatch(value);
}

}  // namespace sonavel::diag::internal
