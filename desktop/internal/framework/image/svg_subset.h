// The small SVG the program's own icons are written in, read and drawn with
// cairo alone, so that drawing them never loads librsvg (its code, libxml2
// and its set-up are a large share of the idle program's memory).
//
//   if (auto doc = svgsubset::Parse(text)) svgsubset::Draw(*doc, cr, {0, 0, 24, 24});
//   else ...  // outside the subset: librsvg reads it
//
// The subset: one root <svg> in the SVG namespace with a viewBox and no
// width or height; <g>, <path d>, <circle>, <ellipse>, <rect> (rx, ry)
// inside it; presentation attributes fill, stroke (none, currentColor,
// #rgb, #rrggbb), stroke-width (a number), stroke-linecap and
// stroke-linejoin, inherited as CSS does; plain numbers only. Parse refuses
// anything else (another element or attribute, style, transforms, units,
// entities, comments, text, a path with a syntax error) rather than draw it
// differently from librsvg: a refused document goes to librsvg, which draws
// (or rejects) it as before.
//
// Drawing follows librsvg's: the viewBox fitted into the box, aspect kept
// and centred, nothing clipped; each shape filled (non-zero) then stroked
// (miter limit 4); currentColor is opaque black, the initial colour.
//
// Thread safety: Parse is a pure function; a Document is immutable and may
// be drawn from any thread at once (each draw touches only its cairo_t).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <cairo.h>

#include "framework/geom/geom.h"

namespace sonavel::framework::image::svgsubset {

struct Paint {
  bool none = false;
  double r = 0, g = 0, b = 0;  // 0..1; currentColor is black
};

struct Shape {
  std::vector<cairo_path_data_t> path;  // absolute moves, lines, cubics, closes
  Paint fill, stroke;
  double strokeWidth = 1;
  cairo_line_cap_t cap = CAIRO_LINE_CAP_BUTT;
  cairo_line_join_t join = CAIRO_LINE_JOIN_MITER;
};

struct Document {
  double vbX = 0, vbY = 0, vbW = 0, vbH = 0;  // the viewBox
  std::vector<Shape> shapes;                  // in painting order
};

// The document, or none when the text is not inside the subset.
std::optional<Document> Parse(std::string_view svg);

// The path data of a `d` attribute as cairo path elements (arcs and
// quadratic curves as cubics), or none on any syntax error.
std::optional<std::vector<cairo_path_data_t>> ParsePathData(std::string_view d);

// Draws `doc` fitted into `into` on the cairo context's current transform.
// The context's state is restored afterwards.
void Draw(const Document& doc, cairo_t* cr, const Rect& into);

}  // namespace sonavel::framework::image::svgsubset
