// UTF-16 code units: conversion to and from UTF-8, surrogate pairs, and the
// code-unit order that some formats sort keys by.
//
//   unicode::EncodeUTF16("a😀") == u"a\xD83D\xDE00"
//   unicode::CompareUTF16("\U0001F600", "\uE000") < 0   // D83D sorts before E000
//   std::sort(keys.begin(), keys.end(), unicode::LessUTF16);
//
// UTF-8 input is read with the rules of base/utf8.h (each invalid byte is one
// U+FFFD); a lone surrogate in UTF-16 input decodes as U+FFFD.
//
// All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::base::unicode {

inline constexpr bool IsSurrogate(char32_t r) noexcept { return r >= 0xD800 && r <= 0xDFFF; }
inline constexpr bool IsHighSurrogate(char32_t r) noexcept { return r >= 0xD800 && r <= 0xDBFF; }
inline constexpr bool IsLowSurrogate(char32_t r) noexcept { return r >= 0xDC00 && r <= 0xDFFF; }

// The code point of a high and a low surrogate; U+FFFD when they are not such
// a pair.
char32_t DecodeSurrogatePair(char32_t high, char32_t low) noexcept;

struct SurrogatePair {
  char16_t high, low;
};
// The pair for a code point from U+10000 to U+10FFFF; {U+FFFD, U+FFFD} for
// any other value.
SurrogatePair EncodeSurrogatePair(char32_t r) noexcept;

std::u16string EncodeUTF16(std::string_view utf8);
std::string DecodeUTF16(std::u16string_view utf16);

// Number of UTF-16 code units of the UTF-8 text.
size_t UTF16Length(std::string_view utf8) noexcept;

// Compares two UTF-8 texts as sequences of UTF-16 code units, unsigned, unit
// by unit; a prefix sorts first. Negative, zero or positive. Allocates nothing.
int CompareUTF16(std::string_view a, std::string_view b) noexcept;
inline bool LessUTF16(std::string_view a, std::string_view b) noexcept {
  return CompareUTF16(a, b) < 0;
}

}  // namespace sonavel::base::unicode
