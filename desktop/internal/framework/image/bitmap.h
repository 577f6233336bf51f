// Raster images held in memory.
//
// A `Bitmap` is an immutable picture shared by reference: copying one copies a
// pointer, never the pixels. Pixels are stored premultiplied as 32-bit ARGB
// words (alpha in the top byte), which is what the painter draws without
// conversion; `Pixel` and `ToRgba` give straight (non-premultiplied) colours.
//
//   image::Bitmap b = image::Bitmap::FromRgba(w, h, rgbaBytes);
//   framework::Color c = b.Pixel(3, 4);
//   image::Bitmap qr = image::Bitmap::FromGray(n, n, modules);   // 0 black .. 255 white
//
// Thread safety: a Bitmap may be created, read and copied on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "framework/geom/geom.h"

namespace sonavel::framework::image {

class Bitmap {
 public:
  // The empty bitmap (0 × 0).
  Bitmap() = default;

  // From straight RGBA bytes, 4 per pixel; `stride` in bytes (0: width × 4).
  // Returns the empty bitmap when the sizes do not fit the span.
  static Bitmap FromRgba(int width, int height, std::span<const uint8_t> rgba, int stride = 0);
  // From 8-bit grey values (0 black, 255 white), fully opaque; `stride` in
  // bytes (0: width). Returns the empty bitmap when the sizes do not fit.
  static Bitmap FromGray(int width, int height, std::span<const uint8_t> gray, int stride = 0);
  // Takes premultiplied ARGB words, row after row without padding.
  static Bitmap FromPremultiplied(int width, int height, std::vector<uint32_t> argb);

  int Width() const { return px_ ? px_->width : 0; }
  int Height() const { return px_ ? px_->height : 0; }
  bool Empty() const { return !px_ || px_->width <= 0 || px_->height <= 0; }
  // Identity of the pixel buffer (0 for the empty bitmap): equal ids mean the
  // same pixels. Caches of derived images (blurs, scalings) key on it.
  uint64_t Id() const { return px_ ? px_->id : 0; }

  // Premultiplied ARGB words, Width() per row.
  std::span<const uint32_t> Words() const;
  // The straight colour at (x, y); transparent outside the bitmap.
  Color Pixel(int x, int y) const;
  // Straight RGBA bytes, 4 per pixel, rows without padding.
  std::vector<uint8_t> ToRgba() const;

 private:
  struct Pixels {
    int width = 0, height = 0;
    uint64_t id = 0;
    std::vector<uint32_t> words;
  };
  std::shared_ptr<const Pixels> px_;
};

// Premultiplies one straight colour into an ARGB word, and back.
uint32_t Premultiply(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
Color Unpremultiply(uint32_t argb);

}  // namespace sonavel::framework::image
