// One QR symbol (ISO/IEC 18004) of a byte payload: level M, byte mode, the
// smallest version that holds it, always mask pattern 0.
//
//   SONAVEL_ASSIGN_OR_RETURN(qrcode::Symbol s, qrcode::Encode(connectionText));
//   bool dark = s.bitmap[y * s.stride + x / 8] >> (7 - x % 8) & 1;
//
// The bitmap holds the symbol without its quiet zone. Errors: "qrcode: empty
// payload", "qrcode: payload too long" (over 2331 bytes), the encoder's.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::qrcode {

struct Symbol {
  int size = 0;        // modules per side: 17 + 4 × version
  std::string bitmap;  // rows from the top, `stride` bytes each, high bit leftmost
  int stride = 0;
};

base::Result<Symbol> Encode(std::string_view payload);

// The version the payload needs at level M in byte mode, or 0 when none does.
int VersionFor(size_t payloadBytes);

}  // namespace sonavel::qrcode
