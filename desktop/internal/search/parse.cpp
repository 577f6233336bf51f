// Query text handling: parsing into terms, the match expression, folding.
#include <algorithm>

#include "base/unicode/case.h"
#include "base/unicode/normalize.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "search/search.h"

namespace sonavel::search {
namespace {

namespace unicode = base::unicode;
namespace utf8 = base::utf8;

// These limits count code points, not bytes.
constexpr size_t kMaxRunes = 256;
constexpr size_t kMaxTerms = 8;
constexpr size_t kMaxTermRunes = 64;

// Each run of invalid UTF-8 bytes becomes one blank.
std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // A replacement character really present in the text decodes with its full width of 3 bytes,
    // so it is kept; only a failed decode has width 1 or less.
    bool bad = d.rune == utf8::kRuneError && d.width <= 1;
    if (bad) {
      if (!inBad) out += ' ';
    } else {
      out.append(s.substr(i, d.width));
    }
    inBad = bad;
    // Stepping by at least one byte guarantees that the loop ends.
    i += d.width == 0 ? 1 : d.width;
  }
  return out;
}

template <class Fn>
void ForEachRune(std::string_view s, Fn fn) {
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    fn(d.rune, s.substr(i, d.width));
    i += d.width == 0 ? 1 : d.width;
  }
}

// A letter, a decimal digit or any other number character (Nl and No too).
bool IsTermChar(char32_t r) { return unicode::IsLetter(r) || unicode::IsNumber(r); }

}  // namespace

// Cleans the text, then splits it at white space. Invalid bytes go first so that the later steps
// see valid UTF-8, and the cut comes before NFKC to bound its work; normalising may still lengthen
// the text beyond kMaxRunes.
Parsed parse(std::string_view text) {
  std::string clean = ReplaceInvalid(text);
  clean = std::string(utf8::CutRunes(clean, kMaxRunes));
  clean = unicode::NFKC(clean);
  std::string spaced;
  ForEachRune(clean, [&](char32_t r, std::string_view raw) {
    // Format characters vanish without leaving a blank, so a soft hyphen inside a word does not
    // split it. Control characters below become blanks, so a tab or a NUL does separate words.
    if (unicode::IsFormat(r)) return;
    if (r <= 0xFF && unicode::IsControl(r)) {
      spaced += ' ';
    } else {
      spaced.append(raw);
    }
  });
  Parsed p;
  std::string word;
  auto finish = [&] {
    if (word.empty()) return;
    // "#nearby" in any letter case sets the flag wherever it stands, even after the eighth term,
    // and never becomes a term itself.
    if (word.size() >= 2 && word[0] == '#' &&
        unicode::EqualFold(std::string_view(word).substr(1), "nearby")) {
      p.nearby = true;
    } else if (p.terms.size() < kMaxTerms) {
      bool any = false;
      // A word of punctuation alone is dropped and takes up none of the kMaxTerms places.
      ForEachRune(word, [&](char32_t r, std::string_view) { any = any || IsTermChar(r); });
      if (any) p.terms.emplace_back(utf8::CutRunes(word, kMaxTermRunes));
    }
    word.clear();
  };
  ForEachRune(spaced, [&](char32_t r, std::string_view raw) {
    if (unicode::IsWhiteSpace(r)) {
      finish();
    } else {
      word.append(raw);
    }
  });
  finish();
  return p;
}

// Each term becomes a quoted FTS5 string, and strings side by side must all match. The terms jazz
// and x give "jazz"* "x": a term of two or more code points matches as a prefix, a single one only
// as a whole token. Quotes inside a term are doubled, so operators typed by the user stay plain
// text.
std::string matchExpr(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& t : terms) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : t) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
    if (utf8::RuneCount(t) > 1) out += '*';
  }
  return out;
}

// Reduces text to lower-case letters and digits, with one blank for each run of anything else
// between them and none at the ends: " Rock & Pop! " becomes "rock pop". Names and queries must
// both pass through here before they are compared.
std::string Fold(std::string_view text) {
  // ASCII is its own NFKC and NFD and holds no marks: the same rule without
  // the normalisers, which a search runs for hundreds of station names.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out;
    bool pending = false;
    for (char c : text) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (letter || (c >= '0' && c <= '9')) {
        if (pending && !out.empty()) out += ' ';
        pending = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      } else {
        pending = true;
      }
    }
    return out;
  }
  std::string decomposed = unicode::NFD(unicode::NFKC(text));
  std::string out;
  bool pending = false;
  ForEachRune(decomposed, [&](char32_t r, std::string_view) {
    // A mark is skipped without setting `pending`, so "Café" folds to "cafe" and an accent in
    // mid-word does not split it.
    if (unicode::GeneralCategory(r) == "Mn") return;
    if (unicode::IsLetter(r) || unicode::IsDigit(r)) {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      utf8::AppendRune(out, unicode::SimpleLower(r));
    } else {
      pending = true;
    }
  });
  return out;
}

}  // namespace sonavel::search
