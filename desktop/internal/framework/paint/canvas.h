// Painting on a Cairo context in logical pixels.
//
// A `Canvas` wraps a cairo_t it does not own. The element tree paints through
// it, and paint callbacks of elements get one (inside `ui::Painter`) to draw
// their own content: fills with colours and gradients, strokes, arcs,
// polylines, circles, rounded rectangles, grid lines, images fitted into a
// rectangle, tinted SVG drawings, glyph runs and paragraphs, drop and inset
// shadows, and scoped clipping, rotation, scaling, opacity and blur.
//
//   void Meter(paint::Canvas& c, Rect r) {
//     c.DropShadow(r, Corners::All(8), {.y = 4, .blur = 14, .color = Color::Rgba(0, 0, 0, 89)});
//     c.FillRoundRect(r, Corners::All(8), paint::Fill::Linear(180, {{0, top}, {1, bottom}}));
//     c.Clipped(r, Corners::All(8), [&] { c.DrawImage(cover, r, paint::Fit::Cover); });
//     c.Rotated(45, r.Center(), [&] { c.Line({r.x, r.y}, {r.Right(), r.y}, 2, ink); });
//   }
//
// Angles: gradients follow CSS (0 points up, 90 right, 180 down); arcs are in
// degrees clockwise from the positive x axis (3 o'clock).
//
// Thread safety: one Canvas is used by one thread at a time; canvases on
// different surfaces may paint on different threads. The shadow and blur
// caches are shared and locked internally.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/image/bitmap.h"
#include "framework/image/svg.h"
#include "framework/text/text.h"

namespace sonavel::framework::paint {

struct GradientStop {
  float at = 0;  // 0..1 along the gradient
  Color color;
  friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

// A solid colour, a linear gradient or a radial gradient.
struct Fill {
  enum class Kind : uint8_t { None, Solid, Linear, Radial };
  Kind kind = Kind::None;
  Color color;
  float angle = 180;            // linear: CSS degrees
  std::optional<Point> center;  // radial: from the rectangle's top left; default its centre
  float radius = 0;             // radial: 0 means to the farthest corner
  std::vector<GradientStop> stops;

  Fill() = default;
  Fill(Color c) : kind(c.a ? Kind::Solid : Kind::None), color(c) {}  // NOLINT
  static Fill Solid(Color c) { return Fill(c); }
  static Fill Linear(float angle, std::vector<GradientStop> stops);
  static Fill Radial(std::vector<GradientStop> stops, std::optional<Point> center = {},
                     float radius = 0);
  bool Visible() const { return kind != Kind::None; }
  friend bool operator==(const Fill&, const Fill&) = default;
};

// A shadow as CSS box-shadow describes it: blur is twice the standard
// deviation of the Gaussian, spread grows (or, negative, shrinks) the shape.
// The ranges shadows are drawn with; larger asks are held to them.
inline constexpr float kMaxShadowBlur = 64, kMaxShadowSpread = 32;

struct Shadow {
  float x = 0, y = 0;
  float blur = 0;
  float spread = 0;
  Color color;
  bool inset = false;
  friend bool operator==(const Shadow&, const Shadow&) = default;
};

enum class Fit : uint8_t { Cover, Contain, Fill, None };
enum class Sampling : uint8_t { Smooth, Nearest };
enum class LineCap : uint8_t { Butt, Round, Square };

class Canvas {
 public:
  // `scale` is the number of device pixels per logical pixel the context's
  // transform already applies (used to size off-screen buffers).
  explicit Canvas(cairo_t* cr, float scale = 1) : cr_(cr), scale_(scale) {}
  virtual ~Canvas() = default;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  cairo_t* Cairo() const { return cr_; }
  float Scale() const { return scale_; }

  // ---- fills and strokes ----
  void FillRect(const Rect& r, const Fill& f);
  void FillRoundRect(const Rect& r, const Corners& radii, const Fill& f);
  void FillCircle(Point center, float radius, const Fill& f);
  void FillPolygon(std::span<const Point> pts, const Fill& f);
  // A stroke of `width` drawn inside the rounded rectangle's edge.
  void StrokeRoundRect(const Rect& r, const Corners& radii, float width, Color c);
  void StrokeCircle(Point center, float radius, float width, Color c);
  void Line(Point a, Point b, float width, Color c, LineCap cap = LineCap::Butt);
  void Polyline(std::span<const Point> pts, float width, Color c, bool closed = false,
                LineCap cap = LineCap::Round);
  void Arc(Point center, float radius, float startDeg, float endDeg, float width, Color c,
           LineCap cap = LineCap::Butt);
  // Vertical lines every stepX and horizontal lines every stepY inside r
  // (a step of 0 or less draws none of that direction), edges included.
  void GridLines(const Rect& r, float stepX, float stepY, float width, Color c);

  // ---- per-side borders ----
  // Borders inside the rounded rectangle, one width and colour per side.
  void Borders(const Rect& r, const Corners& radii, const Insets& widths,
               std::span<const Color, 4> colors /* top, right, bottom, left */);

  // ---- images ----
  void DrawImage(const image::Bitmap& b, const Rect& r, Fit fit = Fit::Fill,
                 Sampling s = Sampling::Smooth, float alpha = 1, const Corners& radii = {});
  // A blurred copy of the bitmap fitted into r; blurred pixels are cached per
  // bitmap, device size and radius (radius is the Gaussian's deviation).
  void DrawBlurredImage(const image::Bitmap& b, const Rect& r, Fit fit, float radius,
                        float alpha = 1, const Corners& radii = {});
  void DrawSvg(const image::VectorImage& v, const Rect& r, std::optional<Color> tint);

  // ---- text ----
  void DrawParagraph(const text::Paragraph& p, Point topLeft, Color c, float boxWidth = -1);
  // Glyphs [first, first + count) of a line with their pen positions taken
  // relative to `origin` (x of the line's start, y of the baseline).
  void DrawGlyphs(const text::ShapedLine& line, Point origin, Color c, size_t first = 0,
                  size_t count = SIZE_MAX);
  // Every glyph in its own colour (alpha included); colours.size() must
  // equal the glyph count, glyphs with a transparent colour are skipped.
  void DrawGlyphs(const text::ShapedLine& line, Point origin, std::span<const Color> colors);

  // ---- shadows ----
  void DropShadow(const Rect& r, const Corners& radii, const Shadow& s);
  void InsetShadow(const Rect& r, const Corners& radii, const Shadow& s);

  // ---- scoped state: the drawing function runs with the state applied ----
  void Clipped(const Rect& r, const Corners& radii, const std::function<void()>& draw);
  void Rotated(float degrees, Point about, const std::function<void()>& draw);
  void WithOpacity(float alpha, const std::function<void()>& draw);
  // Paints what `draw` paints blurred (Gaussian deviation `radius`); only
  // what falls inside `bounds` (in current coordinates) is kept.
  void Blurred(float radius, const Rect& bounds, const std::function<void()>& draw);

  // The rounded-rectangle path (for callers using cairo directly).
  void RoundRectPath(const Rect& r, const Corners& radii);

 private:
  void SetFill(const Fill& f, const Rect& box);
  cairo_t* cr_;
  float scale_;
};

// How many blurred pictures the canvases of this process have computed:
// one for every blurred subtree drawn, and one for every blurred image not
// found in the cache. A caller that means to blur a picture once can check
// that drawing it again adds nothing.
uint64_t BlursComputed();

}  // namespace sonavel::framework::paint
