/*
 * Turns weighted plugin draw lists into a scene in fractions of the canvas, and that scene into
 * filled discs in pixels. Mixing comes first: `blend` merges two layer lists by identity and trims
 * the result, and `Frame::Scene` divides by the total weight again, so shares lost in trimming do
 * not dim the picture. `Primitives` then scales the items to a rectangle and builds soft edges
 * from stacked discs, and `Paint` draws them in that order. Nothing here keeps state between
 * calls.
 */
#include "ui/visualizer/frame.h"

#include <algorithm>
#include <cmath>

namespace sonavel::ui::visualizer {
namespace {

// Layers whose share falls below this are dropped from a blend, and items
// below this alpha are not drawn.
constexpr double kMinShare = 0.004;
constexpr size_t kMaxLayers = 8;
constexpr size_t kMaxShapes = 128;
constexpr int kMaxRings = 12;

// Stands in for each null list. Being a single object, it also makes two null layers equal by
// address in `sameLayer`.
const DrawList kEmpty;

const DrawList& listOf(const Layer& l) { return l.List ? *l.List : kEmpty; }

// One channel at hue position `t`, in turns: it climbs from p to q in the first sixth, stays at q
// until one half and is back at p by two thirds. A single wrap is enough, as HSLToRGB passes
// values less than 4/3 away from 0.
double hueToChannel(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 1.0 / 2) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

size_t shapeCount(const std::vector<Layer>& layers) {
  size_t n = 0;
  for (const Layer& l : layers) n += listOf(l).Shapes.size();
  return n;
}

// Adds each layer of `src` with weight factor × Weight / sum to `out`,
// merging it into a layer `out` already holds.
void addLayers(std::vector<Layer>& out, const std::vector<Layer>& src, double factor) {
  double sum = 0;
  for (const Layer& l : src) sum += l.Weight;
  // Guards the division below; a list without weight adds nothing.
  if (sum <= 0) return;
  for (const Layer& l : src) {
    double w = factor * l.Weight / sum;
    // Tested before merging, so a tiny share is lost even when `out` already holds its layer. With
    // factor 0.5 and weights 1 and 199, the first gets 0.0025 and is dropped.
    if (w < kMinShare) continue;
    auto same =
        std::find_if(out.begin(), out.end(), [&](const Layer& o) { return sameLayer(o, l); });
    if (same != out.end()) {
      same->Weight += w;
    } else {
      out.push_back({w, l.List});
    }
  }
}

uint8_t channel(double c) { return uint8_t(std::clamp(c, 0.0, 1.0) * 255 + 0.5); }

}  // namespace

bool sameLayer(const Layer& a, const Layer& b) {
  const DrawList& x = listOf(a);
  const DrawList& y = listOf(b);
  // A zero on one side only compares unequal, so a numbered list never matches an unnumbered one.
  if (x.Seq != 0 || y.Seq != 0) return x.Seq == y.Seq;
  if (&x == &y) return true;
  return !x.Background && !y.Background && x.Shapes.empty() && y.Shapes.empty();
}

double Frame::total() const {
  double sum = 0;
  for (const Layer& l : Layers) sum += l.Weight;
  return sum;
}

Scene Frame::Scene() const {
  visualizer::Scene out;
  double sum = total();
  if (sum <= 0) return out;
  size_t shapes = 0;
  for (const Layer& l : Layers) {
    const DrawList& d = listOf(l);
    shapes += d.Shapes.size();
    if (!d.Background) continue;
    RGB c = HSLToRGB(d.Background->Hue, d.Background->Sat, d.Background->Light);
    // Shares are relative to the total: with weights 1 and 3, a shape of Alpha 80 in the first
    // layer ends at 0.8 × 0.25 = 0.2.
    double k = l.Weight / sum;
    out.Background.R += k * c.R;
    out.Background.G += k * c.G;
    out.Background.B += k * c.B;
  }
  out.Items.reserve(shapes);
  for (const Layer& l : Layers) {
    double k = l.Weight / sum;
    for (const Shape& s : listOf(l).Shapes) {
      out.Items.push_back({.Kind = s.Kind,
                           .X = s.X / 10000.0,
                           .Y = s.Y / 10000.0,
                           .R = s.R / 10000.0,
                           .Color = HSLToRGB(s.Hue, s.Sat, s.Light),
                           .Alpha = s.Alpha / 100.0 * k,
                           .Soft = s.Soft / 100.0});
    }
  }
  return out;
}

std::vector<Layer> blend(const std::vector<Layer>& from, const std::vector<Layer>& to, double x) {
  // These exits hand back the input list with its own weights, neither scaled to shares nor
  // trimmed to the limits.
  if (x >= 1 || from.empty()) return to;
  if (x <= 0 || to.empty()) return from;
  std::vector<Layer> out;
  out.reserve(from.size() + to.size());
  addLayers(out, from, 1 - x);
  addLayers(out, to, x);
  // Counted anew after each removal, since the lightest layer may hold few shapes or none. The
  // last layer stays even if it alone exceeds the shape limit.
  while (out.size() > 1 && (out.size() > kMaxLayers || shapeCount(out) > kMaxShapes)) {
    auto lightest = std::min_element(
        out.begin(), out.end(), [](const Layer& a, const Layer& b) { return a.Weight < b.Weight; });
    out.erase(lightest);
  }
  return out;
}

RGB HSLToRGB(int hue, int sat, int light) {
  double h = (hue % 360) / 360.0;
  double s = sat / 100.0;
  double l = light / 100.0;
  // For hue 0, saturation 100, lightness 50, q is 1 and p is 0, so red takes q and the other two
  // take p.
  if (s == 0) return {l, l, l};
  double q = l <= 0.5 ? l * (1 + s) : l + s - l * s;
  double p = 2 * l - q;
  return {hueToChannel(p, q, h + 1.0 / 3), hueToChannel(p, q, h), hueToChannel(p, q, h - 1.0 / 3)};
}

std::tuple<double, double, double> hslOf(double r, double g, double b) {
  double mx = std::max({r, g, b});
  double mn = std::min({r, g, b});
  double l = (mx + mn) / 2;
  // Greys leave here, before the divisions by `d`, which would be 0.
  if (mx == mn) return {0, 0, l};
  double d = mx - mn;
  double s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  double h;
  if (mx == r) {
    // The added 6 keeps the hue from going negative: (1, 0, 0.5) gives 60 × (−0.5 + 6) = 330.
    h = 60 * ((g - b) / d + (g < b ? 6 : 0));
  } else if (mx == g) {
    h = 60 * ((b - r) / d + 2);
  } else {
    h = 60 * ((r - g) / d + 4);
  }
  return {h, s, l};
}

bool isRed(const RGB& c) {
  auto [h, s, l] = hslOf(c.R, c.G, c.B);
  // The hue test is an "or" because red lies on both sides of the 0/360 seam.
  return (h <= 15 || h >= 345) && s >= 0.8 && l >= 0.25 && l <= 0.75;
}

Color toColor(double alpha, const RGB& c) {
  uint8_t a;
  if (alpha <= 0) {
    a = 0;
  } else if (alpha >= 1) {
    a = 255;
  } else {
    a = uint8_t(float(alpha) * 255.0f + 0.5f);
  }
  return Color::Rgba(channel(c.R), channel(c.G), channel(c.B), a);
}

std::vector<Primitive> Primitives(float x, float y, float w, float h, const RGB& background,
                                  const std::vector<Item>& items) {
  std::vector<Primitive> out;
  out.reserve(1 + items.size());
  out.push_back({.Kind = 0, .Rect = {x, y, w, h}, .Radius = 0, .Color = toColor(1, background)});
  double m = std::min(w, h);
  for (const Item& it : items) {
    if (it.Alpha < kMinShare) continue;
    double r = it.R * m;
    if (r < 0.5) continue;
    double cx = it.X * w + x;
    double cy = it.Y * h + y;
    auto disc = [&](double radius, double alpha) {
      out.push_back(
          {.Kind = 0,
           .Rect = {float(cx - radius), float(cy - radius), float(2 * radius), float(2 * radius)},
           .Radius = float(radius),
           .Color = toColor(alpha, it.Color)});
    };
    if (it.Kind == kCircle) {
      disc(r, it.Alpha);
      continue;
    }
    // The part inside the soft edge, kept to at least half a pixel so that a fully soft item still
    // has a core. As r is at least 0.5 here, `inner` never exceeds it.
    double inner = std::max((1 - it.Soft) * r, 0.5);
    // One ring for every two pixels of soft edge: r 100 with Soft 0.6 gives inner 40, so 30 rings,
    // cut to 12.
    int n = std::clamp(int(std::round(0.5 * (r - inner))), 1, kMaxRings);
    double before = 0;  // the opacity the discs drawn so far compose to
    for (int i = 1; i <= n; ++i) {
      // A single ring takes the full radius, which also avoids dividing by n − 1 = 0.
      double radius = n == 1 ? r : inner + (n - i) * (r - inner) / (n - 1);
      // With Alpha 0.8 and n = 2 the targets are 0.4 and 0.8. The first disc gets 0.4, the second
      // 1 − 0.2 / 0.6 ≈ 0.67, and together they cover 1 − 0.6 × 0.33 ≈ 0.8.
      double target = i * it.Alpha / n;
      // Over `before`, a disc of alpha a gives 1 − (1 − before)(1 − a).
      double a = before >= 1 ? 1 : 1 - (1 - target) / (1 - before);
      disc(radius, a);
      before = target;
    }
  }
  return out;
}

void Paint(Canvas& canvas, const Rect& r, const RGB& background, const std::vector<Item>& items) {
  std::vector<Primitive> prims = Primitives(r.x, r.y, r.w, r.h, background, items);
  // Discs centred near an edge reach past the rectangle, and the clip cuts them off there.
  canvas.Clip(r, 0, [&] {
    for (const Primitive& p : prims) {
      if (p.Kind == 1) {
        canvas.Shadow(p.Rect, p.Radius, 0, 0, p.Blur, 0, p.Color);
      } else {
        canvas.Fill(p.Rect, p.Color, p.Radius);
      }
    }
  });
}

}  // namespace sonavel::ui::visualizer
