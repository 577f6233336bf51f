// Pictures drawn smaller than they are come from a copy made once at their
// device size: the pixels match cairo's own smooth scaling drawn directly
// (within two levels of rounding), at whole and fractional places, with
// rounded corners, for every fit, at both scales, the first time and from
// the copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "framework/image/bitmap.h"
#include "framework/image/svg.h"
#include "framework/paint/canvas.h"

namespace sonavel::framework::paint {
namespace {

image::Bitmap draw(int w, int h, float scale, const std::function<void(cairo_t*, Canvas&)>& f) {
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w * scale), int(h * scale));
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  {
    Canvas c(cr, scale);
    f(cr, c);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  image::Bitmap b = image::BitmapFromSurface(s);
  cairo_surface_destroy(s);
  return b;
}

// Cairo's smooth scaling of the whole picture, drawn directly.
void direct(cairo_t* cr, Canvas& c, const image::Bitmap& b, const Rect& dst, const Rect& clip,
            const Corners& radii) {
  auto words = b.Words();
  cairo_surface_t* src = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(words.data())), CAIRO_FORMAT_ARGB32,
      b.Width(), b.Height(), b.Width() * 4);
  cairo_save(cr);
  cairo_new_path(cr);
  c.RoundRectPath(clip, radii);
  cairo_clip(cr);
  cairo_translate(cr, dst.x, dst.y);
  cairo_scale(cr, dst.w / b.Width(), dst.h / b.Height());
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_new_path(cr);
  cairo_rectangle(cr, 0, 0, b.Width(), b.Height());
  cairo_clip(cr);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(src);
}

// The largest difference of a premultiplied channel (straight colours of
// nearly clear edge pixels would magnify rounding).
int maxDelta(const image::Bitmap& a, const image::Bitmap& b) {
  auto x = a.Words(), y = b.Words();
  if (x.size() != y.size()) return 256;
  int d = 0;
  for (size_t i = 0; i < x.size(); ++i)
    for (int sh = 0; sh < 32; sh += 8)
      d = std::max(d, std::abs(int((x[i] >> sh) & 255) - int((y[i] >> sh) & 255)));
  return d;
}

TEST(ScaledCopyTest, MatchesTheDirectFilter) {
  std::vector<uint8_t> rgba(256 * 192 * 4);
  uint32_t v = 7;
  for (size_t i = 0; i < rgba.size(); ++i) {
    v = v * 1664525u + 1013904223u;
    rgba[i] = uint8_t(v >> 24);
  }
  for (size_t i = 3; i < rgba.size(); i += 8) rgba[i] = 255;
  const image::Bitmap pic = image::Bitmap::FromRgba(256, 192, rgba);
  struct place {
    Rect r;
    Fit fit;
  };
  const place places[] = {{{12, 85.5029f, 32, 32}, Fit::Cover},
                          {{3, 4, 32, 24}, Fit::Fill},
                          {{0.25f, 40.75f, 40, 20}, Fit::Contain},
                          {{50.5f, 10, 44, 44}, Fit::Cover}};
  for (float scale : {1.0f, 2.0f}) {
    for (const place& p : places) {
      for (float radius : {0.0f, 6.0f}) {
        const Corners radii = Corners::All(radius);
        float iw = 256, ih = 192;
        float k = p.fit == Fit::Cover     ? std::max(p.r.w / iw, p.r.h / ih)
                  : p.fit == Fit::Contain ? std::min(p.r.w / iw, p.r.h / ih)
                                          : 0;
        Rect dst = p.r;
        if (k > 0)
          dst = {p.r.x + (p.r.w - iw * k) / 2, p.r.y + (p.r.h - ih * k) / 2, iw * k, ih * k};
        const Rect clip = p.fit == Fit::Contain ? dst : p.r;
        image::Bitmap want = draw(
            100, 140, scale, [&](cairo_t* cr, Canvas& c) { direct(cr, c, pic, dst, clip, radii); });
        for (int pass = 0; pass < 2; ++pass) {
          image::Bitmap got = draw(100, 140, scale, [&](cairo_t*, Canvas& c) {
            c.DrawImage(pic, p.r, p.fit, Sampling::Smooth, 1, radii);
          });
          EXPECT_LE(maxDelta(got, want), 2) << "at " << p.r.x << "," << p.r.y << " scale " << scale
                                            << " radius " << radius << " pass " << pass;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sonavel::framework::paint
