/*
 * Hashes the normalised text, not the raw bytes, so NFC must run before SHA-256 for composed and
 * decomposed spellings to share one identifier.
 */
#include "lanserver/ids/ids.h"

#include <span>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/unicode/normalize.h"

namespace sonavel::lanserver::ids {

std::string make(std::string_view prefix, std::string_view text) {
  base::crypto::Sha256Digest d = base::crypto::Sha256(base::unicode::NFC(text));
  return std::string(prefix) +
         base::Base64Encode(std::span<const uint8_t>(d.data(), 16), base::kBase64RawUrl);
}

}  // namespace sonavel::lanserver::ids
