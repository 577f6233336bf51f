// Image files made by the libraries' own encoders, for tests that need real
// PNG, JPEG or WebP bytes of known pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace sonavel::framework::testkit {

// `rgba` holds w×h pixels, 4 bytes each (straight alpha), row by row.
std::vector<uint8_t> EncodePng(int w, int h, const std::vector<uint8_t>& rgba);
// JPEG drops the alpha; `quality` is libjpeg's 1..100.
std::vector<uint8_t> EncodeJpeg(int w, int h, const std::vector<uint8_t>& rgba, int quality);
// Lossless WebP.
std::vector<uint8_t> EncodeWebp(int w, int h, const std::vector<uint8_t>& rgba);

}  // namespace sonavel::framework::testkit
