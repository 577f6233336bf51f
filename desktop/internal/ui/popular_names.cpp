/*
 * Builds the option lists for country and language pickers. Both builders start from the codes of
 * tableCodes, add the caller's codes in normalized form and then the kept code, and pass the set
 * to sortedOptions with the matching name function and native names. The set removes duplicates,
 * so callers may pass codes repeatedly.
 */
#include "ui/popular_names.h"

#include <algorithm>

#include "geo/geo.h"
#include "ui/discover.h"
#include "ui/fold.h"

namespace sonavel::ui {

const std::pair<std::vector<std::string>, std::vector<std::string>>& tableCodes() {
  // A function-local static is initialized once, even when threads race to the first call. The
  // English tables serve only to list codes; their names are dropped.
  static const auto codes = [] {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& [code, name] : regionNames("en")) {
      if (geo::KnownCountry(code)) out.first.emplace_back(code);
    }
    for (const auto& [code, name] : languageNames("en")) {
      if (code.size() == 2) out.second.emplace_back(code);
    }
    std::sort(out.first.begin(), out.first.end());
    std::sort(out.second.begin(), out.second.end());
    return out;
  }();
  return codes;
}

std::vector<pickOption> sortedOptions(
    const std::set<std::string>& codes, std::string_view lang,
    const std::function<std::string(std::string_view lang, std::string_view code)>& name,
    const nameMap& native) {
  struct item {
    std::string folded;
    pickOption o;
  };
  std::vector<item> items;
  items.reserve(codes.size());
  for (const std::string& code : codes) {
    pickOption o{.code = code, .label = capFirst(name(lang, code))};
    std::string nat;
    if (auto it = native.find(code); it != native.end() && !it->second.empty()) {
      nat = it->second;
    }
    // The folded label is stored beside the option so that sorting does not fold again at each
    // comparison.
    std::string folded = fold(o.label);
    if (!nat.empty() && fold(nat) != folded) o.secondary = capFirst(nat);
    o.keys = foldedKeys({o.label, name("en", code), name("ru", code), nat});
    items.push_back({std::move(folded), std::move(o)});
  }
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
    if (a.folded != b.folded) return a.folded < b.folded;
    // Codes are unique, so this tie-break gives equal labels a fixed order, which std::sort alone
    // does not promise.
    return a.o.code < b.o.code;
  });
  std::vector<pickOption> out;
  out.reserve(items.size());
  for (item& i : items) out.push_back(std::move(i.o));
  return out;
}

std::vector<pickOption> countryCodeOptions(const std::vector<std::string>& codes,
                                           std::string_view lang, std::string_view keep) {
  std::set<std::string> set(tableCodes().first.begin(), tableCodes().first.end());
  for (const std::string& c : codes) {
    std::string u = c;
    for (char& ch : u) {
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    }
    // Codes of any other length are dropped; "de" and "DE" end up as one entry.
    if (u.size() == 2) set.insert(u);
  }
  // The kept code goes in unchanged and unchecked, so a manual choice stays listed even when no
  // table has it.
  if (!keep.empty()) set.insert(std::string(keep));
  return sortedOptions(set, lang, countryName, nativeRegionNames());
}

std::vector<pickOption> languageCodeOptions(const std::vector<std::string>& codes,
                                            std::string_view lang, std::string_view keep) {
  std::set<std::string> set(tableCodes().second.begin(), tableCodes().second.end());
  for (const std::string& c : codes) {
    // "pt-BR" becomes "pt"; without a "-", find returns npos and substr keeps the whole code.
    std::string l = c.substr(0, c.find('-'));
    for (char& ch : l) {
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    }
    if (l.size() == 2 || l.size() == 3) set.insert(l);
  }
  if (!keep.empty()) set.insert(std::string(keep));
  return sortedOptions(set, lang, languageName, nativeLanguageNames());
}

}  // namespace sonavel::ui
