// Separable Catmull-Rom resampling on premultiplied pixels.
#include <algorithm>
#include <cmath>
#include <span>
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

inline float Chan(uint32_t w, int shift) { return float((w >> shift) & 0xff); }

// One pass over rows: `in` is inW × rows, `out` is outW × rows, both as 4 floats per pixel.
// Kept out of line: inlined into Resize's row loop, GCC 12 makes its tap loop
// about half as fast again.
[[gnu::noinline]] void Pass(const float* in, int inW, int rows, int inStride, int inStep,
                            float* out, int outW, int outStride, int outStep, const Taps& t) {
  for (int r = 0; r < rows; ++r) {
    const float* src = in + size_t(r) * size_t(inStride);
    float* dst = out + size_t(r) * size_t(outStride);
    for (int i = 0; i < outW; ++i) {
      const float* w = &t.weights[size_t(i) * size_t(t.maxTaps)];
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < t.count[size_t(i)]; ++k) {
        int s = std::clamp(t.start[size_t(i)] + k, 0, inW - 1);
        const float* p = src + size_t(s) * size_t(inStep);
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * w[k];
      }
      float* o = dst + size_t(i) * size_t(outStep);
      for (int c = 0; c < 4; ++c) o[c] = acc[c];
    }
  }
}

}  // namespace

Bitmap Resize(const Bitmap& src, int width, int height) {
  if (src.Empty() || width <= 0 || height <= 0) return {};
  int sw = src.Width(), sh = src.Height();
  if (sw == width && sh == height) return src;
  // Horizontal: sh rows of sw → width. One source row at a time is turned
  // into floats (a, r, g, b): the values a float copy of the whole picture
  // would give, without its 16 bytes per pixel.
  std::vector<float> mid(size_t(width) * size_t(sh) * 4);
  std::vector<float> row(size_t(sw) * 4);
  std::span<const uint32_t> words = src.Words();
  Taps th = MakeTaps(sw, width);
  for (int y = 0; y < sh; ++y) {
    const uint32_t* in = words.data() + size_t(y) * size_t(sw);
    for (size_t x = 0; x < size_t(sw); ++x) {
      row[x * 4 + 0] = Chan(in[x], 24);
      row[x * 4 + 1] = Chan(in[x], 16);
      row[x * 4 + 2] = Chan(in[x], 8);
      row[x * 4 + 3] = Chan(in[x], 0);
    }
    Pass(row.data(), sw, 1, sw * 4, 4, mid.data() + size_t(y) * size_t(width) * 4, width, width * 4,
         4, th);
  }
  // Vertical: treat each column as a row (stride across rows).
  std::vector<float> out(size_t(width) * size_t(height) * 4);
  Taps tv = MakeTaps(sh, height);
  for (int x = 0; x < width; ++x) {
    for (int i = 0; i < height; ++i) {
      const float* w = &tv.weights[size_t(i) * size_t(tv.maxTaps)];
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < tv.count[size_t(i)]; ++k) {
        int s = std::clamp(tv.start[size_t(i)] + k, 0, sh - 1);
        const float* p = &mid[(size_t(s) * size_t(width) + size_t(x)) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * w[k];
      }
      float* o = &out[(size_t(i) * size_t(width) + size_t(x)) * 4];
      for (int c = 0; c < 4; ++c) o[c] = acc[c];
    }
  }
  std::vector<uint32_t> res(size_t(width) * size_t(height));
  for (size_t i = 0; i < res.size(); ++i) {
    // The kernel's negative lobes can overshoot; keep values valid premultiplied.
    float a = std::clamp(std::round(out[i * 4]), 0.f, 255.f);
    auto c = [&](int k) {
      return uint32_t(std::clamp(std::round(out[i * 4 + size_t(k)]), 0.f, a));
    };
    res[i] = uint32_t(a) << 24 | c(1) << 16 | c(2) << 8 | c(3);
  }
  return Bitmap::FromPremultiplied(width, height, std::move(res));
}

}  // namespace sonavel::framework::image
