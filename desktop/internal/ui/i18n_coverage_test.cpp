// Every English text the program translates through an `i18n` pair or a
// `Translate` call has a Korean and a Chinese entry: the test walks the
// sources of the desktop program for those literals and looks each one up
// in the two translation maps. A new screen text without translations fails
// here, naming its file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "ui/texts.h"

namespace sonavel::ui {
namespace {

namespace fs = std::filesystem;

struct Found {
  std::string text;
  std::string where;
};

// Reads a C++ string literal starting at s[i] == '"'; returns its value and
// moves i past it. Literals with escapes we do not decode are skipped.
bool ReadLiteral(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  out.clear();
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\n') return false;
    if (c == '\\') {
      if (++i >= s.size()) return false;
      switch (s[i]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case '"':
        case '\\':
        case '\'':
          out += s[i];
          break;
        default:
          return false;
      }
      continue;
    }
    out += c;
  }
  return false;
}

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
}

// Adjacent literals ("a" "b") join, as the compiler joins them.
bool ReadJoined(std::string_view s, size_t& i, std::string& out) {
  std::string part;
  if (!ReadLiteral(s, i, out)) return false;
  for (;;) {
    size_t j = i;
    SkipSpace(s, j);
    if (j >= s.size() || s[j] != '"') return true;
    if (!ReadLiteral(s, j, part)) return false;
    out += part;
    i = j;
  }
}

int LineOf(std::string_view s, size_t at) {
  return 1 + int(std::count(s.begin(), s.begin() + long(at), '\n'));
}

// i18n{"en", "ru"} and i18n("en", "ru"); Translate(<one argument>, "en", "ru").
void Scan(const fs::path& file, std::string_view src, std::vector<Found>& out) {
  for (std::string_view opener : {"i18n{", "i18n(", "Translate("}) {
    for (size_t at = src.find(opener); at != std::string_view::npos;
         at = src.find(opener, at + 1)) {
      // A word that merely ends in the name is not a call.
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_'))
        continue;
      size_t i = at + opener.size();
      if (opener == "Translate(") {
        int depth = 0;
        for (; i < src.size(); ++i) {
          char c = src[i];
          if (c == '(' || c == '{' || c == '[') ++depth;
          if (c == ')' || c == '}' || c == ']') {
            if (depth-- == 0) break;
          }
          if (c == ',' && depth == 0) break;
          if (c == '"') break;  // a literal tag
        }
        if (i >= src.size() || src[i] != ',') continue;
        ++i;
      }
      SkipSpace(src, i);
      std::string en;
      if (!ReadJoined(src, i, en)) continue;
      SkipSpace(src, i);
      if (i >= src.size() || src[i] != ',') continue;
      out.push_back({en, file.string() + ":" + std::to_string(LineOf(src, at))});
    }
  }
}

TEST(TranslationCoverageTest, EveryTranslatedSourceTextHasKoreanAndChinese) {
  fs::path root = fs::path(SONAVEL_SOURCE_DIR) / "desktop";
  std::vector<Found> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    std::string name = p.filename().string();
    if (p.extension() != ".cpp" && p.extension() != ".h") continue;
    if (name.ends_with("_test.cpp") || name.ends_with("_bench.cpp")) continue;
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    Scan(p, ss.str(), found);
  }
  ASSERT_FALSE(found.empty()) << "the walk found no translated texts at all";
  // The maps the program merges from the tables for each language.
  std::unordered_map<std::string, std::string> ko, zh;
  for (const trTable& t : translationTables()) {
    mergeTable(ko, t, true);
    mergeTable(zh, t, false);
  }
  int missing = 0;
  for (const Found& f : found) {
    for (const auto& [tag, tr] : {std::pair{"ko", &ko}, std::pair{"zh-Hans", &zh}}) {
      auto it = tr->find(f.text);
      if (it == tr->end() || it->second.empty()) {
        ADD_FAILURE() << f.where << ": no " << tag << " text for \"" << f.text << "\"";
        ++missing;
      }
    }
  }
  EXPECT_EQ(missing, 0);
}

TEST(TranslationCoverageTest, TheWalkerReadsTheForms) {
  std::vector<Found> out;
  Scan("x.cpp",
       "auto a = i18n{\"Close\", \"Закрыть\"}.in(s);\n"
       "Translate(lang, \"Up \"\n  \"next\", \"Следующие\");\n"
       "Translate(f(a, b), \"Quote \\\"x\\\"\", \"r\");\n"
       "myTranslate(lang, \"not this\", \"r\");\n"
       "i18n{en, ru};\n",
       out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "Close");
  EXPECT_EQ(out[1].text, "Up next");
  EXPECT_EQ(out[1].where, "x.cpp:2");
  EXPECT_EQ(out[2].text, "Quote \"x\"");
}

}  // namespace
}  // namespace sonavel::ui
