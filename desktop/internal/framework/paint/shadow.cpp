// Shadows and blurs: masks are drawn at device resolution, blurred with three
// box passes and kept in small caches, since lists draw the same shadow for
// every row and a blurred cover for many frames.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "framework/paint/blur.h"
#include "framework/paint/canvas.h"
#include "framework/paint/surface_cache.h"

namespace sonavel::framework::paint {

namespace {

// A tiny LRU of cairo surfaces; entries are referenced, never modified.
template <class Key>
class SurfaceLru {
 public:
  explicit SurfaceLru(size_t max) : max_(max) {}
  // A hit moves the entry to the front without invalidating iterators. The caller's reference is
  // taken while the lock is held, so a Put on another thread can evict the entry without freeing a
  // surface in use.
  cairo_surface_t* Get(const Key& k) {
    std::scoped_lock lock(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == k) {
        items_.splice(items_.begin(), items_, it);
        return cairo_surface_reference(it->second);
      }
    }
    return nullptr;
  }
  // Takes a reference of its own, so the caller still has to destroy its own. Keys are not checked
  // for duplicates: two threads that miss together each add an entry, and Get returns whichever is
  // nearer the front.
  void Put(const Key& k, cairo_surface_t* s) {
    std::scoped_lock lock(mu_);
    items_.emplace_front(k, cairo_surface_reference(s));
    while (items_.size() > max_) {
      cairo_surface_destroy(items_.back().second);
      items_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  size_t max_;
  std::list<std::pair<Key, cairo_surface_t*>> items_;
};

struct MaskKey {
  int kind = 0;  // 0 drop, 1 inset
  int w = 0, h = 0;
  int r[4] = {0, 0, 0, 0};
  int sigma16 = 0, dx = 0, dy = 0, spread = 0;
  friend bool operator==(const MaskKey& a, const MaskKey& b) {
    return std::tie(a.kind, a.w, a.h, a.r[0], a.r[1], a.r[2], a.r[3], a.sigma16, a.dx, a.dy,
                    a.spread) == std::tie(b.kind, b.w, b.h, b.r[0], b.r[1], b.r[2], b.r[3],
                                          b.sigma16, b.dx, b.dy, b.spread);
  }
};

// Allocated once and never deleted, so no destructor runs at exit while other code may still draw.
SurfaceLru<MaskKey>& Masks() {
  static auto* c = new SurfaceLru<MaskKey>(128);
  return *c;
}
SurfaceLru<BlurKey>& Blurs() {
  static auto* c = new SurfaceLru<BlurKey>(32);
  return *c;
}

// Counts misses in BlurredBitmap and calls of Canvas::Blurred that have a positive radius and
// non-empty bounds. Shadow masks are not counted. Relaxed order is enough, since no other data is
// published through it.
std::atomic<uint64_t> blursComputed{0};

// Lists draw the same pictures in every row at one size, each row at its
// own place within a pixel: the copies, by key, the least recently used
// going first past a budget of bytes.
class ScaledCopies {
 public:
  cairo_surface_t* Get(const ScaledKey& k) {
    std::scoped_lock lock(mu_);
    auto it = index_.find(k);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return cairo_surface_reference(it->second->second);
  }
  // `bytes` is charged against the budget until eviction. If another thread has already stored the
  // key, that copy stays and the caller goes on using its own surface.
  void Put(const ScaledKey& k, cairo_surface_t* s, size_t bytes) {
    std::scoped_lock lock(mu_);
    if (index_.contains(k)) return;
    order_.emplace_front(k, cairo_surface_reference(s));
    index_.emplace(k, order_.begin());
    sizes_.emplace(s, bytes);
    held_ += bytes;
    // The newest copy stays even when it alone exceeds the budget. For example, 64 copies of 256 ×
    // 256 pixels at 4 bytes fill the 16 MiB exactly, and a 65th evicts the oldest.
    while (held_ > kBudget && order_.size() > 1) {
      auto& [key, surface] = order_.back();
      // `key` and `surface` refer into the last list node, so the size and index entries are
      // removed before the node is popped.
      held_ -= sizes_[surface];
      sizes_.erase(surface);
      cairo_surface_destroy(surface);
      index_.erase(key);
      order_.pop_back();
    }
  }

 private:
  static constexpr size_t kBudget = 16u << 20;
  struct hash {
    size_t operator()(const ScaledKey& k) const {
      size_t h = std::hash<uint64_t>{}(k.bitmap);
      // Multiplication binds tighter than ^, so each value is mixed into a product of the earlier
      // ones and the order of the fields matters.
      for (double v : {k.w, k.h, k.fx, k.fy}) h = h * 1099511628211u ^ std::hash<double>{}(v);
      return h;
    }
  };
  std::mutex mu_;
  std::list<std::pair<ScaledKey, cairo_surface_t*>> order_;
  std::unordered_map<ScaledKey, decltype(order_)::iterator, hash> index_;
  std::unordered_map<cairo_surface_t*, size_t> sizes_;
  size_t held_ = 0;
};

ScaledCopies& Scaled() {
  static auto* c = new ScaledCopies();
  return *c;
}

// Sixteenths of a pixel as a whole number, so that cache keys compare exactly: 1.5 gives 24, while
// 10 and 10.02 both give 160 and share a mask.
int Q16(float v) { return int(std::lround(v * 16)); }

// Works on the pixels in place, so cairo must flush pending drawing first and be told of the
// change afterwards. The stride is in bytes for A8 masks but in 32-bit words for ARGB.
void BlurSurface(cairo_surface_t* s, float sigma) {
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  if (cairo_image_surface_get_format(s) == CAIRO_FORMAT_A8) {
    BlurA8({data, size_t(stride) * size_t(h)}, w, h, stride, sigma);
  } else {
    BlurArgb({reinterpret_cast<uint32_t*>(data), size_t(stride / 4) * size_t(h)}, w, h, stride / 4,
             sigma);
  }
  cairo_surface_mark_dirty(s);
}

}  // namespace

// Rounded up to whole pixels: a sigma of 2.5 gives 7.5, hence 8.
int BlurMargin(float sigma) { return sigma <= 0 ? 0 : int(std::ceil(sigma * 3)); }

// The lookup uses `key` alone; `sigma` and `render` matter only on a miss, so the key has to
// reflect whatever changes their result. No lock is held while rendering, so two threads may
// compute the same blur.
cairo_surface_t* BlurredBitmap(const BlurKey& key, const std::function<void(cairo_t*, int)>& render,
                               float sigma) {
  if (cairo_surface_t* s = Blurs().Get(key)) return s;
  blursComputed.fetch_add(1, std::memory_order_relaxed);
  int m = BlurMargin(sigma);
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, key.w + 2 * m, key.h + 2 * m);
  cairo_t* cr = cairo_create(s);
  render(cr, m);
  cairo_destroy(cr);
  BlurSurface(s, sigma);
  // The cache adds its own reference and the one from creation goes to the caller. Both share the
  // pixels, so the result must not be drawn on.
  Blurs().Put(key, s);
  return s;
}

cairo_surface_t* ScaledBitmap(const ScaledKey& key, int sw, int sh,
                              const std::function<void(cairo_t*)>& render) {
  if (cairo_surface_t* s = Scaled().Get(key)) return s;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh);
  // A failed surface is released and never cached, so a later call tries again.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_t* cr = cairo_create(s);
  render(cr);
  cairo_destroy(cr);
  // Drawing is finished before the surface is shared through the cache.
  cairo_surface_flush(s);
  Scaled().Put(key, s, size_t(cairo_image_surface_get_stride(s)) * size_t(sh));
  return s;
}

namespace {

// Shadows are asked with blurs of 0 to 64 and spreads of -32 to 32; beyond
// (or not numbers) they are held to those ranges, so that a skin cannot make
// a frame build masks of any size.
Shadow Bounded(const Shadow& in) {
  Shadow s = in;
  // NaN needs its own test because std::clamp would return it unchanged. An infinite blur is
  // simply held to the limit, whereas an infinite offset below becomes 0.
  s.blur = std::isnan(s.blur) ? 0 : std::clamp(s.blur, 0.f, kMaxShadowBlur);
  s.spread = std::isnan(s.spread) ? 0 : std::clamp(s.spread, -kMaxShadowSpread, kMaxShadowSpread);
  if (!std::isfinite(s.x)) s.x = 0;
  if (!std::isfinite(s.y)) s.y = 0;
  return s;
}

}  // namespace

void Canvas::DropShadow(const Rect& r, const Corners& radii, const Shadow& asked) {
  const Shadow s = Bounded(asked);
  if (s.color.a == 0 || r.Empty()) return;
  Rect shape = r.Translated(s.x, s.y).Outset(s.spread);
  // A negative spread can shrink a small box to nothing, which leaves no shadow to draw.
  if (shape.Empty()) return;
  Corners sr = radii.Grown(s.spread);
  float sigma = s.blur / 2;
  float m = float(BlurMargin(sigma));
  cairo_save(cr_);
  // Like CSS, the shadow never shows through the box itself.
  cairo_new_path(cr_);
  // The outer rectangle has to contain the box as well as the shadow: under the even-odd rule, a
  // part of the box outside it would become drawable instead of being cut out.
  Rect all = shape.Outset(m + 1).Union(r.Outset(1));
  cairo_rectangle(cr_, all.x, all.y, all.w, all.h);
  RoundRectPath(r, radii);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr_);
  cairo_set_source_rgba(cr_, s.color.r / 255.0, s.color.g / 255.0, s.color.b / 255.0,
                        s.color.a / 255.0);
  if (sigma <= 0) {
    cairo_new_path(cr_);
    RoundRectPath(shape, sr);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr_);
    cairo_restore(cr_);
    return;
  }
  float k = scale_;
  // Position, offset and colour stay out of the key: they are applied when the mask is painted, so
  // equal boxes share one mask. The spread is already in the size and radii.
  MaskKey key{
      0,
      Q16(shape.w * k),
      Q16(shape.h * k),
      {Q16(sr.topLeft * k), Q16(sr.topRight * k), Q16(sr.bottomRight * k), Q16(sr.bottomLeft * k)},
      Q16(sigma * k)};
  int dm = BlurMargin(sigma * k);
  cairo_surface_t* mask = Masks().Get(key);
  if (!mask) {
    // Room for the blur on each side. With a 96 × 36 shape, a blur of 20 and scale 2, sigma is 20
    // device pixels, the margin 60 and the mask 312 × 192.
    int w = int(std::ceil(shape.w * k)) + 2 * dm, h = int(std::ceil(shape.h * k)) + 2 * dm;
    mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* mc = cairo_create(mask);
    Canvas c(mc, k);
    cairo_new_path(mc);
    c.RoundRectPath({float(dm), float(dm), shape.w * k, shape.h * k},
                    {sr.topLeft * k, sr.topRight * k, sr.bottomRight * k, sr.bottomLeft * k});
    cairo_set_source_rgba(mc, 0, 0, 0, 1);
    cairo_fill(mc);
    cairo_destroy(mc);
    BlurSurface(mask, sigma * k);
    Masks().Put(key, mask);
  }
  // Undoing the scale maps one mask pixel to one device pixel under a plain scale of k; the shift
  // by -dm puts the shape, not its margin, at the origin.
  cairo_translate(cr_, shape.x, shape.y);
  cairo_scale(cr_, 1 / k, 1 / k);
  cairo_mask_surface(cr_, mask, -dm, -dm);
  // Drops this call's reference only; the cached one remains, whether the mask was found or just
  // made.
  cairo_surface_destroy(mask);
  cairo_restore(cr_);
}

void Canvas::InsetShadow(const Rect& r, const Corners& radii, const Shadow& asked) {
  const Shadow s = Bounded(asked);
  if (s.color.a == 0 || r.Empty()) return;
  float sigma = s.blur / 2;
  // The opposite of a drop shadow: a positive spread shrinks the hole, so more of the box's edge
  // is covered.
  Rect hole = r.Translated(s.x, s.y).Outset(-s.spread);
  Corners hr = radii.Grown(-s.spread);
  cairo_save(cr_);
  cairo_new_path(cr_);
  RoundRectPath(r, radii);
  cairo_clip(cr_);
  cairo_set_source_rgba(cr_, s.color.r / 255.0, s.color.g / 255.0, s.color.b / 255.0,
                        s.color.a / 255.0);
  float k = scale_;
  int dm = BlurMargin(sigma * k);
  // The margin is rounded in device pixels, then brought back to user units: 8 pixels at scale 2
  // are 4 units.
  float m = float(dm) / k;
  // The shadow covers everything inside the box but the (offset, shrunk) hole.
  Rect area = r.Outset(m + std::fabs(s.x) + std::fabs(s.y) + std::max(0.f, -s.spread) + 1);
  // Without blur, the area minus the hole is filled directly. An empty hole adds no path, so the
  // whole box is covered.
  if (sigma <= 0) {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, area.x, area.y, area.w, area.h);
    if (!hole.Empty()) RoundRectPath(hole, hr);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr_);
    cairo_restore(cr_);
    return;
  }
  // Unlike the drop shadow's key, this one holds offset and spread, because they move and resize
  // the hole within the mask. The box's position is left out, as the mask is drawn relative to
  // `area`.
  MaskKey key{1,
              Q16(r.w * k),
              Q16(r.h * k),
              {Q16(radii.topLeft * k), Q16(radii.topRight * k), Q16(radii.bottomRight * k),
               Q16(radii.bottomLeft * k)},
              Q16(sigma * k),
              Q16(s.x * k),
              Q16(s.y * k),
              Q16(s.spread * k)};
  cairo_surface_t* mask = Masks().Get(key);
  int w = int(std::ceil(area.w * k)), h = int(std::ceil(area.h * k));
  if (!mask) {
    mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* mc = cairo_create(mask);
    cairo_set_source_rgba(mc, 0, 0, 0, 1);
    cairo_paint(mc);
    if (!hole.Empty()) {
      Canvas c(mc, k);
      cairo_scale(mc, k, k);
      // A point p lands at (p - area origin) × k, so the area's corner becomes the mask's first
      // pixel.
      cairo_translate(mc, -area.x, -area.y);
      cairo_new_path(mc);
      c.RoundRectPath(hole, hr);
      // CLEAR removes the coverage painted above; drawing transparent colour with the default
      // operator would leave it unchanged.
      cairo_set_operator(mc, CAIRO_OPERATOR_CLEAR);
      cairo_fill(mc);
    }
    cairo_destroy(mc);
    BlurSurface(mask, sigma * k);
    Masks().Put(key, mask);
  }
  cairo_translate(cr_, area.x, area.y);
  cairo_scale(cr_, 1 / k, 1 / k);
  cairo_mask_surface(cr_, mask, 0, 0);
  cairo_surface_destroy(mask);
  cairo_restore(cr_);
}

uint64_t BlursComputed() { return blursComputed.load(std::memory_order_relaxed); }

void Canvas::Blurred(float radius, const Rect& bounds, const std::function<void()>& draw) {
  // Without a blur the content is drawn straight to the canvas, and `bounds` does not clip it.
  if (radius <= 0) return draw();
  if (bounds.Empty()) return;
  blursComputed.fetch_add(1, std::memory_order_relaxed);
  // The bounds in device space (any transform: its bounding box).
  double xs[4] = {bounds.x, bounds.Right(), bounds.Right(), bounds.x};
  double ys[4] = {bounds.y, bounds.y, bounds.Bottom(), bounds.Bottom()};
  double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(cr_, &xs[i], &ys[i]);
    x0 = std::min(x0, xs[i]);
    y0 = std::min(y0, ys[i]);
    x1 = std::max(x1, xs[i]);
    y1 = std::max(y1, ys[i]);
  }
  // Large blurs are drawn and blurred at a half or a quarter of the device
  // resolution and scaled back up: the blur removes that detail anyway, and
  // the work falls by the square of the factor.
  float sigma = radius * scale_;
  int f = sigma >= 8 ? 4 : sigma >= 3 ? 2 : 1;
  int m = BlurMargin(sigma);
  // The origin is a whole device pixel. With x0 = 10.5, x1 = 50.2 and a margin of 30, ox is -20
  // and w is 51 + 30 + 20 = 101; at f = 4 that makes 26 columns, rounded up.
  int ox = int(std::floor(x0)) - m, oy = int(std::floor(y0)) - m;
  int w = int(std::ceil(x1)) + m - ox, h = int(std::ceil(y1)) + m - oy;
  // Beyond these sizes nothing is drawn and `draw` is not called.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return;
  int sw = (w + f - 1) / f, sh = (h + f - 1) / f;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh);
  cairo_t* sc = cairo_create(s);
  // Together these take a user point through the canvas's own transform, subtract the origin, then
  // divide by f, so `draw` can use its usual coordinates.
  cairo_scale(sc, 1.0 / f, 1.0 / f);
  cairo_translate(sc, -ox, -oy);
  cairo_matrix_t mat;
  cairo_get_matrix(cr_, &mat);
  cairo_transform(sc, &mat);
  {
    // Inside `draw`, the canvas paints on the off-screen context.
    cairo_t* savedCr = cr_;
    float savedScale = scale_;
    cr_ = sc;
    // Shadows drawn inside `draw` size their masks by scale_, so it has to match the reduced
    // resolution.
    scale_ = scale_ / float(f);
    cairo_new_path(sc);
    RoundRectPath(bounds, {});
    cairo_clip(sc);
    draw();
    // The canvas gets its own context back before the off-screen one is destroyed.
    cr_ = savedCr;
    scale_ = savedScale;
  }
  cairo_destroy(sc);
  // Sigma shrinks with the resolution: 10 device pixels at f = 4 become 2.5 here, and 10 again
  // once scaled up.
  BlurSurface(s, sigma / float(f));
  cairo_save(cr_);
  // The picture already includes the canvas's transform and ox, oy are device pixels, so the
  // matrix is reset to avoid applying it twice. The canvas's clip still holds.
  cairo_identity_matrix(cr_);
  cairo_translate(cr_, ox, oy);
  cairo_scale(cr_, f, f);
  cairo_set_source_surface(cr_, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(s);
}

}  // namespace sonavel::framework::paint
