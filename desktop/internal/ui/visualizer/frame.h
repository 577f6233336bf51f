// The visualizer's frame model: what a visualizer plugin draws, in the
// integer units it sends (`DrawList`), weighted mixes of several lists
// (`Frame`), their conversion into one background colour and a list of
// normalised scene items (`Frame::Scene`), the cross-fade of two mixes
// (`blend`), and the fill primitives a canvas rectangle gets from a scene
// (`Primitives`, drawn by `Paint`).
//
//   auto list = std::make_shared<const visualizer::DrawList>(visualizer::DrawList{
//       .Seq = 7, .Background = visualizer::HSL{220, 40, 12},
//       .Shapes = {{.Kind = "blob", .X = 5000, .Y = 5000, .R = 1200, .Hue = 30,
//                   .Sat = 90, .Light = 55, .Alpha = 80, .Soft = 60}}});
//   visualizer::Frame f{{{1, list}}};
//   visualizer::Scene s = f.Scene();                 // background and items
//   visualizer::Paint(canvas, {0, 0, 640, 480}, s.Background, s.Items);
//
// Identity: a `Layer` holds its list by shared pointer, so that copies of a
// frame still know which plugin frame a layer came from. Two layers are the
// same layer when either list has a non-zero `Seq` and the two `Seq` are
// equal; with both `Seq` 0, when they are the very same list, or when
// neither list has a background or a shape.
//
// Ranges: the lists come from the plugin wire protocol, which has checked
// every field's range and the 64-shape limit; nothing here checks again.
//
// Thread safety: values and pure functions; a `DrawList` behind a layer is
// never changed once shared, so frames may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "framework/geom/geom.h"

namespace sonavel::ui::visualizer {

using framework::Color;
using framework::Rect;

// ---- what the plugin sends (integer units) ----

// Hue in degrees (0..359 on the wire), saturation and lightness in percent.
struct HSL {
  int Hue = 0;
  int Sat = 0;
  int Light = 0;
  friend bool operator==(const HSL&, const HSL&) = default;
};

// The shape kind drawn with a hard edge; every other kind ("blob") is soft.
inline constexpr std::string_view kCircle = "circle";

// One shape: centre in ten-thousandths of the canvas width and height,
// radius in ten-thousandths of the shorter side, colour as in HSL, opacity
// and edge softness in percent (a "circle" has Soft 0).
struct Shape {
  std::string Kind;
  int X = 0;
  int Y = 0;
  int R = 0;
  int Hue = 0;
  int Sat = 0;
  int Light = 0;
  int Alpha = 0;
  int Soft = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// One plugin frame; Seq is the analysis frame it answers. Without a
// background the frame adds no background colour.
struct DrawList {
  uint64_t Seq = 0;
  std::optional<HSL> Background;
  std::vector<Shape> Shapes;
  friend bool operator==(const DrawList&, const DrawList&) = default;
};

// ---- scenes (normalised floating point) ----

struct RGB {
  double R = 0;
  double G = 0;
  double B = 0;
  friend bool operator==(const RGB&, const RGB&) = default;
};

// X and Y are fractions of the canvas width and height, R of the shorter
// side; Alpha and Soft lie in 0..1.
struct Item {
  std::string Kind;
  double X = 0;
  double Y = 0;
  double R = 0;
  RGB Color;
  double Alpha = 0;
  double Soft = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

// A background and items in drawing order (later items on top).
struct Scene {
  RGB Background;
  std::vector<Item> Items;
  friend bool operator==(const Scene&, const Scene&) = default;
};

// ---- mixing ----

// A plugin frame with a positive weight. A null list counts as an empty one.
struct Layer {
  double Weight = 0;
  std::shared_ptr<const DrawList> List;
};

// The identity rule of the header comment.
bool sameLayer(const Layer& a, const Layer& b);

struct Frame {
  std::vector<Layer> Layers;

  // The sum of the layer weights.
  double total() const;
  // The mix as one scene: each background weighted by its share of the
  // total (layers without one darken it), every shape in layer order with
  // its alpha times its layer's share. A frame whose total is 0 or less is
  // black and empty.
  visualizer::Scene Scene() const;
};

// The cross-fade from `from` (x = 0) to `to` (x = 1): layers of both lists
// weighted by (1 − x) and x over each list's own total, the same layer
// merged, shares under 0.004 dropped, then the lightest layers dropped
// (the first of equal weights first) while more than one is left and there
// are more than 8 layers or more than 128 shapes. Weights are not
// renormalised.
std::vector<Layer> blend(const std::vector<Layer>& from, const std::vector<Layer>& to, double x);

// ---- colours ----

// The CSS HSL conversion of plugin units: hue modulo 360 (the sign of the
// dividend kept), saturation 0 gives grey; not clamped.
RGB HSLToRGB(int hue, int sat, int light);
// The standard RGB to HSL conversion: hue in degrees, saturation and
// lightness as fractions.
std::tuple<double, double, double> hslOf(double r, double g, double b);
// Saturated red: hue at most 15 or at least 345 degrees, saturation at least
// 0.8, lightness in 0.25..0.75, all bounds included.
bool isRed(const RGB& c);
// The toolkit colour: channels clamped and rounded to 8 bits; the alpha
// byte 0 at or below 0, 255 at or above 1, else rounded in single precision.
Color toColor(double alpha, const RGB& c);

// ---- drawing ----

// One fill (Kind 0) or soft shadow (Kind 1) of a rounded rectangle, in
// pixels.
struct Primitive {
  int Kind = 0;
  framework::Rect Rect;
  float Radius = 0;
  float Blur = 0;
  framework::Color Color;
  friend bool operator==(const Primitive&, const Primitive&) = default;
};

// What `Paint` draws on; the window's painter implements it.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Runs `draw` with drawing clipped to the rounded rectangle.
  virtual void Clip(const Rect& r, float radius, const std::function<void()>& draw) = 0;
  virtual void Fill(const Rect& r, Color c, float radius) = 0;
  // A soft shadow of a rounded rectangle: corner radius, offset, blur and
  // spread.
  virtual void Shadow(const Rect& r, float radius, float dx, float dy, float blur, float spread,
                      Color c) = 0;
};

// The fills of a scene in the rectangle (x, y, w, h): first the opaque
// background over all of it, then per item (skipped under alpha 0.004 or
// a radius under half a pixel) one disc for a "circle", or up to 12
// nested discs from the rim inwards for a soft item, whose opacities
// compose to Alpha/n at the rim rising to Alpha inside.
std::vector<Primitive> Primitives(float x, float y, float w, float h, const RGB& background,
                                  const std::vector<Item>& items);
// Draws the primitives of the scene in order, clipped to the rectangle.
void Paint(Canvas& canvas, const Rect& r, const RGB& background, const std::vector<Item>& items);

}  // namespace sonavel::ui::visualizer
