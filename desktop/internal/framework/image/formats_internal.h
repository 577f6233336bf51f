// The decoders behind decode.h, one file per format family. Private to this
// component.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "framework/image/bitmap.h"
#include "framework/image/decode.h"

namespace sonavel::framework::image::internal {

using Bytes = std::span<const uint8_t>;

// ErrTooLarge when the header's dimensions are zero or beyond the limits.
base::Error CheckLimits(const Header& h, const Limits& l);

// GIF (libgif): the logical screen's size; the first frame composed onto a
// transparent screen. Errors: ErrCorrupt, ErrTooLarge (the screen or the
// frame beyond the limits, checked before pixels are decoded).
base::Result<Header> GifHeader(Bytes b);
base::Result<Bitmap> DecodeGif(Bytes b, const Limits& l);

// BMP (our own reader): uncompressed or bit-field rows of 1, 4, 8, 16, 24 or
// 32 bits, bottom-up or top-down. Errors: ErrCorrupt (also for RLE and the
// other compressions), ErrTooLarge.
bool IsBmp(Bytes b);
base::Result<Header> BmpHeader(Bytes b);
base::Result<Bitmap> DecodeBmp(Bytes b, const Limits& l);

}  // namespace sonavel::framework::image::internal
