// Country and language names: the generated Unicode CLDR display names in
// the four interface languages, and each country's and language's name in
// its own language.
//
//   ui::regionNames("ru").at("DE")          // "Германия"
//   ui::languageNames("ko").at("ko")        // "한국어"
//   ui::nativeLanguageNames().at("de")      // "Deutsch"; no entry for "en"
//
// The tables come from the embedded files regions.tsv and languages.tsv
// (tools/cldrnames/gen_names.py writes them from CLDR and iso-codes): one key
// list per kind, shared by the four languages; a name a language lacks is
// the empty text, which callers treat as no name. Withdrawn region codes with
// one successor carry its name (DD Germany, UK United Kingdom); those without
// one (AN, CS, SU, CQ…) are empty. The Russian language names are lower case
// as in running text ("русский"); callers capitalise where a label needs it.
//
// Each table is made on its first use (under a once-guard), read-only
// afterwards; any thread. The maps hold views into the embedded files,
// valid for the life of the program.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavel::ui {

using nameMap = std::unordered_map<std::string_view, std::string_view>;

// The region names in a language: "en", "ru", "ko" or "zh-Hans" (any other
// text gives the English table). Keys are upper-case two-letter codes.
const nameMap& regionNames(std::string_view lang);
// The language names in a language (same choice). Keys are lower-case two-
// and three-letter subtags.
const nameMap& languageNames(std::string_view lang);
// Regions whose own name differs from the English one, by code.
const nameMap& nativeRegionNames();
// Languages whose own name differs from the English one, by subtag.
const nameMap& nativeLanguageNames();
// The key lists, in file order.
const std::vector<std::string>& regionCodes();
const std::vector<std::string>& languageCodes();

}  // namespace sonavel::ui
