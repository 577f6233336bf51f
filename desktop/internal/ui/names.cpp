#include "ui/names.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "embedded/ui_texts.h"

namespace sonavel::ui {
namespace {

// Columns of a row after the key: the four language maps (en, ru, ko,
// zh-Hans), then the native name.
constexpr size_t kNative = 4;

// One kind: its embedded table, the keys, and a map per column. The maps
// hold views into the embedded text, which lives as long as the program,
// and each is made on its first use: a person reads one interface
// language, so the other three tables are never held.
struct Kind {
  explicit Kind(std::string_view f);

  std::string_view file;
  std::string_view text;
  std::vector<std::string> keys;
  std::array<std::once_flag, kNative + 1> once;
  std::array<nameMap, kNative + 1> names;
};

// Calls `row` with the cells of each row of the table in `file`; ends the
// process on a table that is not embedded or is malformed (a build fault).
template <class Row>
void ForRows(std::string_view file, std::string_view text, Row row) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::array<std::string_view, 6> cells;
    size_t n = 0;
    for (size_t c = 0;;) {
      size_t tab = line.find('\t', c);
      if (n < cells.size())
        cells[n] = line.substr(c, tab == std::string_view::npos ? tab : tab - c);
      ++n;
      if (tab == std::string_view::npos) break;
      c = tab + 1;
    }
    if (n != cells.size() || cells[0].empty()) {
      std::fprintf(stderr, "ui: malformed row in %.*s\n", int(file.size()), file.data());
      std::abort();
    }
    row(cells);
  }
}

Kind::Kind(std::string_view f) : file(f) {
  auto data = resources::uitexts::Find(file);
  if (!data) {
    std::fprintf(stderr, "ui: the name table %.*s is not embedded\n", int(file.size()),
                 file.data());
    std::abort();
  }
  text = *data;
  ForRows(file, text,
          [this](const std::array<std::string_view, 6>& cells) { keys.emplace_back(cells[0]); });
}

// The map of `column` (0–3 a language, kNative the own names), made once.
const nameMap& Column(Kind& k, size_t column) {
  std::call_once(k.once[column], [&k, column] {
    nameMap& m = k.names[column];
    m.reserve(k.keys.size());
    ForRows(k.file, k.text, [&m, column](const std::array<std::string_view, 6>& cells) {
      // A language's table lists every key (a missing name is empty); the
      // own names only those that differ from the English one.
      if (column < kNative || !cells[column + 1].empty()) m.emplace(cells[0], cells[column + 1]);
    });
  });
  return k.names[column];
}

Kind& Regions() {
  static Kind k("names/regions.tsv");
  return k;
}
Kind& Languages() {
  static Kind k("names/languages.tsv");
  return k;
}

size_t Index(std::string_view lang) {
  if (lang == "ru") return 1;
  if (lang == "ko") return 2;
  if (lang == "zh-Hans") return 3;
  return 0;
}

}  // namespace

const nameMap& regionNames(std::string_view lang) { return Column(Regions(), Index(lang)); }
const nameMap& languageNames(std::string_view lang) { return Column(Languages(), Index(lang)); }
const nameMap& nativeRegionNames() { return Column(Regions(), kNative); }
const nameMap& nativeLanguageNames() { return Column(Languages(), kNative); }
const std::vector<std::string>& regionCodes() { return Regions().keys; }
const std::vector<std::string>& languageCodes() { return Languages().keys; }

}  // namespace sonavel::ui
