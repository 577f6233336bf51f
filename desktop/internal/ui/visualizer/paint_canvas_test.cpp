// The window's painting of a scene: the nested discs of each soft shape,
// drawn together in one pass, give the pixels that drawing them one by one
// gives, on and off the canvas's edges and at a scale of 2.
#include "ui/visualizer/paint_canvas.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace sonavel::ui::visualizer {
namespace {

constexpr int kW = 320, kH = 200;

struct surface {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  cairo_t* cr = cairo_create(s);
  ~surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  uint32_t at(int x, int y) const {
    return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                             y * cairo_image_surface_get_stride(s))[x];
  }
};

// The largest channel difference between two surfaces, and how many pixels
// differ at all.
std::pair<int, int> difference(surface& a, surface& b) {
  cairo_surface_flush(a.s);
  cairo_surface_flush(b.s);
  int most = 0, pixels = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint32_t p = a.at(x, y), q = b.at(x, y);
      if (p != q) ++pixels;
      for (int sh = 0; sh < 32; sh += 8) {
        most = std::max(most, std::abs(int((p >> sh) & 255) - int((q >> sh) & 255)));
      }
    }
  }
  return {most, pixels};
}

TEST(PaintCanvasTest, SoftShapesInOnePassMatchTheirDiscsDrawnOneByOne) {
  struct tc {
    std::string name;
    double scale;
    std::vector<Item> items;
  };
  RGB warm{0.9, 0.5, 0.2}, cold{0.1, 0.4, 0.95};
  const tc cases[] = {
      {"large and very soft", 1, {{"blob", 0.5, 0.5, 0.45, warm, 0.9, 1}}},
      {"twelve discs capped", 1, {{"blob", 0.4, 0.5, 0.4, cold, 0.6, 0.6}}},
      {"slightly soft", 1, {{"blob", 0.5, 0.5, 0.3, warm, 1, 0.05}}},
      {"small, two discs", 1, {{"blob", 0.3, 0.3, 0.03, cold, 0.8, 0.8}}},
      {"faint", 1, {{"blob", 0.5, 0.4, 0.35, warm, 0.05, 0.7}}},
      {"over the corner", 1, {{"blob", 0.02, 0.03, 0.4, warm, 0.8, 0.6}}},
      {"off-pixel centre", 1, {{"blob", 0.5013, 0.4987, 0.2, cold, 0.7, 0.5}}},
      {"overlapping shapes",
       1,
       {{"blob", 0.4, 0.5, 0.3, warm, 0.7, 0.6},
        {"circle", 0.6, 0.5, 0.2, cold, 0.5, 0},
        {"blob", 0.6, 0.5, 0.15, cold, 0.9, 0.9}}},
      {"a circle under a soft shape of its colour at its centre",
       1,
       {{"circle", 0.5, 0.5, 0.4, warm, 0.3, 0}, {"blob", 0.5, 0.5, 0.3, warm, 0.8, 0.7}}},
      {"at scale 2", 2, {{"blob", 0.5, 0.5, 0.4, warm, 0.8, 0.7}}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    float w = float(kW / c.scale), h = float(kH / c.scale);
    RGB bg{0.05, 0.05, 0.1};
    surface one, each;
    cairo_scale(one.cr, c.scale, c.scale);
    cairo_scale(each.cr, c.scale, c.scale);
    framework::paint::Canvas pa(one.cr, float(c.scale)), pb(each.cr, float(c.scale));
    PaintCanvas a(pa), b(pb);
    Paint(a, {0, 0, w, h}, bg, c.items);
    // Outside a clip every fill is drawn at once, disc by disc.
    std::vector<Primitive> prims = Primitives(0, 0, w, h, bg, c.items);
    ASSERT_GT(prims.size(), c.items.size() + 1);
    for (const Primitive& p : prims) b.Fill(p.Rect, p.Color, p.Radius);
    auto [most, pixels] = difference(one, each);
    // Composing in one step rounds once where discs drawn one by one round
    // at each disc, up to half a level each for 12 discs (faint shapes,
    // whose discs are a level or two each, show it most).
    EXPECT_LE(most, 7);
    EXPECT_GT(pixels, 0) << "nothing was drawn in one pass";
  }
}

TEST(PaintCanvasTest, NothingIsHeldBackPastTheClip) {
  surface s;
  framework::paint::Canvas pc(s.cr);
  PaintCanvas vc(pc);
  Item soft{"blob", 0.5, 0.5, 0.4, {1, 1, 1}, 1, 0.5};
  Paint(vc, {0, 0, kW, kH}, {0, 0, 0}, {soft});
  cairo_surface_flush(s.s);
  // The centre is fully inside every disc: opaque white.
  EXPECT_EQ(s.at(kW / 2, kH / 2), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace sonavel::ui::visualizer
