// Separable Catmull-Rom resampling on premultiplied pixels.
#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/image/decode.h"

namespace sonavel::framework::image {

namespace {

float CatmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return 1.5f * x * x * x - 2.5f * x * x + 1;
  if (x < 2) return -0.5f * x * x * x + 2.5f * x * x - 4 * x + 2;
  return 0;
}

// For every destination index, the first source index and its weights.
struct Taps {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] entries per index, packed at i * maxTaps
  int maxTaps = 0;
};

Taps MakeTaps(int src, int dst) {
  Taps t;
  float scale = float(src) / float(dst);
  float widen = std::max(1.f, scale);  // a wider kernel when shrinking
  float support = 2 * widen;
  t.maxTaps = int(std::ceil(support)) * 2 + 1;
  t.start.resize(size_t(dst));
  t.count.resize(size_t(dst));
  t.weights.assign(size_t(dst) * size_t(t.maxTaps), 0.f);
  for (int i = 0; i < dst; ++i) {
    float center = (float(i) + 0.5f) * scale - 0.5f;
    int first = int(std::ceil(center - support));
    int last = int(std::floor(center + support));
    float sum = 0;
    int n = 0;
    float* w = &t.weights[size_t(i) * size_t(t.maxTaps)];
    for (int s = first; s <= last && n < t.maxTaps; ++s, ++n) {
      w[n] = CatmullRom((float(s) - center) / widen);
      sum += w[n];
    }
    if (sum != 0) {
      for (int k = 0; k < n; ++k) w[k] /= sum;
    }
    t.start[size_t(i)] = first;
    t.count[size_t(i)] = n;
  }
  return t;
}

// std::round of a value in [0, 255], without the library call or a branch:
// the fraction v − trunc(v) is exact, so a half rounds up as std::round has
// it (v + 0.5 truncated would round 0.49999997 up). Clamping before
// rounding gives the same whole numbers as rounding before clamping.
inline uint32_t roundUnit(float v) {
  const int t = int(v);
  return uint32_t(t + int(v - float(t) >= 0.5f));
}

inline float Chan(uint32_t w, int shift) { return float((w >> shift) & 0xff); }

// One row of 4 floats per pixel, inW wide, filtered into outW.
void PassRow(const float* src, int inW, float* dst, int outW, const Taps& t) {
  for (int i = 0; i < outW; ++i) {
    const float* w = &t.weights[size_t(i) * size_t(t.maxTaps)];
    float acc[4] = {0, 0, 0, 0};
    for (int k = 0; k < t.count[size_t(i)]; ++k) {
      int s = std::clamp(t.start[size_t(i)] + k, 0, inW - 1);
      const float* p = src + size_t(s) * 4;
      for (int c = 0; c < 4; ++c) acc[c] += p[c] * w[k];
    }
    float* o = dst + size_t(i) * 4;
    for (int c = 0; c < 4; ++c) o[c] = acc[c];
  }
}

}  // namespace

Bitmap Resize(const Bitmap& src, int width, int height) {
  if (src.Empty() || width <= 0 || height <= 0) return {};
  if (src.Width() == width && src.Height() == height) return src;
  return ResizeArea(src, {0, 0, src.Width(), src.Height()}, width, height);
}

Bitmap ResizeArea(const Bitmap& src, Area area, int width, int height) {
  if (width <= 0 || height <= 0 || area.x < 0 || area.y < 0 || area.width <= 0 ||
      area.height <= 0 || area.width > src.Width() - area.x ||
      area.height > src.Height() - area.y) {
    return {};
  }
  // The area's rows are read in place, `full` words apart: no copy of the
  // area is made, which for a large picture would be most of its size again.
  const int sw = area.width, sh = area.height;
  const size_t full = size_t(src.Width());
  const Taps th = MakeTaps(sw, width), tv = MakeTaps(sh, height);
  const uint32_t* words = src.Words().data() + size_t(area.y) * full + size_t(area.x);
  // Horizontal, one source row at a time as it is first needed: its
  // channels as floats (a, r, g, b), filtered to the new width. An output
  // row reads at most maxTaps consecutive source rows and later rows read
  // later ones, so a ring of that many filtered rows holds all a row needs
  // and every source row is filtered once.
  const size_t ring = size_t(tv.maxTaps), stride = size_t(width) * 4;
  std::vector<float> line(size_t(sw) * 4), rows(ring * stride);
  std::vector<int> held(ring, -1);
  auto filtered = [&](int s) -> const float* {
    const size_t slot = size_t(s) % ring;
    float* out = &rows[slot * stride];
    if (held[slot] != s) {
      const uint32_t* w = words + size_t(s) * full;
      for (size_t x = 0; x < size_t(sw); ++x) {
        line[x * 4 + 0] = Chan(w[x], 24);
        line[x * 4 + 1] = Chan(w[x], 16);
        line[x * 4 + 2] = Chan(w[x], 8);
        line[x * 4 + 3] = Chan(w[x], 0);
      }
      PassRow(line.data(), sw, out, width, th);
      held[slot] = s;
    }
    return out;
  };
  // Vertical: each output row sums its filtered source rows in tap order,
  // a whole row at a time.
  std::vector<uint32_t> res(size_t(width) * size_t(height));
  std::vector<float> acc(stride);
  for (int i = 0; i < height; ++i) {
    const float* w = &tv.weights[size_t(i) * size_t(tv.maxTaps)];
    std::fill(acc.begin(), acc.end(), 0.f);
    for (int k = 0; k < tv.count[size_t(i)]; ++k) {
      const float* p = filtered(std::clamp(tv.start[size_t(i)] + k, 0, sh - 1));
      for (size_t j = 0; j < acc.size(); ++j) acc[j] += p[j] * w[k];
    }
    uint32_t* o = &res[size_t(i) * size_t(width)];
    for (int x = 0; x < width; ++x) {
      const float* v = &acc[size_t(x) * 4];
      // The kernel's negative lobes can overshoot; keep values valid
      // premultiplied: alpha rounded into 0..255, colours into 0..alpha.
      const uint32_t a = roundUnit(std::clamp(v[0], 0.f, 255.f));
      auto c = [&](int k) { return roundUnit(std::clamp(v[k], 0.f, float(a))); };
      o[x] = a << 24 | c(1) << 16 | c(2) << 8 | c(3);
    }
  }
  return Bitmap::FromPremultiplied(width, height, std::move(res));
}

}  // namespace sonavel::framework::image
