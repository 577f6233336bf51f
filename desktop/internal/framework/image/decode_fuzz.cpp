// Bytes from outside, through the header check and the decoders: never a
// crash, and a decoded bitmap always has the header's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "framework/image/decode.h"

namespace image = sonavel::framework::image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto header = image::ReadHeader(bytes);
  auto bitmap = image::Decode(bytes, {.maxWidth = 4096, .maxHeight = 4096, .maxPixels = 1 << 22});
  if (bitmap && header &&
      (bitmap->Width() != header->width || bitmap->Height() != header->height)) {
    std::abort();
  }
  return 0;
}
