/*
 * Folds and converts letter case, per code point or for whole strings through ICU's CaseMap. The
 * simple functions map one code point to one and pass invalid bytes through, while FullFold,
 * ToLower and ToUpper run on text made valid first and may change the number of characters.
 * FoldOrbitMin picks the smallest code point among those that fold alike, using a table built once
 * on first use. EqualFold compares two strings by that value without building folded copies.
 */
#include "base/unicode/case.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode/icu_sink.h"
#include "base/utf8.h"

namespace sonavel::base::unicode {

namespace {

// Sorted pairs (code point, orbit minimum) for every cased code point whose
// orbit minimum is not itself.
class OrbitTable {
 public:
  OrbitTable() {
    // The orbit of c is {x : fold(x) == fold(c)}; collect the minimum of each
    // orbit keyed by its folded form, then map every member to it.
    std::vector<std::pair<char32_t, char32_t>> byFold;  // (fold, member)
    for (char32_t c = 0; c <= utf8::kMaxRune; ++c) {
      char32_t f = u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT);
      if (f != c) {
        byFold.emplace_back(f, c);
        // The folded form was skipped as its own `c`, so it is added here as a member. K, k and
        // the Kelvin sign U+212A all fold to k, which gives the members 4B, 6B and 212A; the
        // minimum is 4B, and the other two are mapped to it.
        byFold.emplace_back(f, f);
      }
    }
    std::sort(byFold.begin(), byFold.end());
    for (size_t i = 0; i < byFold.size();) {
      size_t j = i;
      char32_t min = byFold[i].second;  // sorted: the first member is the smallest
      for (; j < byFold.size() && byFold[j].first == byFold[i].first; ++j) {
        if (byFold[j].second != min) map_.emplace_back(byFold[j].second, min);
      }
      i = j;
    }
    std::sort(map_.begin(), map_.end());
    // A folded form is added once per character that folds to it, so the same pair can occur
    // repeatedly.
    map_.erase(std::unique(map_.begin(), map_.end()), map_.end());
  }

  char32_t Lookup(char32_t r) const noexcept {
    // Pairing `r` with 0, the lowest second value, makes the search land on the entry for `r` if
    // there is one.
    auto it = std::lower_bound(map_.begin(), map_.end(), std::pair<char32_t, char32_t>(r, 0));
    if (it != map_.end() && it->first == r) return it->second;
    return r;
  }

 private:
  std::vector<std::pair<char32_t, char32_t>> map_;
};

const OrbitTable& Orbits() {
  static const OrbitTable table;
  return table;
}

bool NeedsOrbitFold(std::string_view s) noexcept {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Other ASCII is already its own minimum, since capitals sort before small letters. Such text
    // is copied without decoding or touching the table.
    if (b >= 0x80 || (b >= 'a' && b <= 'z')) return true;
  }
  return false;
}

// Applies `f` to every valid code point of `s`, copying invalid bytes.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      utf8::AppendRune(out, f(b));
      s.remove_prefix(1);
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s);
    // Width 1 tells a bad byte from a U+FFFD really present in the text, which takes three bytes
    // and goes through `f`.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += s[0];
    } else {
      utf8::AppendRune(out, f(d.rune));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

template <bool kUpper>
std::string MapCase(std::string_view s, std::string_view locale) {
  std::string valid = utf8::Valid(s) ? std::string(s) : utf8::ToValid(s);
  // A string_view need not end in a zero byte, so the locale is copied.
  std::string loc(locale);  // ICU wants a terminated locale ID; "" is the root
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode st = U_ZERO_ERROR;
  icu::StringPiece in(valid.data(), static_cast<int32_t>(valid.size()));
  if constexpr (kUpper) {
    icu::CaseMap::utf8ToUpper(loc.c_str(), 0, in, sink, nullptr, st);
  } else {
    icu::CaseMap::utf8ToLower(loc.c_str(), 0, in, sink, nullptr, st);
  }
  // The fallback is the validated text with its case unchanged, not a partial result.
  if (U_FAILURE(st)) return valid;  // only on allocation failure inside ICU
  return out;
}

}  // namespace

char32_t SimpleFold(char32_t r) noexcept {
  if (r > utf8::kMaxRune) return r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

std::string SimpleFold(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return SimpleFold(r); });
}

// Unlike SimpleFold this may lengthen the text: "ß" becomes "ss".
std::string FullFold(std::string_view s) {
  std::string valid = utf8::Valid(s) ? std::string(s) : utf8::ToValid(s);
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode st = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                         icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                         nullptr, st);
  if (U_FAILURE(st)) return valid;  // only on allocation failure inside ICU
  return out;
}

char32_t FoldOrbitMin(char32_t r) noexcept {
  // ASCII is answered without the table. The capital is the smaller code point, so 'k' gives 'K'.
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (r > utf8::kMaxRune) return r;
  return Orbits().Lookup(r);
}

std::string FoldOrbitMin(std::string_view s) {
  if (!NeedsOrbitFold(s)) return std::string(s);
  return MapRunes(s, [](char32_t r) { return FoldOrbitMin(r); });
}

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  while (!a.empty() && !b.empty()) {
    auto ca = static_cast<unsigned char>(a[0]), cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldOrbitMin(ca) != FoldOrbitMin(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    utf8::Decoded da = utf8::DecodeRune(a), db = utf8::DecodeRune(b);
    // Also reached when one side is ASCII and the other is not: 'k' and the Kelvin sign both give
    // 'K'. They take one and three bytes, so each side advances by its own width.
    if (da.rune != db.rune && FoldOrbitMin(da.rune) != FoldOrbitMin(db.rune)) return false;
    a.remove_prefix(da.width);
    b.remove_prefix(db.width);
  }
  // Text left over on one side means the strings differ.
  return a.empty() && b.empty();
}

char32_t SimpleLower(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > utf8::kMaxRune) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

std::string SimpleLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return SimpleLower(r); });
}

std::string ToLower(std::string_view s, std::string_view locale) {
  return MapCase<false>(s, locale);
}

std::string ToUpper(std::string_view s, std::string_view locale) {
  return MapCase<true>(s, locale);
}

}  // namespace sonavel::base::unicode
