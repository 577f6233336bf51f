/*
 * Undoes Windows-1251 text that was read as Latin-1. A first pass decides whether the text can be
 * such a case at all, and a second converts it character by character. Any doubt in either pass
 * returns the input unchanged, so no text comes out half converted.
 */
#include "lanserver/tagfix/tagfix.h"

#include "base/unicode/codepage.h"
#include "base/utf8.h"

namespace sonavel::lanserver::tagfix {
namespace {

namespace utf8 = base::utf8;

bool HighLatin(char32_t r) { return r >= 0xC0 && r <= 0xFF; }

bool RussianText(char32_t r) {
  return r == U'\u00AB' || r == U'\u00BB' || (r >= 0x0400 && r <= 0x04FF) || r == U'\u2013' ||
         r == U'\u2014' || (r >= 0x201C && r <= 0x201E) || r == U'\u2026' || r == U'\u2116';
}

}  // namespace

std::pair<std::string, bool> Repair(std::string_view text) {
  bool pair = false;
  char32_t prev = 0;
  for (auto [r, w] : utf8::Runes(text)) {
    // An invalid byte decodes as U+FFFD, above U+00FF too.
    if (r > 0xFF) return {std::string(text), false};
    // prev starts at 0, so the first letter alone cannot make a pair; "Café" has one such letter
    // and stays.
    if (HighLatin(r) && HighLatin(prev)) pair = true;
    prev = r;
  }
  if (!pair) return {std::string(text), false};
  std::string out;
  out.reserve(text.size() * 2);
  for (auto [r, w] : utf8::Runes(text)) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    // The first pass left nothing above U+00FF, so the cast keeps the whole value: U+00CA becomes
    // byte CA, which is К.
    std::string decoded = base::unicode::DecodeCodepage(base::unicode::Codepage::kWindows1251,
                                                        std::string(1, static_cast<char>(r)));
    char32_t c = utf8::DecodeRune(decoded).rune;
    if (!RussianText(c)) return {std::string(text), false};
    out += decoded;
  }
  return {std::move(out), true};
}

}  // namespace sonavel::lanserver::tagfix
