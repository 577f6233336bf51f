// The country and language options of the popular block's pickers and of
// the search filter pickers: every known code with its name in the
// interface language, its own name as the second line, folded search keys,
// sorted by the folded label.
//
//   auto opts = ui::countryCodeOptions({"de"}, "ru", "");   // "DE" among the table's codes
//
// Pure functions; the code tables are built once per process (any thread).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/names.h"
#include "ui/picker.h"

namespace sonavel::ui {

// The country codes the pickers offer (the English table's codes that are
// valid countries) and the two-letter language codes of the language table.
const std::pair<std::vector<std::string>, std::vector<std::string>>& tableCodes();
// The options of a set of codes: the localized name with its first letter
// upper-cased, the native name when it folds differently, folded keys of
// the label and the English, Russian and native names; by folded label,
// ties by code.
std::vector<pickOption> sortedOptions(
    const std::set<std::string>& codes, std::string_view lang,
    const std::function<std::string(std::string_view lang, std::string_view code)>& name,
    const nameMap& native);
// Every table country, each given code upper-cased when it has two
// characters, and the kept code.
std::vector<pickOption> countryCodeOptions(const std::vector<std::string>& codes,
                                           std::string_view lang, std::string_view keep);
// Every table language, each given code lower-cased and cut at its first
// "-" when two or three characters remain, and the kept code.
std::vector<pickOption> languageCodeOptions(const std::vector<std::string>& codes,
                                            std::string_view lang, std::string_view keep);

}  // namespace sonavel::ui
