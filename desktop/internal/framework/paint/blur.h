// Box blurs approximating a Gaussian, on raw pixel buffers.
//
// Three box passes per axis, sized for the requested standard deviation,
// with everything outside the buffer taken as transparent. Callers leave a
// margin of about three deviations around what they blur.
//
// Thread safety: pure functions on the caller's buffers.
#pragma once

#include <cstdint>
#include <span>

namespace sonavel::framework::paint {

// Blurs premultiplied 32-bit ARGB pixels in place; stride in pixels.
void BlurArgb(std::span<uint32_t> px, int width, int height, int stride, float sigma);
// Blurs 8-bit alpha values in place; stride in bytes.
void BlurA8(std::span<uint8_t> px, int width, int height, int stride, float sigma);

}  // namespace sonavel::framework::paint
