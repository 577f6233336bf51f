/*
 * Serves the interface texts from two sources: named records built in code for each language, and
 * embedded tables that map English text to Korean and Chinese. A language tag is resolved to a
 * langEntry; English and Russian then come straight from the caller's pair, while the other two go
 * through Lookup into a map merged on first use. Records, tables and maps are built once and never
 * freed, so references and views into them stay valid until the program ends. A missing
 * translation falls back to English, but a missing or malformed table aborts the program.
 */
#include "ui/texts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/unicode/props.h"
#include "embedded/ui_texts.h"
#include "ui/discover.h"
#include "ui/fold.h"
#include "ui/messages.h"
#include "ui/picker.h"
#include "ui/records_internal.h"

namespace sonavel::ui {
namespace {

// The feature tables, in the order they are merged after the main table.
// Their English keys are the texts the screens translate with `in` or
// `Translate`; screens that come later add their tables after these, by the
// same rule (the volume-levelling screen's terms among them).
constexpr std::string_view kTableOrder[] = {
    "main",          // the panel, players, search, podcasts, settings, windows
    "account-link",  // linking devices
    "account",       // sign-in, devices, account actions
    "account-sync",  // what syncs
    "podcast-categories",
    "discover-shelves",
    "lan-library",
    "lan-trust",
    "lan-files",  // connection files
    "lan-server",
    "local-approval",  // local-network stations
    "podcast-lists",
    "podcast-sync",
    "review-fixes",  // the add-station form and its hints
    "plugins",
    "up-next",
    "small-windows",  // visualizer, equalizer, About and report windows
    "settings-window",  // the settings window and its statistics pictures
};  // clang-format keeps one name per line here

// Being noreturn, it lets translationTables use a lookup's result right after the failure check.
// The message goes to stderr because no window need exist yet.
[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "ui: %s\n", what.c_str());
  std::abort();
}

// `ok` is only ever cleared, never set, so a caller can pass the same flag for several cells and
// check it once. An unknown escape such as \x clears it.
std::string Unescape(std::string_view cell, bool& ok) {
  std::string out;
  out.reserve(cell.size());
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] != '\\') {
      out += cell[i];
      continue;
    }
    // Steps to the character after the backslash and checks the end before reading it; a cell that
    // ends in a lone backslash is malformed.
    if (++i == cell.size()) {
      ok = false;
      break;
    }
    switch (cell[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        ok = false;
    }
  }
  return out;
}

// `entries` points into the records of this same object, so it must not be copied or moved once
// filled. Built() therefore creates it on the heap and leaves it there.
struct Tables {
  strs sEn, sRu, sKo, sZh;
  xstrs xEn, xRu, xKo, xZh;
  std::vector<langEntry> entries;
};

const Tables& Built() {
  static const Tables* t = [] {
    auto* b = new Tables;
    b->sEn = internal::makeStrsEn();
    b->sRu = internal::makeStrsRu();
    b->sKo = internal::makeStrsKo();
    b->sZh = internal::makeStrsZh();
    b->xEn = internal::makeXstrsEn();
    b->xRu = internal::makeXstrsRu();
    b->xKo = internal::makeXstrsKo();
    b->xZh = internal::makeXstrsZh();
    // This order is visible outside: locales(), LocaleTags and the language picker all follow it,
    // and entryFor takes the first match in it when only the primary subtag agrees.
    b->entries.push_back({"en", "English", &b->sEn, &b->xEn});
    b->entries.push_back({"ru", "Русский", &b->sRu, &b->xRu});
    b->entries.push_back({"ko", "한국어", &b->sKo, &b->xKo});
    b->entries.push_back({"zh-Hans", "简体中文", &b->sZh, &b->xZh});
    return b;
  }();
  return *t;
}

using trMap = std::unordered_map<std::string, std::string>;

// English text to text in the entry's language, merged from the tables
// when the language is first asked for; empty for "en" and "ru".
const trMap& mapFor(const langEntry& e) {
  static const trMap none;
  // One flag and one map per language, so asking for a Korean text does not build the Chinese map.
  // A further table language needs its own slot here and in the tag test below.
  static std::once_flag once[2];
  static const trMap* maps[2] = {nullptr, nullptr};
  bool korean = e.tag == "ko";
  if (!korean && e.tag != "zh-Hans") return none;
  int i = korean ? 0 : 1;
  // call_once also makes the finished map visible to threads that arrive later, which is why
  // maps[i] can be read below without a lock.
  std::call_once(once[i], [&] {
    auto* m = new trMap;
    for (const trTable& table : translationTables()) mergeTable(*m, table, korean);
    maps[i] = m;
  });
  return *maps[i];
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters are changed, whatever the process locale, so bytes of UTF-8 text pass
    // through as they are.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Gives "zh" for "zh-Hans" and the whole tag when it has no "-". The result is a view into the
// argument, so a temporary passed in must last until the view has been used.
std::string_view Primary(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// The view returned points into the permanent map or is `en` itself, so the caller's English text
// must outlive the result.
std::string_view Lookup(const langEntry& e, std::string_view en) {
  const trMap& tr = mapFor(e);
  if (auto it = tr.find(std::string(en)); it != tr.end() && !it->second.empty()) {
    return it->second;
  }
  return en;
}

}  // namespace

base::Result<trTable> parseTable(std::string_view name, std::string_view text) {
  trTable out;
  out.name = std::string(name);
  size_t lineNo = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Counted before comments and blank lines are skipped, so the number in an error matches the
    // line in the file.
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> cells;
    // Empty cells are kept: "Close", a tab and another tab give three cells, the last two empty. A
    // row must therefore have both tabs even when a language is left out.
    for (size_t c = 0;;) {
      size_t tab = line.find('\t', c);
      cells.push_back(line.substr(c, tab == std::string_view::npos ? tab : tab - c));
      if (tab == std::string_view::npos) break;
      c = tab + 1;
    }
    // The count is checked before cells[1] and cells[2] are read. English is the map key and may
    // not be empty; the other two may.
    bool ok = cells.size() == 3 && !cells[0].empty();
    trRow row;
    if (ok) {
      row.en = Unescape(cells[0], ok);
      row.ko = Unescape(cells[1], ok);
      row.zh = Unescape(cells[2], ok);
    }
    if (!ok) {
      return base::Errorf("ui: translation table {} line {}: want English, Korean and Chinese",
                          name, lineNo);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

void mergeTable(std::unordered_map<std::string, std::string>& map, const trTable& table,
                bool korean) {
  for (const trRow& r : table.rows) {
    const std::string& value = korean ? r.ko : r.zh;
    // Skipping also leaves the key free: if "main" has an empty Korean cell for a text and
    // "plugins" fills it, the Korean map takes the one from "plugins".
    if (value.empty()) continue;  // a row this language does not translate
    map.try_emplace(r.en, value);
  }
}

const std::vector<trTable>& translationTables() {
  static const std::vector<trTable>* t = [] {
    auto* tables = new std::vector<trTable>;
    for (std::string_view name : kTableOrder) {
      std::string file = "i18n/" + std::string(name) + ".tsv";
      auto data = resources::uitexts::Find(file);
      if (!data) Fatal("the translation table " + file + " is not embedded");
      auto table = parseTable(name, *data);
      if (!table) Fatal(table.error().Text());
      tables->push_back(std::move(*table));
    }
    return tables;
  }();
  return *t;
}

std::span<const langEntry> locales() { return Built().entries; }

const langEntry* entryFor(std::string_view lang) {
  std::string n = Lower(lang);
  std::replace(n.begin(), n.end(), '_', '-');
  if (n.empty()) return nullptr;
  const langEntry* best = nullptr;
  for (const langEntry& e : locales()) {
    std::string tag = Lower(e.tag);
    // The "-" test keeps a longer language code from matching a shorter one: "kok" starts with
    // "ko", but its next character is "k".
    bool match = n == tag || (n.size() > tag.size() && n.starts_with(tag) && n[tag.size()] == '-');
    if (match && (!best || e.tag.size() > best->tag.size())) best = &e;
  }
  if (best) return best;
  // Reached when no tag is a prefix: "zh_TW" has become "zh-tw", which does not start with
  // "zh-hans", but both have the primary subtag "zh".
  for (const langEntry& e : locales()) {
    if (Primary(Lower(e.tag)) == Primary(n)) return &e;
  }
  return nullptr;
}

const langEntry* entryByLang(std::string_view lang) {
  for (const langEntry& e : locales()) {
    if (e.tag == lang) return &e;
  }
  return nullptr;
}

const strs& stringsFor(std::string_view lang) {
  const langEntry* e = entryFor(lang);
  return e ? *e->s : Built().sEn;
}

const xstrs& strs::x() const {
  const langEntry* e = entryByLang(lang);
  return e ? *e->xs : Built().xEn;
}

const strs& stringsEn() { return Built().sEn; }
const strs& stringsRu() { return Built().sRu; }
const strs& stringsKo() { return Built().sKo; }
const strs& stringsZh() { return Built().sZh; }
const xstrs& xstrsEn() { return Built().xEn; }
const xstrs& xstrsRu() { return Built().xRu; }
const xstrs& xstrsKo() { return Built().xKo; }
const xstrs& xstrsZh() { return Built().xZh; }

// Returns a copy, so unlike i18n::in the result does not depend on how long the arguments live.
std::string Translate(std::string_view lang, std::string_view en, std::string_view ru) {
  const langEntry* e = entryFor(lang);
  if (!e || e->tag == "en") return std::string(en);
  if (e->tag == "ru") return std::string(ru);
  return std::string(Lookup(*e, en));
}

std::string_view i18n::in(const strs& s) const {
  // English and Russian are answered before any lookup, so screens in these languages never cause
  // the tables to be parsed here.
  if (s.lang == "en") return en;
  if (s.lang == "ru") return ru;
  const langEntry* e = entryByLang(s.lang);
  if (!e) return en;
  return Lookup(*e, en);
}

std::vector<std::string> LocaleTags() {
  std::vector<std::string> out;
  for (const langEntry& e : locales()) out.push_back(e.tag);
  return out;
}

std::vector<pickOption> interfaceLanguageOptions(const strs& s) {
  const langEntry* own = entryByLang(s.lang);
  const xstrs& x = own ? *own->xs : Built().xEn;
  std::vector<pickOption> out;
  // The search words are in English and Russian whatever the current language, so the entry can be
  // found from an interface the user cannot read.
  out.push_back({"system", x.langSystem, "",
                 foldedKeys({"System", "Системный", "system", "auto", "автоматически"})});
  for (const langEntry& e : locales()) {
    std::string localized = capFirst(languageName(s.lang, e.tag));
    std::string label = e.name;
    // The localized name is added only when it differs from the language's own name after folding,
    // so a language shown in itself is not named twice.
    if (fold(e.name) != fold(localized)) label += " · " + localized;
    out.push_back({e.tag, label, "",
                   foldedKeys({e.name, localized, languageName("en", e.tag),
                               languageName("ru", e.tag), e.tag})});
  }
  return out;
}

std::array<std::string, 5> MenuLabels(std::string_view lang) {
  const strs& s = stringsFor(lang);
  return {s.play, s.pause, s.open, s.quit, s.x().goLiveFull};
}

std::pair<std::string, std::string> trackParts(std::string_view title) {
  using base::unicode::TrimWhiteSpace;
  std::string_view t = TrimWhiteSpace(title);
  // Only the first separator splits: "A - B - C" gives the artist "A" and the title "B - C". A
  // hyphen without spaces on both sides, as in "Jay-Z", does not split.
  if (size_t at = t.find(" - "); at != std::string_view::npos) {
    std::string_view left = TrimWhiteSpace(t.substr(0, at));
    std::string_view right = TrimWhiteSpace(t.substr(at + 3));
    if (!left.empty() && !right.empty()) return {std::string(left), std::string(right)};
    return {"", std::string(left) + std::string(right)};
  }
  // Handles a title with one side missing: " - Song" was trimmed to "- Song" and becomes "Song",
  // and "Artist -" below becomes "Artist". Either way the text is returned as the title with an
  // empty artist.
  if (t.starts_with("-")) t = TrimWhiteSpace(t.substr(1));
  if (t.size() > 1 && t.ends_with(" -")) t = t.substr(0, t.size() - 2);
  return {"", std::string(t)};
}

}  // namespace sonavel::ui
