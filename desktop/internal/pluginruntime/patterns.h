// The text patterns of the protocol (private). Each is anchored at both ends
// and tested on the whole string. Compiled once, on first use, and never
// changed afterwards; any thread may match.
#pragma once

#include <string_view>

namespace sonavel::pluginruntime {

enum class Pattern {
  kNone,            // no pattern: any string
  kNonce,           // 16 bytes in standard base64
  kChunk,           // module chunk data before decoding
  kDigest,          // SHA-256, lower-case hex
  kCounter,         // 1 to 19 digits, no leading zero
  kRevision,        // "0" or a counter
  kStateKey,        // "^[a-z][A-Za-z0-9_.-]{0,63}$"
  kIdempotencyKey,  // "^[A-Za-z0-9_-]{8,64}$"
  kCountry,         // "^[A-Z]{2}$"
  kLanguage,        // "^[a-z]{2,3}$"
  kLocalID,         // "^[A-Za-z][A-Za-z0-9-]*$" (length checked by callers)
  kABI,             // "sonavel.actor/N"
  kWASIProfile,     // "sonavel.guest-wasip1/N"
  kCatalogRevision,
  kStationID,
  kWireErrorPath,
  kInteger,     // "^-?(0|[1-9][0-9]{0,17})$"
  kParamName,   // query and path parameter names
  kQueryValue,  // no control characters, not empty
  kPathValue,   // "^[A-Za-z0-9._~-]{1,128}$"
  kBody,        // padded base64
  kUIText,      // texts a view shows (valid UTF-8 is checked separately)
  kVideoURL,    // plain https address of a video view
};

// True when the whole of `s` matches `p` (always true for kNone).
bool Matches(Pattern p, std::string_view s);

}  // namespace sonavel::pluginruntime
