/*
 * Answers character questions from ICU's tables and trims white space off UTF-8 views. The
 * category predicates share one helper that turns a code point into a one-bit mask, which each
 * tests against its own set. The trimming functions decode one character at a time from an end and
 * ask the white space test about it.
 */
#include "base/unicode/props.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace sonavel::base::unicode {

namespace {

uint32_t Mask(char32_t r) noexcept {
  // Gives such values the unassigned bit, which no predicate below tests for. The check must come
  // before the cast, since UChar32 is signed and a large value would turn negative.
  if (r > utf8::kMaxRune) return U_GC_CN_MASK;
  return U_GET_GC_MASK(static_cast<UChar32>(r));
}

}  // namespace

bool IsWhiteSpace(char32_t r) noexcept {
  // ASCII's white space is tab to carriage return, and space. Most text
  // asks about it alone, and needs no lookup in ICU's tables: the start
  // that only reads its locale from the environment and hands its link to
  // the running program never loads ICU.
  if (r < 0x80) return r == U' ' || (r >= U'\t' && r <= U'\r');
  // Here too the range is checked before the cast to a signed type.
  if (r > utf8::kMaxRune) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE);
}

std::string_view TrimLeftWhiteSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    // Width 1 marks an invalid byte; a genuine U+FFFD in the text is three bytes wide.
    bool bad = d.rune == utf8::kRuneError && d.width == 1;
    if (bad || !IsWhiteSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  return s;
}

std::string_view TrimRightWhiteSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeLastRune(s);
    bool bad = d.rune == utf8::kRuneError && d.width == 1;
    if (bad || !IsWhiteSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string_view TrimWhiteSpace(std::string_view s) noexcept {
  // The result is a view into the caller's bytes and lives no longer than they do. Text that is
  // all white space is used up by the left pass, so the right pass gets an empty view.
  return TrimRightWhiteSpace(TrimLeftWhiteSpace(s));
}

// The views returned point at string literals and stay valid for the whole run.
std::string_view GeneralCategory(char32_t r) noexcept {
  if (r > utf8::kMaxRune) return "Cn";
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
      return "Lu";
    case U_LOWERCASE_LETTER:
      return "Ll";
    case U_TITLECASE_LETTER:
      return "Lt";
    case U_MODIFIER_LETTER:
      return "Lm";
    case U_OTHER_LETTER:
      return "Lo";
    case U_NON_SPACING_MARK:
      return "Mn";
    case U_COMBINING_SPACING_MARK:
      return "Mc";
    case U_ENCLOSING_MARK:
      return "Me";
    case U_DECIMAL_DIGIT_NUMBER:
      return "Nd";
    case U_LETTER_NUMBER:
      return "Nl";
    case U_OTHER_NUMBER:
      return "No";
    case U_CONNECTOR_PUNCTUATION:
      return "Pc";
    case U_DASH_PUNCTUATION:
      return "Pd";
    case U_START_PUNCTUATION:
      return "Ps";
    case U_END_PUNCTUATION:
      return "Pe";
    case U_INITIAL_PUNCTUATION:
      return "Pi";
    case U_FINAL_PUNCTUATION:
      return "Pf";
    case U_OTHER_PUNCTUATION:
      return "Po";
    case U_MATH_SYMBOL:
      return "Sm";
    case U_CURRENCY_SYMBOL:
      return "Sc";
    case U_MODIFIER_SYMBOL:
      return "Sk";
    case U_OTHER_SYMBOL:
      return "So";
    case U_SPACE_SEPARATOR:
      return "Zs";
    case U_LINE_SEPARATOR:
      return "Zl";
    case U_PARAGRAPH_SEPARATOR:
      return "Zp";
    case U_CONTROL_CHAR:
      return "Cc";
    case U_FORMAT_CHAR:
      return "Cf";
    case U_SURROGATE:
      return "Cs";
    case U_PRIVATE_USE_CHAR:
      return "Co";
    // Unassigned code points such as U+0378 end here.
    default:
      return "Cn";
  }
}

bool IsLetter(char32_t r) noexcept { return Mask(r) & U_GC_L_MASK; }
// Titlecase letters such as U+01C5 are Lt, so they count as letters but as neither upper nor
// lower.
bool IsUpper(char32_t r) noexcept { return Mask(r) & U_GC_LU_MASK; }
bool IsLower(char32_t r) noexcept { return Mask(r) & U_GC_LL_MASK; }
bool IsMark(char32_t r) noexcept { return Mask(r) & U_GC_M_MASK; }
bool IsNumber(char32_t r) noexcept { return Mask(r) & U_GC_N_MASK; }
// Narrower than IsNumber: superscript two (U+00B2) is No, so it is a number but not a digit.
bool IsDigit(char32_t r) noexcept { return Mask(r) & U_GC_ND_MASK; }
bool IsPunct(char32_t r) noexcept { return Mask(r) & U_GC_P_MASK; }
bool IsSymbol(char32_t r) noexcept { return Mask(r) & U_GC_S_MASK; }
// Not the same as IsWhiteSpace: a tab is Cc, so it is white space but no space separator.
bool IsSpaceSeparator(char32_t r) noexcept { return Mask(r) & U_GC_ZS_MASK; }
bool IsSeparator(char32_t r) noexcept { return Mask(r) & U_GC_Z_MASK; }
bool IsControl(char32_t r) noexcept { return Mask(r) & U_GC_CC_MASK; }
bool IsFormat(char32_t r) noexcept { return Mask(r) & U_GC_CF_MASK; }

}  // namespace sonavel::base::unicode
