// PNG encoding of rendered frames and bitmaps.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string png, paint::EncodePng(bitmap));
//   SONAVEL_RETURN_IF_ERROR(paint::WritePng(bitmap, "shot.png"));
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "framework/image/bitmap.h"

namespace sonavel::framework::paint {

// The bitmap is empty or libpng refused it.
inline const base::ErrorId ErrEncode{"paint: png encoding failed"};
// The file could not be written.
inline const base::ErrorId ErrWrite{"paint: write failed"};

// 8-bit RGBA PNG of the bitmap (straight alpha). Errors: ErrEncode.
base::Result<std::string> EncodePng(const image::Bitmap& b);
// The same picture as EncodePng in a larger file made several times faster:
// for big pictures encoded on demand, where the wait matters more than the
// size. Errors: ErrEncode.
base::Result<std::string> EncodePngFast(const image::Bitmap& b);
// The same from straight RGBA rows of `width` × 4 bytes, without a bitmap.
base::Result<std::string> EncodePngFast(int width, int height, std::span<const uint8_t> rgba);
// Encodes and writes to a temporary file beside `path`, then renames it into
// place. Errors: ErrEncode, ErrWrite.
base::Result<void> WritePng(const image::Bitmap& b, const std::string& path);

}  // namespace sonavel::framework::paint
