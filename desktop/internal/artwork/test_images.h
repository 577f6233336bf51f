// Images made by the tests themselves: flat colours, gradients, noise, and
// headers that claim more than they hold. Test-only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/geom/geom.h"

namespace sonavel::artwork::testimages {

using framework::Color;
using PixelFn = std::function<Color(int x, int y)>;

std::string Png(int w, int h, const PixelFn& px);
std::string Jpeg(int w, int h, const PixelFn& px, int quality = 95);
std::string Webp(int w, int h, const PixelFn& px);
std::string Bmp24(int w, int h, const PixelFn& px);
std::string Gif(int w, int h, const PixelFn& px);  // up to 256 distinct colours
// A PNG holding only its signature, header and an empty data chunk: its
// header reads w × h, its pixels do not exist.
std::string PngHeaderOnly(uint32_t w, uint32_t h);
// An ICO directory with the given (width byte, height byte) entries.
std::string Ico(std::initializer_list<std::pair<uint8_t, uint8_t>> entries);

// Patterns.
PixelFn Solid(Color c);
// Left to right from `a` to `b`.
PixelFn Gradient(Color a, Color b, int w);
// Photo-like noise: a smooth field of hues and shades with grain, seeded.
PixelFn Noise(uint32_t seed, int w, int h);

}  // namespace sonavel::artwork::testimages
