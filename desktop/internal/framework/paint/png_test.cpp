// The fast PNG form against the default one: every pixel of straight RGBA
// comes back through libpng's decoder, for odd sizes and every alpha kind.
#include "framework/paint/png.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "framework/image/decode.h"

namespace sonavel::framework::paint {
namespace {

std::vector<uint8_t> decoded(const std::string& png) {
  auto bm = image::Decode(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  if (!bm) return {};
  return bm->ToRgba();
}

TEST(PngTest, FastFormKeepsEveryPixel) {
  struct size {
    int w, h;
  };
  for (size s : {size{1, 1}, size{3, 2}, size{257, 5}, size{2, 300}}) {
    std::vector<uint8_t> rgba(size_t(s.w) * size_t(s.h) * 4);
    uint32_t x = 12345;
    for (size_t i = 0; i < rgba.size(); ++i) {
      x = x * 1103515245u + 12345u;
      rgba[i] = uint8_t(x >> 16);
    }
    // Opaque, clear and half-covered pixels side by side.
    for (size_t i = 3; i < rgba.size(); i += 12) rgba[i] = 255;
    for (size_t i = 7; i < rgba.size(); i += 12) rgba[i] = 0;
    const image::Bitmap b = image::Bitmap::FromRgba(s.w, s.h, rgba);
    auto fast = EncodePngFast(b);
    auto slow = EncodePng(b);
    ASSERT_TRUE(fast.has_value()) << fast.error().Text();
    ASSERT_TRUE(slow.has_value());
    const std::vector<uint8_t> want = b.ToRgba();
    EXPECT_EQ(decoded(*fast), want) << s.w << "×" << s.h;
    EXPECT_EQ(decoded(*slow), want) << s.w << "×" << s.h;
    auto again = EncodePngFast(b);
    EXPECT_EQ(*again, *fast) << "the same picture gives the same bytes";
  }
  EXPECT_FALSE(EncodePngFast(image::Bitmap()).has_value());
}

}  // namespace
}  // namespace sonavel::framework::paint
