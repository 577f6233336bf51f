// Decoding PNG, JPEG, WebP, GIF and BMP bytes into bitmaps, and resampling.
//
// Bytes from outside are checked before any pixel is decoded: the format is
// sniffed from the signature, the header's dimensions are read and refused
// when they pass the limits, and only then is the image decoded.
//
//   SONAVEL_ASSIGN_OR_RETURN(image::Bitmap logo, image::Decode(bytes));
//   SONAVEL_ASSIGN_OR_RETURN(auto thumb, image::DecodeToFit(bytes, 256, 256));
//   image::Bitmap half = image::Resize(logo, logo.Width() / 2, logo.Height() / 2);
//
// Thread safety: every function is safe from any thread (no shared state);
// decoding off the UI thread is the intended use.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "framework/image/bitmap.h"

namespace sonavel::framework::image {

// The bytes are none of the known formats.
inline const base::ErrorId ErrUnknownFormat{"image: unknown format"};
// The header names dimensions beyond the limits (or zero).
inline const base::ErrorId ErrTooLarge{"image: too large"};
// The data is damaged or uses a feature the decoder refuses.
inline const base::ErrorId ErrCorrupt{"image: corrupt data"};

// GIF gives its first frame on the transparent logical screen; BMP is read
// by a small reader of our own (uncompressed and bit-field rows only).
enum class Format { Unknown, Png, Jpeg, Webp, Gif, Bmp };

// Format by signature only; never fails.
Format Sniff(std::span<const uint8_t> bytes);

struct Header {
  Format format = Format::Unknown;
  int width = 0, height = 0;
};

struct Limits {
  int maxWidth = 16384;
  int maxHeight = 16384;
  int64_t maxPixels = 64LL * 1024 * 1024;
};

// Reads the signature and dimensions without decoding pixels.
// Errors: ErrUnknownFormat, ErrCorrupt (header unreadable).
base::Result<Header> ReadHeader(std::span<const uint8_t> bytes);

// Decodes the first image of the bytes.
// Errors: ErrUnknownFormat, ErrTooLarge (checked before decoding), ErrCorrupt.
base::Result<Bitmap> Decode(std::span<const uint8_t> bytes, const Limits& limits = {});

// Decodes and scales down, keeping the aspect ratio, so that the result fits
// in maxWidth × maxHeight; never scales up. JPEG is decoded at a reduced size
// first where the library can, then resampled with the Catmull-Rom filter.
// Errors: as Decode.
base::Result<Bitmap> DecodeToFit(std::span<const uint8_t> bytes, int maxWidth, int maxHeight,
                                 const Limits& limits = {});

// Resamples to width × height with a Catmull-Rom kernel (widened when scaling
// down, so every source pixel contributes). Works on premultiplied pixels, so
// transparent edges do not darken. An empty source or size gives the empty bitmap.
Bitmap Resize(const Bitmap& src, int width, int height);

// A rectangle of a bitmap's pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};
// Resamples the pixels of `area` as Resize does a copy of them, without
// making the copy. An area that is empty or not wholly inside `src`, or an
// empty size, gives the empty bitmap.
Bitmap ResizeArea(const Bitmap& src, Area area, int width, int height);

}  // namespace sonavel::framework::image
