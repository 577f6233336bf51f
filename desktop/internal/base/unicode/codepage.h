// Single-byte code pages to and from UTF-8, with tables taken from ICU's
// converters.
//
//   unicode::DecodeCodepage(Codepage::kWindows1251, "\xcf\xf0\xe8") == "При"
//   unicode::EncodeCodepage(Codepage::kKOI8R, "При")   -> "\xf0\xd2\xc9"
//   unicode::CodepageByName("CP1251")                   -> Codepage::kWindows1251
//
// Decoding never fails: a byte the code page leaves unmapped becomes U+FFFD.
// (ICU's tables map every byte of these five code pages; the holes of
// Windows-1251 and Windows-1252, such as 0x98 and 0x81, decode to the C1
// control of the same value, as browsers do.) Encoding uses round-trip
// mappings only, never "best fit" lookalikes.
//
// All functions are safe from any thread; the tables are built on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::unicode {

inline const ErrorId ErrUnmappable{"unicode: character not in the code page"};
inline const ErrorId ErrInvalidUTF8{"unicode: invalid UTF-8"};

enum class Codepage { kWindows1251, kWindows1252, kISO8859_1, kISO8859_5, kKOI8R };

// The usual label: "windows-1251", "windows-1252", "iso-8859-1", "iso-8859-5", "koi8-r".
std::string_view CodepageName(Codepage cp) noexcept;
// Finds a code page by a common label, ignoring ASCII case and surrounding
// white space: the names above, "cp1251", "cp1252", "latin1", "iso8859-1",
// "iso_8859-1", "l1", "us-ascii" (read as Windows-1252, as browsers do),
// "iso8859-5", "cyrillic", "koi8r", "koi8". Nothing for other labels.
std::optional<Codepage> CodepageByName(std::string_view label) noexcept;

// The bytes decoded to UTF-8; never fails.
std::string DecodeCodepage(Codepage cp, std::string_view bytes);

// The UTF-8 text encoded. ErrInvalidUTF8 when `text` is not valid UTF-8;
// ErrUnmappable (its text names the first character, as U+XXXX) when a
// character has no byte in the code page.
Result<std::string> EncodeCodepage(Codepage cp, std::string_view text);
// The same, writing `replacement` for every character without a byte and for
// every invalid byte.
std::string EncodeCodepageReplacing(Codepage cp, std::string_view text, char replacement = '?');

}  // namespace sonavel::base::unicode
