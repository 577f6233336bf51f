/*
 * Blurs pixel buffers in place with repeated box averages. BlurArgb and BlurA8 check the buffer's
 * size and hand over to Blur, which picks three radii and runs each over the rows, then over the
 * columns. A pass copies its input first and keeps a running sum, so its cost per pixel does not
 * grow with the radius.
 */
#include "framework/paint/blur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace sonavel::framework::paint {

namespace {

// Radii of three boxes whose repeated application approximates a Gaussian of
// deviation sigma (the widths follow from matching the variance).
std::array<int, 3> BoxRadii(float sigma) {
  // For sigma 2, ideal is the root of 17, about 4.12, so wl is 3 and wu 5; mIdeal is 1.5, m is 2
  // and the radii come out as 1, 1, 2.
  float ideal = std::sqrt(12.f * sigma * sigma / 3.f + 1.f);
  int wl = int(std::floor(ideal));
  // Odd widths have a centre pixel, so a box does not shift the picture.
  if (wl % 2 == 0) --wl;
  int wu = wl + 2;
  float mIdeal = (12.f * sigma * sigma - 3.f * float(wl * wl) - 12.f * float(wl) - 9.f) /
                 (-4.f * float(wl) - 4.f);
  int m = int(std::lround(mIdeal));
  std::array<int, 3> r{};
  for (int i = 0; i < 3; ++i) r[size_t(i)] = ((i < m ? wl : wu) - 1) / 2;
  return r;
}

// Dividing by the box width is a multiplication by its reciprocal (sums
// stay far below 2^24, so floats hold them exactly).
struct Divider {
  float inv;
  explicit Divider(int r) : inv(1.f / float(2 * r + 1)) {}
  uint8_t operator()(uint32_t sum) const {
    // Adding 0.5 rounds to nearest: with r 1, a sum of 500 gives 166.7 and is stored as 167.
    return uint8_t(std::min(255.f, float(sum) * inv + 0.5f));
  }
};

// Box pass along every row; outside the row counts as zero.
void RowsPass(uint8_t* base, int w, int h, ptrdiff_t rowBytes, int ch, int r,
              std::vector<uint8_t>& line) {
  if (r <= 0) return;
  Divider div(r);
  size_t n = size_t(w) * size_t(ch);
  line.resize(n);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = base + y * rowBytes;
    // The row is overwritten as the window moves, but the sum must later subtract the original
    // values.
    std::copy(row, row + n, line.begin());
    uint32_t sum[4] = {0, 0, 0, 0};
    // Starts with the window around x 0; places left of the row add nothing. With r 1 the row 0 0
    // 90 0 0 becomes 0 30 30 30 0.
    for (int k = 0; k <= r && k < w; ++k)
      for (int c = 0; c < ch; ++c) sum[c] += line[size_t(k * ch + c)];
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < ch; ++c) row[x * ch + c] = div(sum[c]);
      int add = x + r + 1, rem = x - r;
      if (add < w)
        for (int c = 0; c < ch; ++c) sum[c] += line[size_t(add * ch + c)];
      if (rem >= 0)
        for (int c = 0; c < ch; ++c) sum[c] -= line[size_t(rem * ch + c)];
    }
  }
}

// Box pass down every column at once, row by row (cache friendly).
void ColumnsPass(uint8_t* base, int w, int h, ptrdiff_t rowBytes, int ch, int r,
                 std::vector<uint8_t>& plane, std::vector<uint32_t>& sums) {
  if (r <= 0) return;
  Divider div(r);
  size_t n = size_t(w) * size_t(ch);
  // Needs a copy of all rows, not one: row y - r is subtracted after it was overwritten.
  plane.resize(n * size_t(h));
  for (int y = 0; y < h; ++y)
    std::copy(base + y * rowBytes, base + y * rowBytes + n, &plane[n * size_t(y)]);
  sums.assign(n, 0);
  for (int k = 0; k <= r && k < h; ++k) {
    const uint8_t* src = &plane[n * size_t(k)];
    for (size_t i = 0; i < n; ++i) sums[i] += src[i];
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* row = base + y * rowBytes;
    for (size_t i = 0; i < n; ++i) row[i] = div(sums[i]);
    int add = y + r + 1, rem = y - r;
    if (add < h) {
      const uint8_t* src = &plane[n * size_t(add)];
      for (size_t i = 0; i < n; ++i) sums[i] += src[i];
    }
    if (rem >= 0) {
      const uint8_t* src = &plane[n * size_t(rem)];
      for (size_t i = 0; i < n; ++i) sums[i] -= src[i];
    }
  }
}

void Blur(uint8_t* base, int w, int h, ptrdiff_t rowBytes, int ch, float sigma) {
  if (sigma < 0.3f || w <= 0 || h <= 0) return;
  auto radii = BoxRadii(sigma);
  std::vector<uint8_t> tmp;
  std::vector<uint32_t> sums;
  for (int r : radii) RowsPass(base, w, h, rowBytes, ch, r, tmp);
  for (int r : radii) ColumnsPass(base, w, h, rowBytes, ch, r, tmp, sums);
}

}  // namespace

void BlurArgb(std::span<uint32_t> px, int width, int height, int stride, float sigma) {
  // A span too short for height full strides is left unblurred.
  if (px.size() < size_t(stride) * size_t(height)) return;
  // The four bytes of a pixel are averaged alike, so their order in memory does not matter.
  Blur(reinterpret_cast<uint8_t*>(px.data()), width, height, ptrdiff_t(stride) * 4, 4, sigma);
}

void BlurA8(std::span<uint8_t> px, int width, int height, int stride, float sigma) {
  if (px.size() < size_t(stride) * size_t(height)) return;
  Blur(px.data(), width, height, stride, 1, sigma);
}

}  // namespace sonavel::framework::paint
