// Formatting helpers for the message formats the system uses, on top of fmt.
//
//   fmt::format("open {}: {}", base::Q(path), err)   // "%q": "open \"a\\tb\": …"
//   fmt::format("{}", base::Q(path, 20))             // "%.20q": cut to 20 code points, quoted
//   fmt::format("{}", base::S(text, 80))             // "%.80s": cut to 80 code points
//   fmt::format("{:#x}", 255)                        // "%#x": 0xff (fmt's own)
//   base::QuoteRune(U'é')                             // "%q" of one character: 'é'
//
// Quoting follows the usual quoted-string rules: double quotes; `\"` and `\\`;
// \a \b \f \n \r \t \v; other control bytes and invalid UTF-8 bytes as \xHH;
// other non-printable code points as \uHHHH or \UHHHHHHHH (lower-case hex).
// Printable means a letter, mark, number, punctuation, symbol or U+0020.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace sonavel::base {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) noexcept;

// The text in double quotes with escapes ("%q").
std::string Quote(std::string_view s);
// One character in single quotes with escapes ("%q" of a rune); invalid
// values print as U+FFFD.
std::string QuoteRune(char32_t r);

// Argument wrapper for "%q" and "%.Nq" inside fmt::format.
struct Quoted {
  std::string_view text;
  size_t maxRunes = std::numeric_limits<size_t>::max();
};
inline Quoted Q(std::string_view s) { return Quoted{s}; }
inline Quoted Q(std::string_view s, size_t maxRunes) { return Quoted{s, maxRunes}; }

// Argument wrapper for "%.Ns": the text cut to at most N code points.
struct Cut {
  std::string_view text;
  size_t maxRunes;
};
inline Cut S(std::string_view s, size_t maxRunes) { return Cut{s, maxRunes}; }

}  // namespace sonavel::base

template <>
struct fmt::formatter<sonavel::base::Quoted> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const sonavel::base::Quoted& q,
                                       fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<sonavel::base::Cut> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const sonavel::base::Cut& c,
                                       fmt::format_context& ctx) const;
};
