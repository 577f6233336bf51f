// Inside the paint component: caches of blurred images and shadow masks.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>

namespace sonavel::framework::paint {

// Device pixels left around a blurred picture: three deviations.
int BlurMargin(float sigma);

struct BlurKey {
  uint64_t bitmap = 0;
  int w = 0, h = 0;
  int sigma16 = 0;  // deviation in sixteenths of a device pixel
  int fit = 0;
  friend bool operator==(const BlurKey&, const BlurKey&) = default;
};

// The cached ARGB surface of (w + 2·margin) × (h + 2·margin) device pixels
// holding what `render` draws (offset by the margin), blurred with `sigma`.
// Returns a new reference the caller destroys.
cairo_surface_t* BlurredBitmap(const BlurKey& key,
                               const std::function<void(cairo_t*, int margin)>& render,
                               float sigma);

// A picture drawn at a scale: its device size and where it starts within
// its first device pixel.
struct ScaledKey {
  uint64_t bitmap = 0;
  double w = 0, h = 0;    // device pixels
  double fx = 0, fy = 0;  // the offset within the first pixel, in [0, 1)
  friend bool operator==(const ScaledKey&, const ScaledKey&) = default;
};

// The cached ARGB surface of `sw` × `sh` device pixels holding what `render`
// draws into it; null when it cannot be made. Returns a new reference the
// caller destroys.
cairo_surface_t* ScaledBitmap(const ScaledKey& key, int sw, int sh,
                              const std::function<void(cairo_t*)>& render);

}  // namespace sonavel::framework::paint
