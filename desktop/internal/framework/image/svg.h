// SVG documents parsed once into vector images, drawn at any size.
//
//   SONAVEL_ASSIGN_OR_RETURN(image::VectorImage icon, image::VectorImage::Parse(svgText));
//   icon.Draw(cr, {0, 0, 24, 24}, Color::Rgb(255, 255, 255));   // tinted
//   SONAVEL_ASSIGN_OR_RETURN(image::Bitmap px, icon.Rasterize(2.0f)); // intrinsic size × 2
//
// Tinting paints every drawn pixel in the tint colour, keeping the drawing's
// coverage and alpha: icons drawn with "currentColor" take the colour of the
// element that holds them. Masks (luminance masks included), gradients and
// clip paths are librsvg's and are honoured when drawing and rasterising.
//
// Readers: a document inside the small subset the program's own icons use
// (svg_subset.h) is read and drawn with cairo alone and never loads librsvg;
// any other document goes to librsvg, opened on the first such document.
//
// Thread safety: a VectorImage is immutable once parsed and may be shared and
// drawn from any thread (drawing one image librsvg read is serialised
// internally; the subset's images draw concurrently).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <cairo.h>

#include "base/error.h"
#include "framework/geom/geom.h"
#include "framework/image/bitmap.h"

namespace sonavel::framework::image {

// The text is not an SVG document librsvg can load.
inline const base::ErrorId ErrBadSvg{"image: bad svg"};

// Which reader Parse may use. The program uses kAny; tests compare the two.
enum class SvgReader {
  kAny,      // the built-in subset reader when the document is inside it, else librsvg
  kLibrsvg,  // librsvg only
  kSubset,   // the subset reader only: ErrBadSvg for a document outside it
};

// The shared object librsvg is opened from ("librsvg-2.so.2"). Tests point
// it at a name that does not exist before the first document librsvg would
// read; the program never changes it. Not safe to call concurrently with
// Parse.
void SetSvgLibraryName(std::string name);

class VectorImage {
 public:
  // The empty image: draws nothing, size 0 × 0.
  VectorImage() = default;

  // Parses SVG text. External references (files, URLs) are not loaded.
  // Errors: ErrBadSvg with librsvg's reason (or why librsvg cannot be
  // loaded), or "outside the subset" for kSubset.
  static base::Result<VectorImage> Parse(std::string_view svg, SvgReader reader = SvgReader::kAny);

  bool Empty() const { return !impl_; }
  // Width and height in CSS pixels (96 dpi): the document's width and height,
  // else its viewBox size, else 0 × 0.
  Size IntrinsicSize() const;
  uint64_t Id() const;

  // Draws the document fitted into `into` (aspect ratio kept, centred), on the
  // cairo context's current transform; with a tint, in that colour.
  void Draw(cairo_t* cr, const Rect& into, std::optional<Color> tint = std::nullopt) const;

  // Renders off-screen at intrinsic size × scale (rounded up, at least 1 × 1).
  // Errors: ErrBadSvg when the document has no size or rendering fails.
  base::Result<Bitmap> Rasterize(float scale, std::optional<Color> tint = std::nullopt) const;
  // Renders off-screen into width × height pixels (fitted as Draw does).
  base::Result<Bitmap> RasterizeTo(int width, int height,
                                   std::optional<Color> tint = std::nullopt) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Copies the pixels of a cairo ARGB32 (or RGB24, taken as opaque) image
// surface into a bitmap. The surface must be flushed.
Bitmap BitmapFromSurface(cairo_surface_t* surface);

}  // namespace sonavel::framework::image
