// Text through the SVG subset reader: never a crash, and a document it
// accepts draws (into a small surface) without leaving the context in error.
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/image/svg_subset.h"

namespace svgsubset = sonavel::framework::image::svgsubset;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)svgsubset::ParsePathData(text);
  auto doc = svgsubset::Parse(text);
  if (!doc) return 0;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 24, 24);
  cairo_t* cr = cairo_create(s);
  svgsubset::Draw(*doc, cr, {0, 0, 24, 24});
  const bool failed = cairo_status(cr) != CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  if (failed) std::abort();
  return 0;
}
