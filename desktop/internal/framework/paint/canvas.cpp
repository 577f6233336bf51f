/*
 * Draws shapes, borders, pictures and text through cairo on the context that Canvas keeps in cr_.
 * The shape methods build a path, set a colour or gradient as the source, then fill or stroke.
 * RoundRectPath is the common outline of fills, borders and clips; it adds to the current path, so
 * callers clear the path first. Smooth downscales and blurs go through copies from the surface
 * cache where possible. Clipped, Rotated and WithOpacity run a callback under a changed clip,
 * transform or opacity.
 */
#include "framework/paint/canvas.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "framework/paint/surface_cache.h"

namespace sonavel::framework::paint {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void AddStops(cairo_pattern_t* p, const std::vector<GradientStop>& stops) {
  float last = 0;
  for (const GradientStop& s : stops) {
    last = std::max(last, std::clamp(s.at, 0.f, 1.f));
    cairo_pattern_add_color_stop_rgba(p, last, s.color.r / 255.0, s.color.g / 255.0,
                                      s.color.b / 255.0, s.color.a / 255.0);
  }
}

cairo_line_cap_t CairoCap(LineCap c) {
  switch (c) {
    case LineCap::Round:
      return CAIRO_LINE_CAP_ROUND;
    case LineCap::Square:
      return CAIRO_LINE_CAP_SQUARE;
    case LineCap::Butt:
      break;
  }
  return CAIRO_LINE_CAP_BUTT;
}

bool Finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// cairo traces an arc whose centre, radius or angles are not finite without
// end: a size from outside (a skin's 1e39 is infinity as a float) must not
// freeze the window that paints it. Such an arc is left out.
void ArcPath(cairo_t* cr, double x, double y, double radius, double from, double to) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(radius) || !std::isfinite(from) ||
      !std::isfinite(to)) {
    return;
  }
  cairo_arc(cr, x, y, radius, from, to);
}

// Radii scaled down together so that adjacent corners never overlap.
Corners Fitted(const Rect& r, const Corners& c) {
  if (!Finite(r)) return {};
  // f is the smallest ratio over the four sides. A box of 100 by 40 with radii of 30 needs 60 on
  // the short sides, so f is 40/60 and every radius becomes 20.
  float f = 1;
  auto lim = [&f](float side, float a, float b) {
    if (a + b > side && a + b > 0) f = std::min(f, side / (a + b));
  };
  lim(r.w, c.topLeft, c.topRight);
  lim(r.w, c.bottomLeft, c.bottomRight);
  lim(r.h, c.topLeft, c.bottomLeft);
  lim(r.h, c.topRight, c.bottomRight);
  // An infinite radius has already forced f to 0, and infinity times 0 is not a number, so such a
  // radius is set to 0 here; a negative one becomes 0 too.
  auto k = [f](float v) { return std::isfinite(v) ? std::max(0.f, v * f) : 0.f; };
  return {k(c.topLeft), k(c.topRight), k(c.bottomRight), k(c.bottomLeft)};
}

// The bitmap's pixels as a cairo source; the surface borrows the pixels.
cairo_surface_t* BitmapSurface(const image::Bitmap& b) {
  // The caller destroys the returned surface, and the bitmap has to live until then.
  auto words = b.Words();
  return cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(words.data())), CAIRO_FORMAT_ARGB32,
      b.Width(), b.Height(), b.Width() * 4);
}

// Where a w × h picture lands in r for a fit: the destination rectangle.
Rect FitRect(float w, float h, const Rect& r, Fit fit) {
  if (fit == Fit::Fill || w <= 0 || h <= 0) return r;
  // A 200 by 100 picture in a 100 by 100 box at the origin: Contain scales by 0.5 to 100 by 50 at
  // y 25; Cover scales by 1 and lets it start at x -50.
  float s = 1;
  if (fit == Fit::Contain) s = std::min(r.w / w, r.h / h);
  if (fit == Fit::Cover) s = std::max(r.w / w, r.h / h);
  float dw = w * s, dh = h * s;
  return {r.x + (r.w - dw) / 2, r.y + (r.h - dh) / 2, dw, dh};
}

// DrawImage's smooth downscale from a cached copy at the device size; false
// when the drawing is not a plain scale and translation.
bool drawScaledCopy(Canvas& cv, const image::Bitmap& b, const Rect& dst, const Rect& clip,
                    float alpha, const Corners& radii) {
  cairo_t* out = cv.Cairo();
  // Smooth downscaling filters every pixel over many source pixels, each
  // frame again. Under a plain scale and translation the picture is made
  // once at its device size and place within a pixel, and then copied: the
  // copy samples the same source points with the same filter (the pixels
  // differ by rounding only, at most two levels). The clip (inside the
  // picture for every fit) cuts its edges as before.
  cairo_matrix_t m;
  cairo_get_matrix(out, &m);
  if (m.xy != 0 || m.yx != 0 || !(m.xx > 0) || !(m.yy > 0)) return false;
  const double x = m.xx * dst.x + m.x0, y = m.yy * dst.y + m.y0;
  const double w = m.xx * dst.w, h = m.yy * dst.h;
  const int iw = b.Width(), ih = b.Height();
  // Also refused are sizes below one device pixel, pictures that shrink in neither direction, and
  // copies of more than 512 by 512 pixels in area. DrawImage then scales the picture itself.
  if (!std::isfinite(x) || !std::isfinite(y) || !(w >= 1) || !(h >= 1) || (w >= iw && h >= ih) ||
      w * h > 512.0 * 512.0)
    return false;
  const double x0 = std::floor(x), y0 = std::floor(y);
  // Only the fraction of the position is in the key, so moving the picture by whole pixels asks
  // for the same copy. At scale 2 with no offset, x 10.25 and width 50 give device x 20.5 and
  // width 100: x0 is 20, the fraction 0.5 and sw 101.
  const ScaledKey key{b.Id(), w, h, x - x0, y - y0};
  const int sw = int(std::ceil(x + w) - x0), sh = int(std::ceil(y + h) - y0);
  cairo_surface_t* copy = ScaledBitmap(key, sw, sh, [&](cairo_t* cr) {
    cairo_surface_t* src = BitmapSurface(b);
    cairo_translate(cr, key.fx, key.fy);
    cairo_scale(cr, w / iw, h / ih);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_t* p = cairo_get_source(cr);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(p, CAIRO_FILTER_GOOD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_surface_destroy(src);
  });
  if (copy == nullptr) return false;
  cairo_save(out);
  cairo_new_path(out);
  // The clip is set under the caller's transform, in which clip and radii are measured; cairo
  // keeps it in device space when the transform is then reset to place the copy pixel for pixel.
  cv.RoundRectPath(clip, radii);
  cairo_clip(out);
  cairo_identity_matrix(out);
  cairo_set_source_surface(out, copy, x0, y0);
  cairo_paint_with_alpha(out, std::min(alpha, 1.f));
  cairo_restore(out);
  cairo_surface_destroy(copy);
  return true;
}

}  // namespace

Fill Fill::Linear(float angle, std::vector<GradientStop> stops) {
  Fill f;
  f.kind = Kind::Linear;
  f.angle = angle;
  f.stops = std::move(stops);
  return f;
}

Fill Fill::Radial(std::vector<GradientStop> stops, std::optional<Point> center, float radius) {
  Fill f;
  f.kind = Kind::Radial;
  f.stops = std::move(stops);
  f.center = center;
  f.radius = radius;
  return f;
}

void Canvas::SetFill(const Fill& f, const Rect& box) {
  if (f.kind == Fill::Kind::Solid) {
    SetColor(cr_, f.color);
    return;
  }
  cairo_pattern_t* p = nullptr;
  if (f.kind == Fill::Kind::Linear) {
    // CSS: the gradient line passes through the centre at the angle, long
    // enough that the corners in its direction sit exactly at 0 and 1.
    double a = f.angle * kDeg;
    // y grows downwards, so angle 0 points up and 90 to the right; for a box 200 wide, 90 gives a
    // line about 200 long from the left edge to the right.
    double dx = std::sin(a), dy = -std::cos(a);
    double len = std::fabs(box.w * dx) + std::fabs(box.h * dy);
    Point c = box.Center();
    p = cairo_pattern_create_linear(c.x - dx * len / 2, c.y - dy * len / 2, c.x + dx * len / 2,
                                    c.y + dy * len / 2);
  } else {
    Point c = f.center ? Point{box.x + f.center->x, box.y + f.center->y} : box.Center();
    double r = f.radius;
    // Reaches the corner farthest from the centre: in a box of 60 by 80 with the default centre,
    // fx is 30, fy 40 and r 50.
    if (r <= 0) {
      double fx = std::max(std::fabs(c.x - box.x), std::fabs(box.Right() - c.x));
      double fy = std::max(std::fabs(c.y - box.y), std::fabs(box.Bottom() - c.y));
      r = std::hypot(fx, fy);
    }
    p = cairo_pattern_create_radial(c.x, c.y, 0, c.x, c.y, std::max(r, 0.001));
  }
  AddStops(p, f.stops);
  cairo_set_source(cr_, p);
  cairo_pattern_destroy(p);
}

void Canvas::RoundRectPath(const Rect& r, const Corners& radii) {
  if (!Finite(r)) return;  // a box without a place on any surface draws nothing
  Corners c = Fitted(r, radii);
  // Without a new sub-path cairo would join the first arc to the previous outline with a line, and
  // Borders puts two outlines in one path.
  cairo_new_sub_path(cr_);
  if (c.IsZero()) {
    cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
    return;
  }
  double x = r.x, y = r.y, w = r.w, h = r.h;
  // The arcs run clockwise from the top right and cairo links them with the straight sides. A
  // corner of radius 0 adds just its corner point.
  ArcPath(cr_, x + w - c.topRight, y + c.topRight, c.topRight, -90 * kDeg, 0);
  ArcPath(cr_, x + w - c.bottomRight, y + h - c.bottomRight, c.bottomRight, 0, 90 * kDeg);
  ArcPath(cr_, x + c.bottomLeft, y + h - c.bottomLeft, c.bottomLeft, 90 * kDeg, 180 * kDeg);
  ArcPath(cr_, x + c.topLeft, y + c.topLeft, c.topLeft, 180 * kDeg, 270 * kDeg);
  cairo_close_path(cr_);
}

void Canvas::FillRect(const Rect& r, const Fill& f) { FillRoundRect(r, {}, f); }

void Canvas::FillRoundRect(const Rect& r, const Corners& radii, const Fill& f) {
  if (!f.Visible() || r.Empty()) return;
  cairo_new_path(cr_);
  RoundRectPath(r, radii);
  SetFill(f, r);
  cairo_fill(cr_);
}

void Canvas::FillCircle(Point c, float radius, const Fill& f) {
  if (!f.Visible() || radius <= 0) return;
  cairo_new_path(cr_);
  ArcPath(cr_, c.x, c.y, radius, 0, 2 * std::numbers::pi);
  SetFill(f, {c.x - radius, c.y - radius, 2 * radius, 2 * radius});
  cairo_fill(cr_);
}

void Canvas::FillPolygon(std::span<const Point> pts, const Fill& f) {
  if (!f.Visible() || pts.size() < 3) return;
  cairo_new_path(cr_);
  // Grows to the bounding box of the points, over which SetFill lays out a gradient.
  Rect box{pts[0].x, pts[0].y, 0, 0};
  for (const Point& p : pts) {
    cairo_line_to(cr_, p.x, p.y);
    box = box.Union({p.x, p.y, 0.0001f, 0.0001f});
  }
  cairo_close_path(cr_);
  SetFill(f, box);
  cairo_fill(cr_);
}

// The line lies inside r, since Borders insets the box by width. StrokeCircle by contrast centres
// its line on the radius, so radius 10 and width 4 cover 8 to 12.
void Canvas::StrokeRoundRect(const Rect& r, const Corners& radii, float width, Color c) {
  Color cs[4] = {c, c, c, c};
  Borders(r, radii, Insets::All(width), cs);
}

void Canvas::StrokeCircle(Point c, float radius, float width, Color col) {
  if (col.a == 0 || width <= 0) return;
  cairo_new_path(cr_);
  ArcPath(cr_, c.x, c.y, radius, 0, 2 * std::numbers::pi);
  SetColor(cr_, col);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

void Canvas::Line(Point a, Point b, float width, Color c, LineCap cap) {
  Point pts[2] = {a, b};
  Polyline(pts, width, c, false, cap);
}

void Canvas::Polyline(std::span<const Point> pts, float width, Color c, bool closed, LineCap cap) {
  if (c.a == 0 || width <= 0 || pts.size() < 2) return;
  cairo_new_path(cr_);
  for (const Point& p : pts) cairo_line_to(cr_, p.x, p.y);
  if (closed) cairo_close_path(cr_);
  SetColor(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CairoCap(cap));
  cairo_set_line_join(cr_, cap == LineCap::Round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
  cairo_stroke(cr_);
}

void Canvas::Arc(Point c, float radius, float startDeg, float endDeg, float width, Color col,
                 LineCap cap) {
  if (col.a == 0 || width <= 0 || radius <= 0) return;
  cairo_new_path(cr_);
  // Angles start at three o'clock and run clockwise. cairo adds full turns until the end is past
  // the start, so 270 to 90 draws the right half through 0.
  ArcPath(cr_, c.x, c.y, radius, startDeg * kDeg, endDeg * kDeg);
  SetColor(cr_, col);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CairoCap(cap));
  cairo_stroke(cr_);
}

void Canvas::GridLines(const Rect& r, float stepX, float stepY, float width, Color c) {
  if (c.a == 0 || width <= 0) return;
  cairo_new_path(cr_);
  // Absorbs the rounding of repeated additions: ten steps of 0.1 add up to slightly more than 1 in
  // floats, and the last line would be lost.
  constexpr float kEps = 0.001f;
  if (stepX > 0) {
    for (float x = r.x; x <= r.Right() + kEps; x += stepX) {
      cairo_move_to(cr_, x, r.y);
      cairo_line_to(cr_, x, r.Bottom());
    }
  }
  if (stepY > 0) {
    for (float y = r.y; y <= r.Bottom() + kEps; y += stepY) {
      cairo_move_to(cr_, r.x, y);
      cairo_line_to(cr_, r.Right(), y);
    }
  }
  // One stroke for all lines, so a translucent colour is not laid twice where they cross.
  SetColor(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

void Canvas::Borders(const Rect& r, const Corners& radii, const Insets& w,
                     std::span<const Color, 4> colors) {
  if (r.Empty()) return;
  Corners outer = Fitted(r, radii);
  Rect in = r.Inset(w);
  // An inner corner loses the wider of its two adjoining sides: an outer radius of 10 with top 2
  // and left 4 leaves 6.
  Corners inner{std::max(0.f, outer.topLeft - std::max(w.top, w.left)),
                std::max(0.f, outer.topRight - std::max(w.top, w.right)),
                std::max(0.f, outer.bottomRight - std::max(w.bottom, w.right)),
                std::max(0.f, outer.bottomLeft - std::max(w.bottom, w.left))};
  // Even-odd filling leaves out what both outlines enclose, so the band between them is painted.
  // If the widths use up the box, there is no inner outline and the whole box is filled. The rule
  // stays set on the context, hence the save and restore around both uses.
  auto ring = [&] {
    cairo_new_path(cr_);
    RoundRectPath(r, outer);
    if (!in.Empty()) RoundRectPath(in, inner);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  };
  float widths[4] = {w.top, w.right, w.bottom, w.left};
  bool same = true;
  for (int i = 1; i < 4; ++i) same = same && colors[size_t(i)] == colors[0];
  if (same) {
    if (colors[0].a == 0 || (w.top <= 0 && w.right <= 0 && w.bottom <= 0 && w.left <= 0)) return;
    cairo_save(cr_);
    ring();
    SetColor(cr_, colors[0]);
    cairo_fill(cr_);
    cairo_restore(cr_);
    return;
  }
  // Each side owns the trapezoid from its outer edge to the inner box's edge.
  Point o[4] = {{r.x, r.y}, {r.Right(), r.y}, {r.Right(), r.Bottom()}, {r.x, r.Bottom()}};
  Point i[4] = {{in.x, in.y}, {in.Right(), in.y}, {in.Right(), in.Bottom()}, {in.x, in.Bottom()}};
  for (int s = 0; s < 4; ++s) {
    if (widths[s] <= 0 || colors[size_t(s)].a == 0) continue;
    // Corners and sides both run clockwise from the top left, so side s lies between corners s and
    // s + 1, and the left side, 3, ends at corner 0.
    int a = s, b = (s + 1) % 4;
    // cairo_clip can only narrow the clip, so each side needs its own save and restore; otherwise
    // the second trapezoid would be cut by the first.
    cairo_save(cr_);
    cairo_new_path(cr_);
    cairo_move_to(cr_, o[a].x, o[a].y);
    cairo_line_to(cr_, o[b].x, o[b].y);
    cairo_line_to(cr_, i[b].x, i[b].y);
    cairo_line_to(cr_, i[a].x, i[a].y);
    cairo_close_path(cr_);
    cairo_clip(cr_);
    ring();
    SetColor(cr_, colors[size_t(s)]);
    cairo_fill(cr_);
    cairo_restore(cr_);
  }
}

void Canvas::DrawImage(const image::Bitmap& b, const Rect& r, Fit fit, Sampling s, float alpha,
                       const Corners& radii) {
  if (b.Empty() || r.Empty() || alpha <= 0) return;
  float iw = float(b.Width()), ih = float(b.Height());
  Rect dst = FitRect(iw, ih, r, fit);
  if (s == Sampling::Smooth &&
      drawScaledCopy(*this, b, dst, fit == Fit::Contain ? dst : r, alpha, radii))
    return;
  cairo_surface_t* src = BitmapSurface(b);
  cairo_save(cr_);
  cairo_new_path(cr_);
  RoundRectPath(fit == Fit::Contain ? dst : r, radii);
  cairo_clip(cr_);
  cairo_translate(cr_, dst.x, dst.y);
  cairo_scale(cr_, dst.w / iw, dst.h / ih);
  cairo_set_source_surface(cr_, src, 0, 0);
  cairo_pattern_t* p = cairo_get_source(cr_);
  // Padding keeps the filter from mixing transparent pixels into the edges, but it also repeats
  // the edge beyond the picture; the second clip, to the picture's own size, cuts that off.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(p, s == Sampling::Nearest ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, 0, 0, iw, ih);
  cairo_clip(cr_);
  cairo_paint_with_alpha(cr_, std::min(alpha, 1.f));
  cairo_restore(cr_);
  cairo_surface_destroy(src);
}

void Canvas::DrawBlurredImage(const image::Bitmap& b, const Rect& r, Fit fit, float radius,
                              float alpha, const Corners& radii) {
  if (b.Empty() || r.Empty() || alpha <= 0) return;
  if (!(radius > 0)) return DrawImage(b, r, fit, Sampling::Smooth, alpha, radii);
  int dw = std::max(1, int(std::lround(r.w * scale_)));
  int dh = std::max(1, int(std::lround(r.h * scale_)));
  // Any radius may be asked. Beyond the image's own size a blur is a nearly
  // even field, and large blurs are made at a fraction of the resolution
  // (the blur removes that detail anyway), so work and memory stay bounded.
  float sigma = std::min(radius * scale_, float(std::max(dw, dh)));
  // Brings sigma to at most 16. A box of 800 by 600 device pixels with sigma 40 gives f 3, a copy
  // of 267 by 200 and sigma 13.3; drawing stretches the copy back to r.
  int f = sigma > 16 ? int(std::ceil(sigma / 16)) : 1;
  dw = std::max(1, (dw + f - 1) / f);
  dh = std::max(1, (dh + f - 1) / f);
  sigma /= float(f);
  BlurKey key{b.Id(), dw, dh, int(std::lround(sigma * 16)), int(fit)};
  cairo_surface_t* blurred = BlurredBitmap(
      key,
      [&](cairo_t* cr, int margin) {
        // Edge pixels are repeated into the margin so the blur keeps the edges opaque.
        Canvas c(cr, 1);
        Rect into{float(margin), float(margin), float(dw), float(dh)};
        Rect dst = FitRect(float(b.Width()), float(b.Height()), into, fit);
        cairo_surface_t* src = BitmapSurface(b);
        cairo_translate(cr, dst.x, dst.y);
        cairo_scale(cr, dst.w / b.Width(), dst.h / b.Height());
        cairo_set_source_surface(cr, src, 0, 0);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_surface_destroy(src);
      },
      sigma);
  // Must use the reduced sigma handed to BlurredBitmap above: the margin shifts the copy so that
  // the picture, not its padding, starts at the corner of r.
  int margin = BlurMargin(sigma);
  cairo_save(cr_);
  cairo_new_path(cr_);
  RoundRectPath(r, radii);
  cairo_clip(cr_);
  cairo_translate(cr_, r.x, r.y);
  cairo_scale(cr_, r.w / dw, r.h / dh);
  cairo_set_source_surface(cr_, blurred, -margin, -margin);
  cairo_paint_with_alpha(cr_, std::min(alpha, 1.f));
  cairo_restore(cr_);
  cairo_surface_destroy(blurred);
}

void Canvas::DrawSvg(const image::VectorImage& v, const Rect& r, std::optional<Color> tint) {
  v.Draw(cr_, r, tint);
}

void Canvas::DrawParagraph(const text::Paragraph& p, Point topLeft, Color c, float boxWidth) {
  p.Draw(cr_, topLeft, c, boxWidth);
}

namespace {

void ShowRun(cairo_t* cr, const text::FontRef& font, const std::vector<cairo_glyph_t>& glyphs) {
  if (glyphs.empty() || !font.Scaled()) return;
  cairo_scaled_font_t* sf = font.Scaled();
  // Face, matrix and options rather than the scaled font itself: cairo then
  // makes the font for the current transform (HiDPI, rotation).
  cairo_set_font_face(cr, cairo_scaled_font_get_font_face(sf));
  cairo_matrix_t m;
  cairo_scaled_font_get_font_matrix(sf, &m);
  cairo_set_font_matrix(cr, &m);
  cairo_font_options_t* o = cairo_font_options_create();
  cairo_scaled_font_get_font_options(sf, o);
  cairo_set_font_options(cr, o);
  cairo_font_options_destroy(o);
  cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
}

}  // namespace

void Canvas::DrawGlyphs(const text::ShapedLine& line, Point origin, Color c, size_t first,
                        size_t count) {
  if (c.a == 0 || first >= line.glyphs.size()) return;
  // Compares with what is left instead of adding first, so a huge count cannot overflow. With 10
  // glyphs and first 4, count 3 ends at 7 and count 6 or more at 10.
  size_t end = count >= line.glyphs.size() - first ? line.glyphs.size() : first + count;
  cairo_save(cr_);
  SetColor(cr_, c);
  std::vector<cairo_glyph_t> run;
  int font = -1;
  for (size_t i = first; i < end; ++i) {
    const text::Glyph& g = line.glyphs[i];
    if (!g.Drawable()) continue;
    // ShowRun takes one font, so a change of font sends out the run gathered so far. A run with
    // glyphs in it implies that font has left its initial -1.
    if (g.font != font && !run.empty()) {
      ShowRun(cr_, line.fonts[size_t(font)], run);
      run.clear();
    }
    font = g.font;
    run.push_back({g.id, double(origin.x + g.x), double(origin.y + g.y)});
  }
  if (!run.empty()) ShowRun(cr_, line.fonts[size_t(font)], run);
  cairo_restore(cr_);
}

void Canvas::DrawGlyphs(const text::ShapedLine& line, Point origin, std::span<const Color> colors) {
  if (colors.size() != line.glyphs.size()) return;
  size_t i = 0;
  while (i < colors.size()) {
    // Widens the range while colour and font stay the same. Colours A A B in one font give two
    // calls, for glyphs 0 to 1 and for glyph 2.
    size_t j = i + 1;
    while (j < colors.size() && colors[j] == colors[i] &&
           line.glyphs[j].font == line.glyphs[i].font)
      ++j;
    DrawGlyphs(line, origin, colors[i], i, j - i);
    i = j;
  }
}

void Canvas::Clipped(const Rect& r, const Corners& radii, const std::function<void()>& draw) {
  cairo_save(cr_);
  cairo_new_path(cr_);
  RoundRectPath(r, radii);
  // Intersects with the clip already in force, so nested calls only narrow it. A rectangle that is
  // not finite adds no path, and the clip then lets nothing through.
  cairo_clip(cr_);
  draw();
  cairo_restore(cr_);
}

void Canvas::Rotated(float degrees, Point about, const std::function<void()>& draw) {
  cairo_save(cr_);
  cairo_translate(cr_, about.x, about.y);
  cairo_rotate(cr_, degrees * kDeg);
  // Together the two moves keep the point about in place: turning by 90 around (10, 10) takes (20,
  // 10) to (10, 20), clockwise on screen.
  cairo_translate(cr_, -about.x, -about.y);
  draw();
  cairo_restore(cr_);
}

void Canvas::WithOpacity(float alpha, const std::function<void()>& draw) {
  if (alpha <= 0) return;
  if (alpha >= 1) return draw();
  // The group is painted as one picture, so shapes that overlap inside draw do not show through
  // each other.
  cairo_push_group(cr_);
  draw();
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, alpha);
}

}  // namespace sonavel::framework::paint
