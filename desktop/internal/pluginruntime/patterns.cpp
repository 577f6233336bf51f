/*
 * Tests strings against a fixed table of regular expressions, one for each Pattern value. Matches
 * uses the enum value as the index into the array that Table compiles from kSources. The sources
 * must therefore stay in the order of the enum, and a new pattern needs an enumerator, a source
 * and an initializer in Table.
 */
#include "pluginruntime/patterns.h"

#include <array>

#include "base/regex/regex.h"

namespace sonavel::pluginruntime {

namespace {

// Indexed by Pattern; the entry of kNone is never matched.
constexpr std::array<const char*, 23> kSources = {
    "^$",  // kNone: never used
    R"(^[A-Za-z0-9+/]{22}==$)",
    R"(^[A-Za-z0-9+/]*={0,2}$)",
    R"(^[0-9a-f]{64}$)",
    R"(^[1-9][0-9]{0,18}$)",
    R"(^(0|[1-9][0-9]{0,18})$)",
    R"(^[a-z][A-Za-z0-9_.-]{0,63}$)",
    R"(^[A-Za-z0-9_-]{8,64}$)",
    R"(^[A-Z]{2}$)",
    R"(^[a-z]{2,3}$)",
    R"(^[A-Za-z][A-Za-z0-9-]*$)",
    R"(^sonavel\.actor/[1-9][0-9]{0,2}$)",
    R"(^sonavel\.guest-wasip1/[1-9][0-9]{0,2}$)",
    R"(^[0-9A-Za-z.-]{1,64}$)",
    R"(^[A-Za-z0-9][A-Za-z0-9_.-]{0,159}$)",
    R"(^[A-Za-z][A-Za-z0-9-]*(\.[A-Za-z0-9][A-Za-z0-9-]*){0,7}$)",
    R"(^-?(0|[1-9][0-9]{0,17})$)",
    R"(^[a-z][A-Za-z0-9_]{0,31}$)",
    R"(^[^\x00-\x1F\x7F]+$)",
    R"(^[A-Za-z0-9._~-]{1,128}$)",
    R"(^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$)",
    R"(^[^\x00-\x1F\x7F-\x9F\x{061C}\x{200B}-\x{200F}\x{2028}\x{2029}\x{202A}-\x{202E}\x{2066}-\x{2069}\x{FEFF}]*$)",
    // https, a lower-case host of two or more labels whose last starts with
    // a letter, no port or user part, an optional path and query, no fragment.
    R"(^https://([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?)"
    R"((/[A-Za-z0-9._~%!$&'()*+,;=:/@-]*)?(\?[A-Za-z0-9._~%!$&'()*+,;=:/@?-]*)?$)",
};

const std::array<base::regex::Regex, kSources.size()>& Table() {
  // The language runs this initializer once even when several threads arrive together; the others
  // wait for it. The array is never deleted, so matching still works while other static objects
  // are destroyed at exit.
  static const auto* t = [] {
    auto* a = new std::array<base::regex::Regex, kSources.size()>{
        base::regex::Regex(kSources[0]),  base::regex::Regex(kSources[1]),
        base::regex::Regex(kSources[2]),  base::regex::Regex(kSources[3]),
        base::regex::Regex(kSources[4]),  base::regex::Regex(kSources[5]),
        base::regex::Regex(kSources[6]),  base::regex::Regex(kSources[7]),
        base::regex::Regex(kSources[8]),  base::regex::Regex(kSources[9]),
        base::regex::Regex(kSources[10]), base::regex::Regex(kSources[11]),
        base::regex::Regex(kSources[12]), base::regex::Regex(kSources[13]),
        base::regex::Regex(kSources[14]), base::regex::Regex(kSources[15]),
        base::regex::Regex(kSources[16]), base::regex::Regex(kSources[17]),
        base::regex::Regex(kSources[18]), base::regex::Regex(kSources[19]),
        base::regex::Regex(kSources[20]), base::regex::Regex(kSources[21]),
        base::regex::Regex(kSources[22])};
    return a;
  }();
  return *t;
}

}  // namespace

bool Matches(Pattern p, std::string_view s) {
  // Has to come before the lookup: entry 0 is "^$", which would refuse every string but the empty
  // one.
  if (p == Pattern::kNone) return true;
  // kCounter has the value 4 and so selects the fifth source. Only the text is tested:
  // 9223372036854775808 has 19 digits and matches, although it is above kMaxCounter.
  return Table()[static_cast<size_t>(p)].FullMatch(s);
}

}  // namespace sonavel::pluginruntime
