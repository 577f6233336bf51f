#include "framework/paint/blur.h"

#include <array>
#include <cmath>
#include <vector>

namespace sonavel::framework::paint {

namespace {

// Radii of three boxes whose repeated application approximates a Gaussian of
// deviation sigma (the widths follow from matching the variance).
std::array<int, 3> BoxRadii(float sigma) {
  float ideal = std::sqrt(12.f * sigma * sigma / 3.f + 1.f);
  int wl = int(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  int wu = wl + 2;
  float mIdeal = (12.f * sigma * sigma - 3.f * float(wl * wl) - 12.f * float(wl) - 9.f) /
                 (-4.f * float(wl) - 4.f);
  int m = int(std::lround(mIdeal));
  std::array<int, 3> r{};
  for (int i = 0; i < 3; ++i) r[size_t(i)] = ((i < m ? wl : wu) - 1) / 2;
  return r;
}

// One box pass along a line of n elements `step` bytes apart, `ch` byte
// channels each; outside the line counts as zero.
void BoxLine(uint8_t* p, int n, ptrdiff_t step, int ch, int r, std::vector<uint32_t>& tmp) {
  if (r <= 0) return;
  tmp.resize(size_t(n) * size_t(ch));
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < ch; ++c) tmp[size_t(i * ch + c)] = p[i * step + c];
  uint32_t div = uint32_t(2 * r + 1);
  for (int c = 0; c < ch; ++c) {
    uint32_t sum = 0;
    for (int k = 0; k <= r && k < n; ++k) sum += tmp[size_t(k * ch + c)];
    for (int i = 0; i < n; ++i) {
      p[i * step + c] = uint8_t((sum + div / 2) / div);
      int add = i + r + 1, rem = i - r;
      if (add < n) sum += tmp[size_t(add * ch + c)];
      if (rem >= 0) sum -= tmp[size_t(rem * ch + c)];
    }
  }
}

void Blur(uint8_t* base, int w, int h, ptrdiff_t rowBytes, int ch, float sigma) {
  if (sigma < 0.3f || w <= 0 || h <= 0) return;
  auto radii = BoxRadii(sigma);
  std::vector<uint32_t> tmp;
  for (int r : radii)
    for (int y = 0; y < h; ++y) BoxLine(base + y * rowBytes, w, ch, ch, r, tmp);
  for (int r : radii)
    for (int x = 0; x < w; ++x) BoxLine(base + x * ch, h, rowBytes, ch, r, tmp);
}

}  // namespace

void BlurArgb(std::span<uint32_t> px, int width, int height, int stride, float sigma) {
  if (px.size() < size_t(stride) * size_t(height)) return;
  Blur(reinterpret_cast<uint8_t*>(px.data()), width, height, ptrdiff_t(stride) * 4, 4, sigma);
}

void BlurA8(std::span<uint8_t> px, int width, int height, int stride, float sigma) {
  if (px.size() < size_t(stride) * size_t(height)) return;
  Blur(px.data(), width, height, stride, 1, sigma);
}

}  // namespace sonavel::framework::paint
