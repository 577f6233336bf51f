// PEM blocks (RFC 7468): "-----BEGIN TYPE-----", base64 lines, "-----END TYPE-----".
//
//   std::string text = crypto::PemEncode("CERTIFICATE", der);
//   std::string_view rest = text;
//   while (auto block = crypto::PemDecodeNext(rest)) { ... block->type ... }
//   SONAVEL_ASSIGN_OR_RETURN(auto der, crypto::PemFind(text, "CERTIFICATE"));
//
// Decoding is forgiving about what lies between blocks (text before, after
// and between blocks is skipped, as OpenSSL and most tools write
// explanatory text there) and strict inside a block: the END line must name
// the BEGIN type, the body must be base64 (line breaks and blanks between
// characters are allowed), and blocks with RFC 1421 headers (encrypted
// legacy keys) are not decoded.
//
// A block holding a private key holds a secret: the caller wipes its bytes
// (base::SecureWipe) when done. All functions are pure and safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/errors.h"
#include "base/error.h"

namespace sonavel::base::crypto {

struct PemBlock {
  std::string type;            // e.g. "CERTIFICATE", "PRIVATE KEY"
  std::vector<uint8_t> bytes;  // the decoded body (DER)
};

// One block, 64 base64 characters per line, each line ending in "\n".
std::string PemEncode(std::string_view type, std::span<const uint8_t> bytes);

// Decodes the first well-formed block in `text` and moves `text` past it.
// A BEGIN line whose block does not decode is skipped and the search goes
// on after it. Returns nothing (and leaves `text` empty) when no further
// block decodes.
std::optional<PemBlock> PemDecodeNext(std::string_view& text);

// The bytes of the first block of `type`, skipping blocks of other types.
// Errors: ErrBadPem (no decodable block of that type).
Result<std::vector<uint8_t>> PemFind(std::string_view text, std::string_view type);

}  // namespace sonavel::base::crypto
