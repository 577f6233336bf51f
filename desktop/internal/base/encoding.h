// Hex and base64 text forms of bytes, with strict decoders.
//
//   base::HexEncode(digest)                              // "9f86d0…", lower case
//   SONAVEL_ASSIGN_OR_RETURN(auto key, base::HexDecode(text));
//   base::Base64Encode(bytes)                            // standard, padded
//   base::Base64Encode(bytes, base::kBase64RawUrl)       // URL-safe, no padding
//   base::Base64Decode(text, base::kBase64Std.Strict())  // also refuses "QR=="
//
// Decoders never skip anything: white space, line breaks, characters of the
// other alphabet, padding where the format has none (or none where it needs
// it) and misplaced "=" are all refused with an error naming the byte offset.
// A strict base64 format also refuses input whose unused low bits of the last
// character are not zero, so every byte string has exactly one accepted text;
// use it where the text itself is compared or signed.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::base {

// Every decoding failure wraps one of these.
inline const ErrorId ErrInvalidHex{"encoding: invalid hex"};
inline const ErrorId ErrInvalidBase64{"encoding: invalid base64"};

// Lower-case hex, two digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);

// Hex digits of either case, an even number of them, nothing else.
// Errors: ErrInvalidHex (odd length, or a non-hex character at an offset).
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// A base64 variant (RFC 4648 sections 4 and 5).
struct Base64Format {
  bool url = false;     // "-_" in place of "+/"
  bool padded = true;   // "=" to a multiple of four characters
  bool strict = false;  // decoding refuses non-zero unused bits

  // The same format with strict decoding.
  constexpr Base64Format Strict() const noexcept {
    Base64Format f = *this;
    f.strict = true;
    return f;
  }
};

inline constexpr Base64Format kBase64Std{false, true, false};
inline constexpr Base64Format kBase64RawStd{false, false, false};
inline constexpr Base64Format kBase64Url{true, true, false};
inline constexpr Base64Format kBase64RawUrl{true, false, false};

// The encoding of `bytes` in `format` (no line breaks).
std::string Base64Encode(std::span<const uint8_t> bytes, Base64Format format = kBase64Std);
std::string Base64Encode(std::string_view bytes, Base64Format format = kBase64Std);

// The bytes of `text` in `format`.
// Errors: ErrInvalidBase64 — a character outside the format's alphabet; "="
// in an unpadded format, missing or misplaced padding in a padded one; a
// length no encoding has (one character past a multiple of four); with
// `strict`, non-zero unused bits in the last character.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Format format = kBase64Std);

// Bytes as text and back, for callers that keep binary data in std::string.
inline std::string AsString(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline std::span<const uint8_t> AsBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace sonavel::base
