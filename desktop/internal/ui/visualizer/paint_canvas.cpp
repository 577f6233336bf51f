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

}  // namespace

void PaintCanvas::Clip(const Rect& r, float radius, const std::function<void()>& draw) {
  c_.Clipped(r, Corners::All(radius), draw);
}

void PaintCanvas::Fill(const Rect& r, Color c, float radius) {
  if (c.a == 0) return;  // nothing to see; skips the rasterising
  // Discs are most of a visualizer's drawing: where the pixels can be
  // reached directly they are blended without cairo's general rasteriser,
  // which costs about ten times as much for the nested discs of soft shapes.
  bool disc = radius > 0 && r.w == r.h && std::fabs(r.w - 2 * radius) < 1e-3f;
  direct d;
  if (disc && directOf(c_.Cairo(), d)) {
    if (d.x0 < d.x1 && d.y0 < d.y1) {
      fillDisc(d, (r.x + radius) * d.scale + d.ox, (r.y + radius) * d.scale + d.oy,
               radius * d.scale, c);
      cairo_surface_mark_dirty(cairo_get_target(c_.Cairo()));
    }
    return;
  }
  c_.FillRoundRect(r, Corners::All(radius), framework::paint::Fill::Solid(c));
}

void PaintCanvas::Shadow(const Rect& r, float radius, float dx, float dy, float blur, float spread,
                         Color c) {
  c_.DropShadow(r, Corners::All(radius),
                {.x = dx, .y = dy, .blur = blur, .spread = spread, .color = c});
}

}  // namespace sonavel::ui::visualizer
