/*
 * Builds immutable pixel buffers from colour or grey samples and turns the stored words back into
 * straight colours. FromRgba and FromGray check the sizes, step over any stride padding and hand
 * their words to FromPremultiplied, which allocates the shared buffer and stamps it with an id.
 * Input that fails a check yields the empty bitmap, not an error.
 */
#include "framework/image/bitmap.h"

#include <atomic>

namespace sonavel::framework::image {

namespace {
// Starts at 1 because 0 is the id of the empty bitmap. Each new buffer takes the next number, so
// two buffers with equal pixels still get different ids.
std::atomic<uint64_t> nextId{1};

inline uint8_t Mul(uint8_t c, uint8_t a) { return uint8_t((unsigned(c) * a + 127) / 255); }
}  // namespace

uint32_t Premultiply(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return uint32_t(a) << 24 | uint32_t(Mul(r, a)) << 16 | uint32_t(Mul(g, a)) << 8 | Mul(b, a);
}

Color Unpremultiply(uint32_t w) {
  uint8_t a = uint8_t(w >> 24);
  if (a == 0) return {};
  // Opaque pixels are their own straight colour (the division below gives
  // the same); most pictures are opaque throughout.
  if (a == 255) return {uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), 255};
  // The minimum covers words whose channel exceeds their alpha, where the quotient passes 255.
  // Rounding loses a little: 200 at alpha 128 is stored as 100 and comes back as (100 * 255 + 64)
  // / 128 = 199.
  auto un = [a](uint32_t c) { return uint8_t(std::min(255u, (c * 255 + a / 2) / a)); };
  return {un((w >> 16) & 0xff), un((w >> 8) & 0xff), un(w & 0xff), a};
}

Bitmap Bitmap::FromPremultiplied(int width, int height, std::vector<uint32_t> argb) {
  Bitmap b;
  if (width <= 0 || height <= 0 || argb.size() != size_t(width) * size_t(height)) return b;
  auto p = std::make_shared<Pixels>();
  p->width = width;
  p->height = height;
  p->id = nextId.fetch_add(1);
  p->words = std::move(argb);
  b.px_ = std::move(p);
  return b;
}

Bitmap Bitmap::FromRgba(int width, int height, std::span<const uint8_t> rgba, int stride) {
  if (width <= 0 || height <= 0) return {};
  if (stride == 0) stride = width * 4;
  // The last row need not carry its padding: width 2, height 3 and stride 12 need 12 * 2 + 8 = 32
  // bytes, not 36.
  if (stride < width * 4 || rgba.size() < size_t(stride) * size_t(height - 1) + size_t(width) * 4)
    return {};
  std::vector<uint32_t> w(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = rgba.data() + size_t(y) * size_t(stride);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + x * 4;
      w[size_t(y) * size_t(width) + size_t(x)] = Premultiply(p[0], p[1], p[2], p[3]);
    }
  }
  return FromPremultiplied(width, height, std::move(w));
}

Bitmap Bitmap::FromGray(int width, int height, std::span<const uint8_t> gray, int stride) {
  if (width <= 0 || height <= 0) return {};
  if (stride == 0) stride = width;
  if (stride < width || gray.size() < size_t(stride) * size_t(height - 1) + size_t(width))
    return {};
  std::vector<uint32_t> w(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t v = gray[size_t(y) * size_t(stride) + size_t(x)];
      w[size_t(y) * size_t(width) + size_t(x)] = 0xff000000u | v << 16 | v << 8 | v;
    }
  }
  return FromPremultiplied(width, height, std::move(w));
}

// The span borrows the shared buffer, so it must not outlive the last Bitmap that holds it.
std::span<const uint32_t> Bitmap::Words() const {
  if (!px_) return {};
  return px_->words;
}

Color Bitmap::Pixel(int x, int y) const {
  if (!px_ || x < 0 || y < 0 || x >= px_->width || y >= px_->height) return {};
  return Unpremultiply(px_->words[size_t(y) * size_t(px_->width) + size_t(x)]);
}

std::vector<uint8_t> Bitmap::ToRgba() const {
  std::vector<uint8_t> out;
  if (!px_) return out;
  out.resize(px_->words.size() * 4);
  uint8_t* o = out.data();
  for (uint32_t w : px_->words) {
    Color c = Unpremultiply(w);
    o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = c.a;
    o += 4;
  }
  return out;
}

}  // namespace sonavel::framework::image
