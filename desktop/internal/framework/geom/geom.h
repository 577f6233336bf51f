// Geometry and colour values shared by every part of the UI framework.
//
// Coordinates are logical pixels as floats (a window at scale 2 has twice as
// many device pixels); y grows downwards. All types are plain values, safe to
// copy between threads.
//
//   Rect r{10, 20, 100, 40};
//   r.Inset(Insets::All(4)).Contains({12, 30})
//   Color c = Color::Hex("#1e88e5cc").value_or(Color{});
//   c.WithAlphaScaled(0.5f)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel::framework {

struct Point {
  float x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  Point operator+(Point o) const { return {x + o.x, y + o.y}; }
  Point operator-(Point o) const { return {x - o.x, y - o.y}; }
};

struct Size {
  float w = 0, h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Per-side distances (padding, margins, border widths, edge offsets).
struct Insets {
  float top = 0, right = 0, bottom = 0, left = 0;
  static constexpr Insets All(float v) { return {v, v, v, v}; }
  // Vertical then horizontal, as the Parts write "padding 6 vertical and 8 horizontal".
  static constexpr Insets VH(float v, float h) { return {v, h, v, h}; }
  float Horizontal() const { return left + right; }
  float Vertical() const { return top + bottom; }
  friend bool operator==(const Insets&, const Insets&) = default;
};

// Corner radii, clockwise from the top left.
struct Corners {
  float topLeft = 0, topRight = 0, bottomRight = 0, bottomLeft = 0;
  static constexpr Corners All(float r) { return {r, r, r, r}; }
  bool IsZero() const {
    return topLeft <= 0 && topRight <= 0 && bottomRight <= 0 && bottomLeft <= 0;
  }
  // Each radius grown (or shrunk, for negative d) by d, never below 0.
  Corners Grown(float d) const {
    auto g = [d](float r) { return r > 0 ? std::max(0.f, r + d) : 0.f; };
    return {g(topLeft), g(topRight), g(bottomRight), g(bottomLeft)};
  }
  friend bool operator==(const Corners&, const Corners&) = default;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;

  float Right() const { return x + w; }
  float Bottom() const { return y + h; }
  Point Origin() const { return {x, y}; }
  Point Center() const { return {x + w / 2, y + h / 2}; }
  Size GetSize() const { return {w, h}; }
  bool Empty() const { return w <= 0 || h <= 0; }
  bool Contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
  Rect Inset(const Insets& i) const {
    return {x + i.left, y + i.top, std::max(0.f, w - i.Horizontal()),
            std::max(0.f, h - i.Vertical())};
  }
  Rect Outset(float d) const { return {x - d, y - d, w + 2 * d, h + 2 * d}; }
  Rect Translated(float dx, float dy) const { return {x + dx, y + dy, w, h}; }
  Rect Intersect(const Rect& o) const {
    float l = std::max(x, o.x), t = std::max(y, o.y);
    float r = std::min(Right(), o.Right()), b = std::min(Bottom(), o.Bottom());
    return {l, t, std::max(0.f, r - l), std::max(0.f, b - t)};
  }
  Rect Union(const Rect& o) const {
    if (Empty()) return o;
    if (o.Empty()) return *this;
    float l = std::min(x, o.x), t = std::min(y, o.y);
    return {l, t, std::max(Right(), o.Right()) - l, std::max(Bottom(), o.Bottom()) - t};
  }
};

// An sRGB colour with straight (not premultiplied) 8-bit alpha.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;

  static constexpr Color Rgb(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }
  static constexpr Color Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {r, g, b, a}; }
  // 0xRRGGBB with full alpha.
  static constexpr Color FromRgb(uint32_t v) {
    return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
  }
  // "#RRGGBB" or "#RRGGBBAA", hexadecimal digits of either case; nothing else.
  static std::optional<Color> Hex(std::string_view s);
  // "#rrggbb" or "#rrggbbaa" (the alpha pair only when not opaque).
  std::string ToHex() const;

  bool Transparent() const { return a == 0; }
  Color WithAlpha(uint8_t alpha) const { return {r, g, b, alpha}; }
  // Alpha multiplied by f, rounded to the nearest of 0..255.
  Color WithAlphaScaled(float f) const {
    float v = std::round(float(a) * f);
    return {r, g, b, uint8_t(std::clamp(v, 0.f, 255.f))};
  }
  // Straight interpolation of every channel, t in 0..1.
  static Color Mix(Color from, Color to, float t);
};

// Printing for test failure messages and logs.
std::ostream& operator<<(std::ostream& os, const Point& p);
std::ostream& operator<<(std::ostream& os, const Size& s);
std::ostream& operator<<(std::ostream& os, const Rect& r);
std::ostream& operator<<(std::ostream& os, const Color& c);

}  // namespace sonavel::framework
