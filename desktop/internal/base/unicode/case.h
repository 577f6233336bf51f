// Case folding and case mapping of UTF-8 text, on ICU's Unicode data.
//
//   unicode::SimpleFold(U'K') == U'k'
//   unicode::FoldOrbitMin(U'\u212A') == U'K'          // Kelvin sign, k and K fold alike
//   unicode::FoldOrbitMin("Kind") == unicode::FoldOrbitMin("KIND")   // "KIND"
//   unicode::EqualFold("straße", "STRASSE") == false  // simple folding: ß is not "ss"
//   unicode::ToUpper("ǆemal") == "ǄEMAL"; unicode::ToLower("I", "tr") == "ı"
//
// Simple case folding is the one-to-one mapping of the Unicode case-folding
// data (statuses C and S, no Turkic special cases). Its orbit of a character is
// the set of characters that simple-fold to the same character; `FoldOrbitMin`
// picks the smallest code point of that set, which makes a fold key that does
// not depend on which member of the orbit was written: a and A give A, s, S and
// U+017F (long s) give S, k, K and U+212A give K, Σ σ ς give Σ. JSON readers
// use it to find member names that differ only in case.
//
// String forms work code point by code point. Bytes that are not valid UTF-8
// are copied through unchanged (so two different invalid texts never fold
// alike), except in `EqualFold`, which reads them as U+FFFD the way a decoder
// would.
//
// All functions are pure and safe from any thread. The orbit table is built on
// first use (a few milliseconds) under a function-local static.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::base::unicode {

// Simple case folding of one code point; values without a folding (and
// non-characters, surrogates, values past U+10FFFF) come back unchanged.
char32_t SimpleFold(char32_t r) noexcept;
// Simple case folding of every code point of `s`.
std::string SimpleFold(std::string_view s);

// Full case folding (statuses C and F, no Turkic special cases): one
// character may fold to several, so "straße" and "STRASSE" both give
// "strasse". Names that must not differ only in case compare by it. Invalid
// UTF-8 runs become U+FFFD first.
std::string FullFold(std::string_view s);

// The smallest code point of `r`'s simple case-folding orbit; `r` itself when
// it has no case.
char32_t FoldOrbitMin(char32_t r) noexcept;
// `FoldOrbitMin` of every code point of `s`. Texts without lower-case ASCII
// letters and without bytes of 0x80 or above come back unchanged.
std::string FoldOrbitMin(std::string_view s);

// True when `a` and `b` are equal under simple case folding, code point by
// code point (invalid bytes read as U+FFFD). This is the case-insensitive
// member-name match of JSON decoders.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// Simple (one-to-one) lower-case mapping of one code point, as UnicodeData
// gives it, without context or locale: U+0130 İ becomes "i", Σ always σ.
// Values without a mapping come back unchanged.
char32_t SimpleLower(char32_t r) noexcept;
// `SimpleLower` of every code point of `s`; invalid bytes are copied. This is
// the per-character lower-casing of Go's strings.ToLower.
std::string SimpleLower(std::string_view s);

// Full case mapping (one character may become several: ß → SS) for a locale
// such as "tr" or "de-CH"; the empty locale is the root locale, the same for
// every user. Invalid UTF-8 runs become U+FFFD first.
std::string ToLower(std::string_view s, std::string_view locale = {});
std::string ToUpper(std::string_view s, std::string_view locale = {});

}  // namespace sonavel::base::unicode
