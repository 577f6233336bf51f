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

inline float Chan(uint32_t w, int shift) { return float((w >> shift) & 0xff); }

// One pass over rows: `in` is inW × rows, `out` is outW × rows, both as 4 floats per pixel.
void Pass(const std::vector<float>& in, int inW, int rows, int inStride, int inStep,
          std::vector<float>& out, int outW, int outStride, int outStep, const Taps& t) {
  for (int r = 0; r < rows; ++r) {
    const float* src = in.data() + size_t(r) * size_t(inStride);
    float* dst = out.data() + size_t(r) * size_t(outStride);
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
  // Channels as floats: a, r, g, b.
  std::vector<float> in(size_t(sw) * size_t(sh) * 4);
  auto words = src.Words();
  for (size_t i = 0; i < words.size(); ++i) {
    in[i * 4 + 0] = Chan(words[i], 24);
    in[i * 4 + 1] = Chan(words[i], 16);
    in[i * 4 + 2] = Chan(words[i], 8);
    in[i * 4 + 3] = Chan(words[i], 0);
  }
  // Horizontal: sh rows of sw → width.
  std::vector<float> mid(size_t(width) * size_t(sh) * 4);
  Pass(in, sw, sh, sw * 4, 4, mid, width, width * 4, 4, MakeTaps(sw, width));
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
