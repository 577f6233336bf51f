// Escaping rules shared by the files of this component; not for other components.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::url::internal {

// Where a text is escaped or unescaped; each component of a URL has its own
// set of characters that may stand unescaped.
enum class Mode {
  kPath,          // the whole path: "/" and ";" stay
  kPathSegment,   // one segment: "/", ";", "," and "?" are escaped
  kHost,          // a host and port
  kZone,          // an IPv6 zone inside brackets
  kUserPassword,  // user name or password
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) noexcept;
bool ShouldEscape(unsigned char c, Mode mode) noexcept;
std::string Escape(std::string_view s, Mode mode);
// Decodes escapes. kQueryComponent reads "+" as a blank. kHost and kZone
// refuse ASCII bytes that a host cannot hold and escapes of them. Errors:
// ErrBadEscape, ErrBadHost (both bare; callers wrap).
Result<std::string> Unescape(std::string_view s, Mode mode);
// Whether `s` is a valid escaped form for `mode` (characters that need no
// escape, sub-delimiters, escapes).
bool ValidEncoded(std::string_view s, Mode mode) noexcept;
// The first "%" that does not start a two-hex-digit escape, or npos.
size_t BadEscapeAt(std::string_view s) noexcept;

}  // namespace sonavel::base::url::internal
