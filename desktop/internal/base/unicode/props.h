// Character properties from ICU's Unicode data: White_Space and the general
// category.
//
//   unicode::IsWhiteSpace(U'\u00A0')            // true (no-break space)
//   unicode::TrimWhiteSpace("\u2003 name \n")   // "name"
//   unicode::GeneralCategory(U'ǅ') == "Lt"
//   unicode::IsSpaceSeparator(U'\u3000')        // Zs
//
// Values that are not code points (past U+10FFFF) have no property and the
// category "Cn". All functions are pure and safe from any thread.
#pragma once

#include <string_view>

namespace sonavel::base::unicode {

// The White_Space property (U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsWhiteSpace(char32_t r) noexcept;

// `s` without the leading and trailing White_Space characters. Invalid bytes
// are not white space and stop the trimming.
std::string_view TrimWhiteSpace(std::string_view s) noexcept;
std::string_view TrimLeftWhiteSpace(std::string_view s) noexcept;
std::string_view TrimRightWhiteSpace(std::string_view s) noexcept;

// The two-letter general category ("Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc",
// "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm",
// "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn").
std::string_view GeneralCategory(char32_t r) noexcept;

// Major classes and the categories callers test on their own.
bool IsLetter(char32_t r) noexcept;          // L*
bool IsUpper(char32_t r) noexcept;           // Lu
bool IsLower(char32_t r) noexcept;           // Ll
bool IsMark(char32_t r) noexcept;            // M*
bool IsNumber(char32_t r) noexcept;          // N*
bool IsDigit(char32_t r) noexcept;           // Nd
bool IsPunct(char32_t r) noexcept;           // P*
bool IsSymbol(char32_t r) noexcept;          // S*
bool IsSpaceSeparator(char32_t r) noexcept;  // Zs
bool IsSeparator(char32_t r) noexcept;       // Z*
bool IsControl(char32_t r) noexcept;         // Cc
bool IsFormat(char32_t r) noexcept;          // Cf

}  // namespace sonavel::base::unicode
