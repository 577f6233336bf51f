#include "framework/image/svg.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <librsvg/rsvg.h>

#include "base/shared_object.h"
#include "framework/image/svg_subset.h"

namespace sonavel::framework::image {

namespace {
std::atomic<uint64_t> nextSvgId{1};

std::string& LibraryName() {
  static std::string name = "librsvg-2.so.2";  // the ABI these headers describe
  return name;
}

// The functions of librsvg this file calls. The library is opened by the
// first document parsed, not with the program: with the libraries it brings
// (gdk-pixbuf, libxml2) and its tens of thousands of relocations it is a
// large share of the dynamic loading of every start, and the start that
// only hands a link to the running program draws nothing. Once opened it
// stays for the life of the process.
struct Rsvg {
  decltype(&rsvg_handle_new_from_data) newFromData = nullptr;
  decltype(&rsvg_handle_set_dpi) setDpi = nullptr;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) sizeInPixels = nullptr;
  decltype(&rsvg_handle_get_intrinsic_dimensions) dimensions = nullptr;
  decltype(&rsvg_handle_render_document) renderDocument = nullptr;
  std::string error;  // why the library cannot be used; empty once it can
};

// Binds `fn` to `name` of `lib`; false (with the reason in `why`) when absent.
template <typename F>
bool Bind(void* lib, const char* name, F& fn, std::string& why) {
  return base::BindSharedObjectSymbol(lib, "librsvg", name, fn, why);
}

const Rsvg& Lib() {
  static const Rsvg lib = [] {
    Rsvg l;
    void* so = ::dlopen(LibraryName().c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!so) {
      const char* e = ::dlerror();
      l.error = e ? e : "librsvg could not be loaded";
      return l;
    }
    std::string& why = l.error;
    (void)(Bind(so, "rsvg_handle_new_from_data", l.newFromData, why) &&
           Bind(so, "rsvg_handle_set_dpi", l.setDpi, why) &&
           Bind(so, "rsvg_handle_get_intrinsic_size_in_pixels", l.sizeInPixels, why) &&
           Bind(so, "rsvg_handle_get_intrinsic_dimensions", l.dimensions, why) &&
           Bind(so, "rsvg_handle_render_document", l.renderDocument, why));
    return l;
  }();
  return lib;
}

// Narrows the clip to `box` grown by its larger side on every edge, rounded
// out to whole device pixels.
void ClipAround(cairo_t* cr, const Rect& box) {
  double m = std::max(box.w, box.h);
  double xs[4] = {box.x - m, box.x + box.w + m, box.x - m, box.x + box.w + m};
  double ys[4] = {box.y - m, box.y - m, box.y + box.h + m, box.y + box.h + m};
  double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
  for (int i = 0; i < 4; i++) {
    cairo_user_to_device(cr, &xs[i], &ys[i]);
    x0 = std::min(x0, xs[i]);
    y0 = std::min(y0, ys[i]);
    x1 = std::max(x1, xs[i]);
    y1 = std::max(y1, ys[i]);
  }
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
    return;
  }
  cairo_matrix_t user;
  cairo_get_matrix(cr, &user);
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, std::floor(x0), std::floor(y0), std::ceil(x1) - std::floor(x0),
                  std::ceil(y1) - std::floor(y0));
  cairo_clip(cr);
  cairo_set_matrix(cr, &user);
}

}  // namespace

void SetSvgLibraryName(std::string name) { LibraryName() = std::move(name); }

// Exactly one of `subset` and `handle` is set, for the life of the image.
struct VectorImage::Impl {
  std::optional<svgsubset::Document> subset;  // immutable; drawn without a lock
  RsvgHandle* handle = nullptr;
  Size size;
  uint64_t id = 0;
  std::mutex mu;  // librsvg handles are not safe for concurrent rendering

  ~Impl() {
    if (handle) g_object_unref(handle);
  }
};

base::Result<VectorImage> VectorImage::Parse(std::string_view svg, SvgReader reader) {
  if (reader != SvgReader::kLibrsvg) {
    if (auto doc = svgsubset::Parse(svg)) {
      auto impl = std::make_shared<Impl>();
      impl->size = {float(doc->vbW), float(doc->vbH)};
      impl->subset = std::move(doc);
      impl->id = nextSvgId.fetch_add(1);
      VectorImage v;
      v.impl_ = std::move(impl);
      return v;
    }
    if (reader == SvgReader::kSubset) return base::Errorf("{}: outside the subset", ErrBadSvg);
  }
  const Rsvg& rsvg = Lib();
  if (!rsvg.error.empty()) return base::Errorf("{}: {}", ErrBadSvg, rsvg.error);
  GError* err = nullptr;
  // No base file: relative references cannot reach the file system.
  RsvgHandle* h = rsvg.newFromData(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (!h) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return base::Errorf("{}: {}", ErrBadSvg, why);
  }
  rsvg.setDpi(h, 96);
  auto impl = std::make_shared<Impl>();
  impl->handle = h;
  impl->id = nextSvgId.fetch_add(1);
  double w = 0, hgt = 0;
  if (rsvg.sizeInPixels(h, &w, &hgt)) {
    impl->size = {float(w), float(hgt)};
  } else {
    gboolean hasW, hasH, hasViewBox;
    RsvgLength lw, lh;
    RsvgRectangle vb;
    rsvg.dimensions(h, &hasW, &lw, &hasH, &lh, &hasViewBox, &vb);
    if (hasViewBox) impl->size = {float(vb.width), float(vb.height)};
  }
  VectorImage v;
  v.impl_ = std::move(impl);
  return v;
}

Size VectorImage::IntrinsicSize() const { return impl_ ? impl_->size : Size{}; }
uint64_t VectorImage::Id() const { return impl_ ? impl_->id : 0; }

void VectorImage::Draw(cairo_t* cr, const Rect& into, std::optional<Color> tint) const {
  if (!impl_ || into.Empty()) return;
  // The subset's documents are immutable and never reach librsvg.
  std::unique_lock<std::mutex> lock;
  if (!impl_->subset) lock = std::unique_lock(impl_->mu);
  auto render = [&] {
    if (impl_->subset) {
      svgsubset::Draw(*impl_->subset, cr, into);
      return;
    }
    RsvgRectangle vp{into.x, into.y, into.w, into.h};
    base::Ignore(Lib().renderDocument(impl_->handle, cr, &vp, nullptr));
  };
  if (!tint) {
    render();
    return;
  }
  cairo_save(cr);
  // The group is as large as the clip, which in an unclipped tree is the
  // whole window: one full-window surface cleared and composited for every
  // tinted icon. Bound it to the icon's box grown by its own size on each
  // side (librsvg draws past the viewport; no sane icon reaches that far),
  // on whole device pixels so that the clip's edge never blends.
  ClipAround(cr, into);
  cairo_push_group(cr);
  render();
  cairo_pattern_t* drawn = cairo_pop_group(cr);
  cairo_set_source_rgba(cr, tint->r / 255.0, tint->g / 255.0, tint->b / 255.0, tint->a / 255.0);
  cairo_mask(cr, drawn);
  cairo_pattern_destroy(drawn);
  cairo_restore(cr);
}

base::Result<Bitmap> VectorImage::Rasterize(float scale, std::optional<Color> tint) const {
  Size s = IntrinsicSize();
  if (s.w <= 0 || s.h <= 0 || scale <= 0) return base::Errorf("{}: no size", ErrBadSvg);
  return RasterizeTo(std::max(1, int(std::ceil(s.w * scale))),
                     std::max(1, int(std::ceil(s.h * scale))), tint);
}

base::Result<Bitmap> VectorImage::RasterizeTo(int width, int height,
                                              std::optional<Color> tint) const {
  if (!impl_ || width <= 0 || height <= 0) return base::Errorf("{}: no size", ErrBadSvg);
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surf);
    return base::Errorf("{}: surface {}x{}", ErrBadSvg, width, height);
  }
  cairo_t* cr = cairo_create(surf);
  Draw(cr, {0, 0, float(width), float(height)}, tint);
  cairo_destroy(cr);
  cairo_surface_flush(surf);
  Bitmap b = BitmapFromSurface(surf);
  cairo_surface_destroy(surf);
  return b;
}

Bitmap BitmapFromSurface(cairo_surface_t* s) {
  if (!s || cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE) return {};
  cairo_format_t f = cairo_image_surface_get_format(s);
  if (f != CAIRO_FORMAT_ARGB32 && f != CAIRO_FORMAT_RGB24) return {};
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  if (!data || w <= 0 || h <= 0) return {};
  std::vector<uint32_t> words(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    uint32_t* dst = words.data() + size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x) dst[x] = f == CAIRO_FORMAT_RGB24 ? (row[x] | 0xff000000u) : row[x];
  }
  return Bitmap::FromPremultiplied(w, h, std::move(words));
}

}  // namespace sonavel::framework::image
