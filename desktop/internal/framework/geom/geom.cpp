/*
 * Converts colours to and from hexadecimal text, blends them, and prints the geometry types. Hex
 * and ToHex are inverses: what ToHex writes, Hex reads back to the same colour, and the stream
 * operator for colours goes through ToHex.
 */
#include "framework/geom/geom.h"

#include <fmt/format.h>

#include <ostream>

namespace sonavel::framework {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Color> Color::Hex(std::string_view s) {
  // Seven characters are "#" with three pairs, nine add the alpha pair. With the length fixed
  // here, s[i + 1] below stays in range.
  if (s.size() != 7 && s.size() != 9) return std::nullopt;
  if (s[0] != '#') return std::nullopt;
  // Alpha starts at 255, so a colour without an alpha pair is opaque.
  uint8_t v[4] = {0, 0, 0, 255};
  for (size_t i = 1, k = 0; i < s.size(); i += 2, ++k) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[k] = uint8_t(hi * 16 + lo);
  }
  return Color{v[0], v[1], v[2], v[3]};
}

std::string Color::ToHex() const {
  if (a == 255) return fmt::format("#{:02x}{:02x}{:02x}", r, g, b);
  return fmt::format("#{:02x}{:02x}{:02x}{:02x}", r, g, b, a);
}

Color Color::Mix(Color from, Color to, float t) {
  t = std::clamp(t, 0.f, 1.f);
  auto m = [t](uint8_t x, uint8_t y) {
    // Rounds instead of truncating: 0 to 255 at t 0.5 gives 127.5, stored as 128.
    return uint8_t(std::clamp(std::round(float(x) + (float(y) - float(x)) * t), 0.f, 255.f));
  };
  return {m(from.r, to.r), m(from.g, to.g), m(from.b, to.b), m(from.a, to.a)};
}

std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << "(" << p.x << ", " << p.y << ")";
}
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.w << "x" << s.h; }
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "{" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << "}";
}
std::ostream& operator<<(std::ostream& os, const Color& c) { return os << c.ToHex(); }

}  // namespace sonavel::framework
