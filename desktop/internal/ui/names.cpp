#include "ui/names.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "embedded/ui_texts.h"

namespace sonavel::ui {
namespace {

// One kind: the keys, the four language maps (en, ru, ko, zh-Hans) and the
// native map.
struct Kind {
  std::vector<std::string> keys;
  std::array<nameMap, 4> names;
  nameMap native;
};

Kind Load(std::string_view file) {
  auto data = resources::uitexts::Find(file);
  if (!data) {
    std::fprintf(stderr, "ui: the name table %.*s is not embedded\n", int(file.size()),
                 file.data());
    std::abort();
  }
  Kind k;
  std::string_view text = *data;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> cells;
    for (size_t c = 0;;) {
      size_t tab = line.find('\t', c);
      cells.push_back(line.substr(c, tab == std::string_view::npos ? tab : tab - c));
      if (tab == std::string_view::npos) break;
      c = tab + 1;
    }
    if (cells.size() != 6 || cells[0].empty()) {
      std::fprintf(stderr, "ui: malformed row in %.*s\n", int(file.size()), file.data());
      std::abort();
    }
    std::string key(cells[0]);
    k.keys.push_back(key);
    for (size_t i = 0; i < 4; ++i) k.names[i].emplace(key, std::string(cells[i + 1]));
    if (!cells[5].empty()) k.native.emplace(key, std::string(cells[5]));
  }
  return k;
}

const Kind& Regions() {
  static const Kind k = Load("names/regions.tsv");
  return k;
}
const Kind& Languages() {
  static const Kind k = Load("names/languages.tsv");
  return k;
}

size_t Index(std::string_view lang) {
  if (lang == "ru") return 1;
  if (lang == "ko") return 2;
  if (lang == "zh-Hans") return 3;
  return 0;
}

}  // namespace

const nameMap& regionNames(std::string_view lang) { return Regions().names[Index(lang)]; }
const nameMap& languageNames(std::string_view lang) { return Languages().names[Index(lang)]; }
const nameMap& nativeRegionNames() { return Regions().native; }
const nameMap& nativeLanguageNames() { return Languages().native; }
const std::vector<std::string>& regionCodes() { return Regions().keys; }
const std::vector<std::string>& languageCodes() { return Languages().keys; }

}  // namespace sonavel::ui
