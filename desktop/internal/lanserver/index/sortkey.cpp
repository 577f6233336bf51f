/*
 * Folds text into sort keys and turns search text into FTS5 expressions. MatchQuery cuts the query
 * into tokens at white space, words() splits each token, and Terms collects the quoted phrases
 * under the limits on their number and length. Undecodable bytes separate words and never become
 * part of one. No state is shared between calls.
 */
#include "lanserver/index/sortkey.h"

#include <array>

#include "base/unicode/case.h"
#include "base/unicode/normalize.h"
#include "base/unicode/props.h"
#include "base/utf8.h"

namespace sonavel::lanserver::index {
namespace {

namespace unicode = base::unicode;
namespace utf8 = base::utf8;

constexpr size_t kMaxTerms = 16;
constexpr size_t kMaxWordRunes = 64;

bool IsNonspacingMark(char32_t r) { return unicode::GeneralCategory(r) == "Mn"; }

bool InWord(char32_t r) {
  return unicode::IsLetter(r) || unicode::IsDigit(r) || IsNonspacingMark(r);
}

struct Terms {
  std::vector<std::string> list;
  void Offer(std::string_view word, std::string_view column) {
    // Once the list is full, later words are dropped without an error; the earliest ones win.
    if (list.size() >= kMaxTerms) return;
    size_t runes = utf8::RuneCount(word);
    if (runes < 2) return;
    // A word from words() holds only letters, digits and marks, so it can contain no quote that
    // would end the phrase early.
    std::string term = std::string("\"").append(utf8::CutRunes(word, kMaxWordRunes)).append("\"*");
    if (!column.empty()) term = std::string(column) + " : " + term;
    list.push_back(std::move(term));
  }
};

// The views point into q, which must outlive them. A run still open at the end is added after the
// loop.
std::vector<std::string_view> Tokens(std::string_view q) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < q.size()) {
    utf8::Decoded d = utf8::DecodeRune(q.substr(i));
    bool space = unicode::IsWhiteSpace(d.rune) && d.rune != utf8::kRuneError;
    if (space && start != std::string_view::npos) {
      out.push_back(q.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  if (start != std::string_view::npos) out.push_back(q.substr(start));
  return out;
}

}  // namespace

std::string SortKey(std::string_view text) { return sortKey(text, ""); }

std::string sortKey(std::string_view text, std::string_view sortTag) {
  // Decomposing first splits "É" into "E" and a mark, which the loop can then drop.
  std::string nfd = unicode::NFD(sortTag.empty() ? text : sortTag);
  std::string folded;
  folded.reserve(nfd.size());
  for (auto [r, w] : utf8::Runes(nfd)) {
    if (IsNonspacingMark(r)) continue;
    utf8::AppendRune(folded, unicode::SimpleLower(r));
  }
  // NFC joins what NFD split but the loop kept, such as Hangul syllables.
  return unicode::NFC(unicode::TrimWhiteSpace(folded));
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (auto [r, w] : utf8::Runes(text)) {
    if (r != utf8::kRuneError && InWord(r)) {
      utf8::AppendRune(cur, r);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be emptied before the next word.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string MatchQuery(std::string_view query, bool fielded) {
  static constexpr std::array<std::string_view, 5> kColumns = {"title", "artist", "album",
                                                               "album_artist", "genre"};
  Terms t;
  for (std::string_view token : Tokens(query)) {
    size_t colon = token.find(':');
    if (fielded && colon != std::string_view::npos) {
      std::string column = unicode::SimpleLower(token.substr(0, colon));
      std::vector<std::string> ws = words(token.substr(colon + 1));
      bool known = false;
      for (std::string_view c : kColumns) known = known || c == column;
      // An unknown column or a text without words falls through to the plain case: "year:1999"
      // gives "year"* "1999"*, with the column name searched as a word.
      if (known && !ws.empty()) {
        t.Offer(ws[0], column);
        for (size_t i = 1; i < ws.size(); ++i) t.Offer(ws[i], "");
        continue;
      }
    }
    for (const std::string& w : words(token)) t.Offer(w, "");
  }
  std::string out;
  for (const std::string& term : t.list) {
    if (!out.empty()) out.push_back(' ');
    out += term;
  }
  return out;
}

}  // namespace sonavel::lanserver::index
