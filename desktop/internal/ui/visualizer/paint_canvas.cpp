#include "ui/visualizer/paint_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sonavel::ui::visualizer {

using framework::Corners;

namespace {

// The device pixels a circle may be written to directly: the surface's
// ARGB32 pixels, the user-to-pixel mapping (a uniform scale and an offset)
// and the clip in pixels.
struct direct {
  uint8_t* data = nullptr;
  int stride = 0;
  double scale = 1, ox = 0, oy = 0;    // pixel = user × scale + offset
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // clip, [x0, x1) × [y0, y1)
};

// Whether the context draws straight into an image surface in a way the
// direct path reproduces: no group, ARGB32, no device scale, a uniform
// scale without rotation, and a clip of one rectangle (or none).
bool directOf(cairo_t* cr, direct& d) {
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_get_group_target(cr) != target) return false;
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  if (cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32) return false;
  if (cairo_get_operator(cr) != CAIRO_OPERATOR_OVER) return false;
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(target, &sx, &sy);
  if (sx != 1 || sy != 1) return false;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.xx != m.yy) return false;
  double dox = 0, doy = 0;
  cairo_surface_get_device_offset(target, &dox, &doy);
  d.scale = m.xx;
  d.ox = m.x0 + dox;
  d.oy = m.y0 + doy;
  int w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
  d.x0 = 0, d.y0 = 0, d.x1 = w, d.y1 = h;
  cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
  bool ok = clips->status == CAIRO_STATUS_SUCCESS && clips->num_rectangles <= 1;
  if (ok && clips->num_rectangles == 1) {
    const cairo_rectangle_t& c = clips->rectangles[0];
    // The clip's edges in pixels; a clip off the pixel grid would need
    // partial coverage at its edges, which only cairo draws.
    double l = c.x * d.scale + d.ox, t = c.y * d.scale + d.oy;
    double r = (c.x + c.width) * d.scale + d.ox, b = (c.y + c.height) * d.scale + d.oy;
    ok = l == std::round(l) && t == std::round(t) && r == std::round(r) && b == std::round(b);
    d.x0 = std::max(d.x0, int(l)), d.y0 = std::max(d.y0, int(t));
    d.x1 = std::min(d.x1, int(r)), d.y1 = std::min(d.y1, int(b));
  } else if (ok && clips->num_rectangles == 0) {
    d.x1 = d.x0, d.y1 = d.y0;  // clipped away entirely
  }
  cairo_rectangle_list_destroy(clips);
  if (!ok) return false;
  cairo_surface_flush(target);
  d.data = cairo_image_surface_get_data(target);
  d.stride = cairo_image_surface_get_stride(target);
  return d.data != nullptr;
}

// A premultiplied ARGB32 source of colour c at coverage k (0..256).
uint32_t premultiplied(Color c, uint32_t k) {
  uint32_t a = (uint32_t(c.a) * k + 128) >> 8;
  auto ch = [a](uint8_t v) { return (uint32_t(v) * a + 127) / 255; };
  return (a << 24) | (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
}

// dst = src + dst × (1 − src alpha), two channels at a time.
inline uint32_t over(uint32_t src, uint32_t dst) {
  uint32_t inv = 255 - (src >> 24);
  uint32_t rb = (dst & 0x00FF00FFu) * inv + 0x00800080u;
  rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
  uint32_t ag = ((dst >> 8) & 0x00FF00FFu) * inv + 0x00800080u;
  ag = (ag + ((ag >> 8) & 0x00FF00FFu)) & 0xFF00FF00u;
  return (rb | ag) + src;
}

// `src` over n pixels from p: the interior rows of a disc, most of its cost.
void overSpan(uint32_t* p, int n, uint32_t src) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i inv = _mm_set1_epi16(int16_t(255 - (src >> 24)));
  const __m128i half = _mm_set1_epi16(128);
  const __m128i s = _mm_set1_epi32(int(src));
  // Per channel: src + round(dst × inv / 255), in 16-bit lanes.
  auto scale = [&](__m128i v) {
    v = _mm_add_epi16(_mm_mullo_epi16(v, inv), half);
    return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
  };
  for (; x + 4 <= n; x += 4) {
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    __m128i lo = scale(_mm_unpacklo_epi8(d, zero));
    __m128i hi = scale(_mm_unpackhi_epi8(d, zero));
    __m128i out = _mm_adds_epu8(_mm_packus_epi16(lo, hi), s);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), out);
  }
#endif
  for (; x < n; ++x) p[x] = over(src, p[x]);
}

// A disc of radius r (pixels) at (cx, cy), its edge smoothed over one pixel
// by the distance of each pixel's centre from it.
void fillDisc(const direct& d, double cx, double cy, double r, Color c) {
  uint32_t full = premultiplied(c, 256);
  int ya = std::max(d.y0, int(std::floor(cy - r - 0.5)));
  int yb = std::min(d.y1, int(std::ceil(cy + r + 0.5)));
  double ro = r + 0.5, ri = r - 0.5;
  for (int y = ya; y < yb; ++y) {
    double fy = y + 0.5 - cy;
    if (std::fabs(fy) >= ro) continue;
    auto* row = reinterpret_cast<uint32_t*>(d.data + size_t(y) * size_t(d.stride));
    double wo = std::sqrt(ro * ro - fy * fy);
    int xa = std::max(d.x0, int(std::ceil(cx - wo - 0.5)));
    int xb = std::min(d.x1 - 1, int(std::floor(cx + wo - 0.5)));
    // Pixels whose centre lies at least half a pixel inside are fully covered.
    int ia = xb + 1, ib = xb;
    if (ri > std::fabs(fy)) {
      double wi = std::sqrt(ri * ri - fy * fy);
      ia = std::max(xa, int(std::ceil(cx - wi - 0.5)));
      ib = std::min(xb, int(std::floor(cx + wi - 0.5)));
      if (ia > ib) ia = xb + 1, ib = xb;
    }
    auto edge = [&](int x) {
      double fx = x + 0.5 - cx;
      double dist = std::sqrt(fx * fx + fy * fy);
      double cov = std::clamp(ro - dist, 0.0, 1.0);
      uint32_t k = uint32_t(cov * 256 + 0.5);
      if (k == 0) return;
      row[x] = over(k >= 256 ? full : premultiplied(c, k), row[x]);
    };
    int edgeEnd = std::min(ia, xb + 1);
    for (int x = xa; x < edgeEnd; ++x) edge(x);
    if ((full >> 24) == 255) {
      std::fill(row + ia, row + ib + 1, full);
    } else if (ia <= ib) {
      overSpan(row + ia, ib - ia + 1, full);
    }
    for (int x = std::max(ib + 1, edgeEnd); x <= xb; ++x) edge(x);
  }
}

// More nested discs than a soft shape ever has are drawn one by one.
constexpr size_t kMaxRingsAtOnce = 64;

// Nested concentric discs of one colour (radii in pixels, non-increasing) in
// one pass: each pixel gets the opacity the discs compose to there,
// 1 − Π(1 − coverage × alpha), with each disc's edge smoothed as `fillDisc`
// smooths it. Inside the smallest disc that opacity is constant; the ring
// around it is computed four pixels at a time where the processor allows.
void fillRings(const direct& d, double cx, double cy, const std::vector<PaintCanvas::Ring>& rings,
               double scale, Color c) {
  constexpr size_t kMax = kMaxRingsAtOnce;
  size_t n = std::min(rings.size(), kMax);
  double e[kMax], al[kMax], ri2[kMax], keep[kMax + 1];
  keep[0] = 1;  // the share of the background left after the first k discs
  for (size_t i = 0; i < n; ++i) {
    e[i] = rings[i].r * scale;
    al[i] = rings[i].a / 255.0;
    ri2[i] = e[i] > 0.5 ? (e[i] - 0.5) * (e[i] - 0.5) : -1;
    keep[i + 1] = keep[i] * (1 - al[i]);
  }
  auto source = [&](double k) {
    auto a = uint32_t((1 - k) * 255 + 0.5);
    return a == 0 ? 0u : premultiplied(Color::Rgba(c.r, c.g, c.b, uint8_t(std::min(a, 255u))), 256);
  };
  // One pixel at squared distance d2 from the centre.
  auto pixel = [&](uint32_t* row, int x, double d2) {
    size_t j = 0;  // discs covering it fully
    while (j < n && d2 <= ri2[j]) ++j;
    double dist = std::sqrt(d2), k = keep[j];
    for (size_t i = j; i < n; ++i) {
      double cov = std::clamp(e[i] + 0.5 - dist, 0.0, 1.0);
      if (cov <= 0) break;
      k *= 1 - cov * al[i];
    }
    uint32_t src = source(k);
    if (src != 0) row[x] = over(src, row[x]);
  };
#if defined(__SSE2__)
  float ef[kMax], eh[kMax], alf[kMax], keepf[kMax + 1];
  for (size_t i = 0; i < n; ++i) {
    ef[i] = float(e[i] + 0.5), eh[i] = float(e[i] - 0.5), alf[i] = float(al[i]);
  }
  for (size_t i = 0; i <= n; ++i) keepf[i] = float(keep[i]);
  const __m128 one = _mm_set1_ps(1), zerof = _mm_setzero_ps(), f255 = _mm_set1_ps(255);
  const __m128 cr = _mm_set1_ps(c.r), cg = _mm_set1_ps(c.g), cb = _mm_set1_ps(c.b);
  const __m128i zero = _mm_setzero_si128(), i255 = _mm_set1_epi16(255), half = _mm_set1_epi16(128);
  auto scale16 = [&](__m128i v, __m128i inv) {  // round(v × inv / 255) per 16-bit lane
    v = _mm_add_epi16(_mm_mullo_epi16(v, inv), half);
    return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
  };
  // Squared edges: a disc covers a pixel fully within eh2, touches it within ef2.
  float eh2[kMax], ef2[kMax];
  uint32_t flat[kMax + 1];  // the source where exactly the first j discs cover
  for (size_t i = 0; i < n; ++i) {
    eh2[i] = e[i] > 0.5 ? eh[i] * eh[i] : -1, ef2[i] = ef[i] * ef[i];
  }
  for (size_t i = 0; i <= n; ++i) flat[i] = source(keep[i]);
  size_t j = 0, p = 0;  // discs covering all four pixels fully / touching any
  // Four pixels from px, their squared distances from the centre in d2.
  auto block = [&](uint32_t* px, __m128 d2) {
    __m128 t = _mm_min_ps(d2, _mm_shuffle_ps(d2, d2, _MM_SHUFFLE(2, 3, 0, 1)));
    float dmin = _mm_cvtss_f32(_mm_min_ps(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 0, 3, 2))));
    t = _mm_max_ps(d2, _mm_shuffle_ps(d2, d2, _MM_SHUFFLE(2, 3, 0, 1)));
    float dmax = _mm_cvtss_f32(_mm_max_ps(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 0, 3, 2))));
    // The discs are nested and neighbouring blocks lie at nearly the same
    // distance, so the counts move by a step or two at most.
    while (j < n && eh2[j] >= dmax) ++j;
    while (j > 0 && eh2[j - 1] < dmax) --j;
    while (p < n && ef2[p] > dmin) ++p;
    while (p > 0 && ef2[p - 1] <= dmin) --p;
    __m128i src;
    if (p <= j) {  // no edge among them
      if (flat[j] == 0) return;
      src = _mm_set1_epi32(int(flat[j]));
    } else {
      __m128 dist = _mm_sqrt_ps(d2);
      __m128 k = _mm_set1_ps(keepf[j]);
      for (size_t i = j; i < p; ++i) {
        __m128 cov = _mm_min_ps(_mm_max_ps(_mm_sub_ps(_mm_set1_ps(ef[i]), dist), zerof), one);
        k = _mm_mul_ps(k, _mm_sub_ps(one, _mm_mul_ps(cov, _mm_set1_ps(alf[i]))));
      }
      __m128 a = _mm_sub_ps(one, k);
      __m128i a8 = _mm_cvtps_epi32(_mm_mul_ps(a, f255));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(a8, _mm_setzero_si128())) == 0xFFFF) return;
      src = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(a8, 24),
                                      _mm_slli_epi32(_mm_cvtps_epi32(_mm_mul_ps(a, cr)), 16)),
                         _mm_or_si128(_mm_slli_epi32(_mm_cvtps_epi32(_mm_mul_ps(a, cg)), 8),
                                      _mm_cvtps_epi32(_mm_mul_ps(a, cb))));
    }
    __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
    __m128i sLo = _mm_unpacklo_epi8(src, zero), sHi = _mm_unpackhi_epi8(src, zero);
    __m128i invLo = _mm_sub_epi16(i255, _mm_shufflehi_epi16(_mm_shufflelo_epi16(sLo, 0xFF), 0xFF));
    __m128i invHi = _mm_sub_epi16(i255, _mm_shufflehi_epi16(_mm_shufflelo_epi16(sHi, 0xFF), 0xFF));
    __m128i lo = _mm_add_epi16(scale16(_mm_unpacklo_epi8(dst, zero), invLo), sLo);
    __m128i hi = _mm_add_epi16(scale16(_mm_unpackhi_epi8(dst, zero), invHi), sHi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), _mm_packus_epi16(lo, hi));
  };
#endif
  // The pixels from xa to xb (inclusive) of a row, the ring around the
  // smallest disc's full interior.
  auto ring = [&](uint32_t* row, int xa, int xb, double fy2) {
    int x = xa;
#if defined(__SSE2__)
    const __m128 fy2v = _mm_set1_ps(float(fy2)), four = _mm_set1_ps(4);
    __m128 fx = _mm_set_ps(float(x + 3.5 - cx), float(x + 2.5 - cx), float(x + 1.5 - cx),
                           float(x + 0.5 - cx));
    for (; x + 4 <= xb + 1; x += 4, fx = _mm_add_ps(fx, four)) {
      block(row + x, _mm_add_ps(_mm_mul_ps(fx, fx), fy2v));
    }
#endif
    for (; x <= xb; ++x) {
      double fx = x + 0.5 - cx;
      pixel(row, x, fx * fx + fy2);
    }
  };
  uint32_t inside = source(keep[n]);
  double r0 = e[0], ro0 = (r0 + 0.5) * (r0 + 0.5);
  int ya = std::max(d.y0, int(std::floor(cy - r0 - 0.5)));
  int yb = std::min(d.y1, int(std::ceil(cy + r0 + 0.5)));
  for (int y = ya; y < yb; ++y) {
    double fy = y + 0.5 - cy, fy2 = fy * fy;
    if (fy2 >= ro0) continue;
    auto* row = reinterpret_cast<uint32_t*>(d.data + size_t(y) * size_t(d.stride));
    double wo = std::sqrt(ro0 - fy2);
    int xa = std::max(d.x0, int(std::ceil(cx - wo - 0.5)));
    int xb = std::min(d.x1 - 1, int(std::floor(cx + wo - 0.5)));
    // Pixels whose centre lies at least half a pixel inside the smallest
    // disc have every disc's full opacity.
    int ia = xb + 1, ib = xb;
    if (ri2[n - 1] > fy2) {
      double wi = std::sqrt(ri2[n - 1] - fy2);
      ia = std::max(xa, int(std::ceil(cx - wi - 0.5)));
      ib = std::min(xb, int(std::floor(cx + wi - 0.5)));
      if (ia > ib) ia = xb + 1, ib = xb;
    }
    ring(row, xa, std::min(ia, xb + 1) - 1, fy2);
    if (ia <= ib && inside != 0) {
      if ((inside >> 24) == 255) {
        std::fill(row + ia, row + ib + 1, inside);
      } else {
        overSpan(row + ia, ib - ia + 1, inside);
      }
    }
    ring(row, std::max(ib + 1, std::min(ia, xb + 1)), xb, fy2);
  }
}

}  // namespace

void PaintCanvas::Clip(const Rect& r, float radius, const std::function<void()>& draw) {
  flush();
  ++clipDepth_;
  c_.Clipped(r, Corners::All(radius), [&] {
    draw();
    flush();
  });
  --clipDepth_;
}

void PaintCanvas::Fill(const Rect& r, Color c, float radius) {
  if (c.a == 0) return;  // nothing to see; skips the rasterising
  bool disc = radius > 0 && r.w == r.h && std::fabs(r.w - 2 * radius) < 1e-3f;
  double cx = double(r.x) + radius, cy = double(r.y) + radius;
  if (disc && clipDepth_ > 0) {
    // The next disc of a soft shape: same centre and colour, not larger.
    if (!rings_.empty() && std::fabs(cx - gx_) < 1e-3 && std::fabs(cy - gy_) < 1e-3 &&
        c.r == gc_.r && c.g == gc_.g && c.b == gc_.b && radius <= rings_.back().r) {
      rings_.push_back({radius, c.a});
      return;
    }
    flush();
    gx_ = cx, gy_ = cy, gc_ = c;
    rings_.push_back({radius, c.a});
    return;
  }
  flush();
  // Discs are most of a visualizer's drawing: where the pixels can be
  // reached directly they are blended without cairo's general rasteriser,
  // which costs about ten times as much.
  direct d;
  if (disc && directOf(c_.Cairo(), d)) {
    if (d.x0 < d.x1 && d.y0 < d.y1) {
      fillDisc(d, cx * d.scale + d.ox, cy * d.scale + d.oy, radius * d.scale, c);
      cairo_surface_mark_dirty(cairo_get_target(c_.Cairo()));
    }
    return;
  }
  c_.FillRoundRect(r, Corners::All(radius), framework::paint::Fill::Solid(c));
}

void PaintCanvas::flush() {
  if (rings_.empty()) return;
  std::vector<Ring> rings;
  rings.swap(rings_);
  direct d;
  if (directOf(c_.Cairo(), d)) {
    if (d.x0 < d.x1 && d.y0 < d.y1) {
      double cx = gx_ * d.scale + d.ox, cy = gy_ * d.scale + d.oy;
      if (rings.size() == 1 || rings.size() > kMaxRingsAtOnce) {
        for (const Ring& g : rings) {
          fillDisc(d, cx, cy, g.r * d.scale, Color::Rgba(gc_.r, gc_.g, gc_.b, g.a));
        }
      } else {
        fillRings(d, cx, cy, rings, d.scale, gc_);
      }
      cairo_surface_mark_dirty(cairo_get_target(c_.Cairo()));
    }
    return;
  }
  // Elsewhere (a group, a rotated or clipped-off-grid context) cairo draws
  // each disc as it was given.
  for (const Ring& g : rings) {
    float rr = float(g.r);
    c_.FillRoundRect({float(gx_ - g.r), float(gy_ - g.r), 2 * rr, 2 * rr}, Corners::All(rr),
                     framework::paint::Fill::Solid(Color::Rgba(gc_.r, gc_.g, gc_.b, g.a)));
  }
}

void PaintCanvas::Shadow(const Rect& r, float radius, float dx, float dy, float blur, float spread,
                         Color c) {
  flush();
  c_.DropShadow(r, Corners::All(radius),
                {.x = dx, .y = dy, .blur = blur, .spread = spread, .color = c});
}

}  // namespace sonavel::ui::visualizer
