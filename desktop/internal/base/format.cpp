/*
 * Writes text in quoted, escaped form and connects quoting and cutting to fmt. Strings are decoded
 * one code point at a time: undecodable bytes are escaped singly, and the rest goes through the
 * same escaping step that single characters use. The formatters cut first and pass the result to
 * the string formatter they inherit from, so width and alignment apply to the finished text.
 */
#include "base/format.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace sonavel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, with leading zeros: 0xA0 with 4 digits gives
// "00a0".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Appends one code point in quoted form; `quote` is the delimiter being used.
void AppendEscapedRune(std::string& out, char32_t r, std::string_view raw, char quote) {
  // Must come before the printable check, which would copy both characters unescaped. Only the
  // delimiter in use is escaped, so a double quote inside single quotes stays bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    // A real U+FFFD decodes to the same rune but is three bytes wide; width 1 marks a bad byte.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, s.substr(0, d.width), quote);
    }
    s.remove_prefix(d.width);
  }
  out += quote;
  return out;
}

}  // namespace

bool IsPrint(char32_t r) noexcept {
  // The space needs its own test, because its category is a separator and the switch rejects
  // those, U+00A0 included.
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F || !utf8::ValidRune(r)) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

std::string QuoteRune(char32_t r) {
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, utf8::EncodeRune(r), '\'');
  out += '\'';
  return out;
}

}  // namespace sonavel::base

fmt::format_context::iterator fmt::formatter<sonavel::base::Quoted>::format(
    const sonavel::base::Quoted& q, fmt::format_context& ctx) const {
  // Cutting before quoting makes maxRunes count source characters, not quotes or escapes.
  std::string s = sonavel::base::Quote(sonavel::base::utf8::CutRunes(q.text, q.maxRunes));
  return fmt::formatter<std::string_view>::format(s, ctx);
}

fmt::format_context::iterator fmt::formatter<sonavel::base::Cut>::format(
    const sonavel::base::Cut& c, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(
      sonavel::base::utf8::CutRunes(c.text, c.maxRunes), ctx);
}
