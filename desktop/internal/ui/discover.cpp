/*
 * Turns codes, picker options and stations into the text and rows that screens show. The name
 * lookups fall back to the caller's own code, so a gap in a table still gives visible text. The
 * option search and the genre text likewise take the first source that is present. Nothing is kept
 * between calls.
 */
#include "ui/discover.h"

#include "base/unicode/case.h"
#include "base/utf8.h"
#include "catalog/genres.h"
#include "ui/flat_text.h"
#include "ui/names.h"
#include "ui/panel.h"

namespace sonavel::ui {

std::string countryName(std::string_view lang, std::string_view code) {
  const nameMap& m = regionNames(lang);
  if (auto it = m.find(code); it != m.end() && !it->second.empty()) {
    return std::string(it->second);
  }
  return std::string(code);
}

std::string languageName(std::string_view lang, std::string_view code) {
  // Without a "-", find gives npos and substr keeps the whole code, so "de-AT" and "DE" both look
  // up "de".
  std::string key(code.substr(0, code.find('-')));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  const nameMap& m = languageNames(lang);
  if (auto it = m.find(key); it != m.end() && !it->second.empty()) {
    return std::string(it->second);
  }
  return std::string(code);
}

std::string capFirst(std::string_view s) {
  if (s.empty()) return {};
  auto d = base::utf8::DecodeRune(s);
  // An error rune wider than one byte is a character the text really holds, so it goes on to the
  // normal path.
  if (d.rune == base::utf8::kRuneError && d.width <= 1) return std::string(s);
  std::string first = base::unicode::ToUpper(s.substr(0, d.width));
  return first + std::string(s.substr(d.width));
}

tk::El shelfHeadRow(const frame& /*f*/, tk::Ctx& c) {
  return c.Row()
      .Height(20 * textScale(c) + 12)
      .Padding(framework::Insets{12, 12, 0, 12})
      .Align(tk::Align::Center);
}

std::vector<pickOption> searchOptionsVia(const OptionMatcher& m,
                                         const std::vector<pickOption>& options,
                                         std::string_view query) {
  if (!m) return searchOptions(options, query);
  std::vector<std::vector<std::string>> keys;
  keys.reserve(options.size());
  // Keys keep the options' order, because the matcher answers with positions in this list.
  for (const pickOption& o : options) keys.push_back(o.keys);
  std::vector<pickOption> out;
  for (int i : m(keys, query)) {
    // A position the matcher repeats gives a repeated option.
    if (i >= 0 && size_t(i) < options.size()) out.push_back(options[size_t(i)]);
  }
  return out;
}

std::string genreQueryOf(std::string_view lang, const catalog::Station& s) {
  if (!s.GenreIDs.empty()) return catalog::GenreName(s.GenreIDs.front(), lang);
  if (!s.Categories.empty()) return s.Categories.front();
  return catalog::GenreName(s.Genre, lang);
}

}  // namespace sonavel::ui
