/*
 * Builds colour palettes from fixed light and dark tables, from artwork tokens, or from a single
 * hue such as a genre's. Palettes from tokens or a hue start as BasePalette, overwrite some of its
 * colours, and end in readable(), which shifts Muted until it contrasts with the panel. That call
 * must come last, because it measures against PanelSolid, Field and Hover as they then stand. Row
 * inks are computed on demand from a finished palette. Picture bytes reduce to one hue, a value
 * that HuePalette can take. The only shared state is a constant genre table.
 */
#include "ui/palette.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "artwork/fetcher.h"
#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "framework/image/decode.h"

namespace sonavel::ui {
namespace {

constexpr Color Rgb(uint32_t v) { return Color::FromRgb(v); }
constexpr Color Rgba(uint32_t v, uint8_t a) {
  return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), a};
}

struct genreRow {
  std::string_view id;
  genre g;
};
// The "custom" row must stay last, because Custom() takes the final row as the fallback for
// unknown ids.
constexpr genreRow kGenres[] = {
    {"jazz", {Rgb(0x3E7CB1), "music"}},       {"rock", {Rgb(0xC2410C), "zap"}},
    {"pop", {Rgb(0xDB2777), "star"}},         {"electronic", {Rgb(0x7C3AED), "wave"}},
    {"classical", {Rgb(0x6B5B3E), "violin"}}, {"folk", {Rgb(0x15803D), "leaf"}},
    {"hiphop", {Rgb(0xB45309), "phones"}},    {"news", {Rgb(0x475569), "news"}},
    {"sports", {Rgb(0x0F766E), "ball"}},      {"world", {Rgb(0x0E7490), "globe"}},
    {"ambient", {Rgb(0x4F46E5), "moon"}},     {"talk", {Rgb(0x475569), "mic"}},
    {"custom", {Rgb(0x52525B), "radio"}},
};
const genre& Custom() { return kGenres[std::size(kGenres) - 1].g; }

const genreRow* Find(std::string_view id) {
  for (const genreRow& r : kGenres) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Undoes the sRGB curve for one channel given as a fraction, with a straight line near black and a
// power above it.
double Linear(double x) { return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); }

uint8_t Round8(double v) {
  // Halves away from zero, then into 8 bits.
  double r = std::round(v);
  // The clamp comes before the cast, since converting a double outside 0 to 255 to uint8_t is
  // undefined.
  return uint8_t(std::clamp(r, 0.0, 255.0));
}

}  // namespace

const genre& genreOf(std::string_view id) {
  const genreRow* r = Find(id);
  return r ? r->g : Custom();
}

bool hasGenre(std::string_view id) { return Find(id) != nullptr; }

uint8_t alphaOf(float x) {
  if (x <= 0) return 0;
  if (x >= 1) return 255;
  return uint8_t(int(x * 255.0f + 0.5f));
}

Color withAlpha(Color c, float k) {
  c.a = alphaOf(float(c.a) / 255.0f * k);
  return c;
}

Color mix(Color a, Color b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto m = [t](uint8_t x, uint8_t y) {
    return uint8_t(int(float(x) * (1 - t) + float(y) * t + 0.5f));
  };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

// The background counts as opaque and its own alpha is ignored. White with alpha 20 over a channel
// of 30 gives 27.65 + 20 + 0.5, cut to 48.
Color composite(Color fg, Color bg) {
  float t = float(fg.a) / 255.0f;
  auto m = [t](uint8_t f, uint8_t b) {
    return uint8_t(int(float(b) * (1 - t) + float(f) * t + 0.5f));
  };
  return {m(fg.r, bg.r), m(fg.g, bg.g), m(fg.b, bg.b), 255};
}

std::tuple<double, double, double> rgbHSL(Color c) {
  double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double d = mx - mn, l = (mx + mn) / 2;
  // Greys leave here, which also keeps black and white from dividing by zero in the saturation
  // below.
  if (d == 0) return {0, 0, 100 * l};
  double h;
  if (mx == r) {
    // fmod keeps the sign of its dividend, so 6 is added first. For #FF0080 the term is -0.50,
    // which becomes 5.50, or about 330 degrees.
    h = std::fmod((g - b) / d + 6, 6);
  } else if (mx == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  double s = d / (1 - std::abs(2 * l - 1));
  return {h * 60, 100 * s, 100 * l};
}

std::tuple<double, double, double> hslRGB(double h, double s, double l) {
  s /= 100;
  l /= 100;
  double a = s * std::min(l, 1 - l);
  // One formula serves all channels, with offsets 0, 8 and 4 for red, green and blue. For 210, 50,
  // 40 the spread a is 0.2, k is 7, 3 and 11, and the channels are 0.2, 0.4 and 0.6. The hue must
  // not be negative, because fmod would then give a negative k.
  auto f = [&](double n) {
    double k = std::fmod(n + h / 30, 12);
    return l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
  };
  return {f(0), f(8), f(4)};
}

Color hsl(double h, double s, double l, double a) {
  auto [r, g, b] = hslRGB(h, s, l);
  return {Round8(r * 255), Round8(g * 255), Round8(b * 255), alphaOf(float(a))};
}

Color parseHex(std::string_view hex) {
  if (hex.size() != 7) return {};
  auto c = Color::Hex(hex);
  return c ? *c : Color{};
}

double lum(Color c) {
  return 0.2126 * Linear(c.r / 255.0) + 0.7152 * Linear(c.g / 255.0) + 0.0722 * Linear(c.b / 255.0);
}

double ratio(Color a, Color b) {
  double la = lum(a), lb = lum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Color onColor(double h, double s, double l) {
  auto [r, g, b] = hslRGB(h, s, l);
  double L = 0.2126 * Linear(r) + 0.7152 * Linear(g) + 0.0722 * Linear(b);
  double y = L + 0.05;
  // Compares the contrast of white, 1.05 / y, with that of black, y / 0.05. They meet at y of
  // about 0.229, so a luminance above about 0.179 takes the dark ink.
  return 1.05 / y >= y / 0.05 ? Rgb(0xFFFFFF) : Rgb(0x0B0B0D);
}

double hexHue(Color c) {
  double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double d = mx - mn;
  if (d == 0) return 0;
  double h;
  if (mx == r) {
    h = std::fmod((g - b) / d, 6);  // keeps the sign of its dividend
  } else if (mx == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  // Adding 360 lifts negative hues from the red branch, and the final fmod turns a rounded 360
  // into 0. #FF0080 gives -30.12, then 329.88, then 330.
  return std::fmod(std::round(h * 60 + 360), 360);
}

double GenreHue(std::string_view id) {
  const genreRow* r = Find(id);
  // Custom does have a coloured row, but here it means no genre hue. GenrePalette goes through
  // genreOf instead and so uses that row's hue.
  if (!r || id == "custom") return -1;
  return hexHue(r->g.color);
}

Palette basePalette(bool dark) {
  Palette p;
  p.Dark = dark;
  if (dark) {
    p.Accent = Rgb(0x0A84FF);
    p.AccentText = Rgb(0x0B0B0D);
    p.PanelSolid = Rgb(0x1E1E20);
    p.Text = Rgb(0xF2F2F5);
    p.Muted = Rgb(0xA1A1A6);
    p.Tert = Rgb(0x6E6E73);
    p.Sep = Rgba(0xFFFFFF, 0x17);
    p.Field = Rgba(0xFFFFFF, 0x14);
    p.Hover = Rgba(0xFFFFFF, 0x12);
    p.Press = Rgba(0xFFFFFF, 0x1F);
    p.Surface = Rgb(0x2A2A2D);
    p.Hairline = Rgba(0xFFFFFF, 0x29);
    p.Live = Rgb(0xFF6369);
    p.Danger = Rgb(0xFF6369);
    p.Warning = Rgb(0xFFB340);
  } else {
    p.Accent = Rgb(0x0069DB);
    p.AccentText = Rgb(0xFFFFFF);
    p.PanelSolid = Rgb(0xF6F6F7);
    p.Text = Rgb(0x1C1C1E);
    p.Muted = Rgb(0x6E6E73);
    p.Tert = Rgb(0xA1A1A6);
    p.Sep = Rgba(0x000000, 0x14);
    p.Field = Rgba(0x000000, 0x0E);
    p.Hover = Rgba(0x000000, 0x0D);
    p.Press = Rgba(0x000000, 0x17);
    p.Surface = Rgb(0xFFFFFF);
    p.Hairline = Rgba(0x000000, 0x2E);
    p.Live = Rgb(0xE5484D);
    p.Danger = Rgb(0xC42B31);
    p.Warning = Rgb(0x9A5200);
  }
  return p;
}

Palette BasePalette(bool dark) { return basePalette(dark).readable(); }

Color dangerSub(const Palette& p) { return p.Dark ? Rgb(0x3A1D1F) : Rgb(0xFDECEC); }

Palette Palette::readable() const {
  Palette p = *this;
  // ratio ignores alpha, so the translucent Field and Hover are painted over the panel before they
  // are measured.
  const std::array<Color, 4> backgrounds = {p.PanelSolid, composite(p.Field, p.PanelSolid),
                                            composite(p.Hover, p.PanelSolid), dangerSub(p)};
  auto [h, s, l] = rgbHSL(p.Muted);
  // Hue and saturation stay fixed while l moves unrounded, so 8-bit rounding does not add up over
  // the steps. The limit ends the search on panels where no lightness reaches 4.5; the last
  // attempt is then returned.
  for (int i = 0; i < 60; ++i) {
    bool ok = std::all_of(backgrounds.begin(), backgrounds.end(),
                          [&](Color bg) { return ratio(p.Muted, bg) >= 4.5; });
    if (ok) break;
    l += p.Dark ? 1 : -1;
    p.Muted = hsl(h, s, l, 1);
  }
  return p;
}

Palette Palette::highContrast() const {
  Palette p = *this;
  p.Muted = composite(withAlpha(p.Text, 0.8f), p.PanelSolid);
  p.Sep = withAlpha(p.Sep, 2);
  p.Hairline = withAlpha(p.Hairline, 2);
  return p;
}

Palette PaletteFromTokens(const artwork::Tokens& t) {
  Palette p = BasePalette(t.Dark);
  // Each token keeps its channels; its alpha passes the alpha rule (A/255
  // gives back A).
  auto take = [](Color c) { return withAlpha(c, 1); };
  p.Accent = take(t.Accent);
  p.AccentText = take(t.AccentText);
  p.PanelSolid = take(t.PanelSolid);
  p.Text = take(t.Text);
  p.Muted = take(t.Muted);
  p.Sep = take(t.Separator);
  p.Field = take(t.Field);
  p.Hover = take(t.Hover);
  // Tert is taken before readable() may move Muted, so it follows the token's colour. Live, Danger
  // and Warning are not set here and keep their base values.
  p.Tert = mix(p.Muted, p.PanelSolid, 0.45f);
  p.Surface = mix(p.PanelSolid, Rgb(0xFFFFFF), t.Dark ? 0.05f : 0.6f);
  p.Hairline = withAlpha(p.Sep, 1.6f);
  p.Press = withAlpha(p.Hover, 1.7f);
  return p.readable();
}

Palette HuePalette(bool dark, double h) {
  Palette p = BasePalette(dark);
  if (dark) {
    p.Accent = hsl(h, 40.3, 72, 1);
    // onColor must get the same three numbers as Accent above, or the ink is chosen for another
    // colour.
    p.AccentText = onColor(h, 40.3, 72);
    p.PanelSolid = hsl(h, 19.5, 11, 1);
    p.Text = hsl(h, 11.7, 94, 1);
    p.Muted = hsl(h, 10.4, 70, 1);
    p.Sep = hsl(h, 19.5, 85, 0.11);
    p.Field = hsl(h, 19.5, 85, 0.09);
    p.Hover = hsl(h, 19.5, 85, 0.07);
  } else {
    p.Accent = hsl(h, 32.5, 32, 1);
    p.AccentText = onColor(h, 32.5, 32);
    p.PanelSolid = hsl(h, 19.5, 93, 1);
    p.Text = hsl(h, 16.25, 12, 1);
    p.Muted = hsl(h, 10.4, 38, 1);
    p.Sep = hsl(h, 13, 25, 0.14);
    p.Field = hsl(h, 16.25, 30, 0.08);
    p.Hover = hsl(h, 16.25, 30, 0.07);
  }
  return p.readable();
}

Palette GenrePalette(std::string_view id, bool dark) {
  return HuePalette(dark, hexHue(genreOf(id).color));
}

std::pair<double, bool> logoHueOf(const framework::image::Bitmap& img) {
  int w = img.Width(), h = img.Height();
  if (w <= 0 || h <= 0) return {0, false};
  // Samples roughly 32 rows and columns: a height of 100 gives a step of 3 and 34 rows, and sides
  // below 64 are read in full.
  int ys = h / 32 >= 2 ? h / 32 : 1, xs = w / 32 >= 2 ? w / 32 : 1;
  std::array<double, 36> bins{};
  double total = 0;
  for (int y = 0; y < h; y += ys) {
    for (int x = 0; x < w; x += xs) {
      Color c = img.Pixel(x, y);
      // Skips pixels less than half opaque: alpha 127 scales to 32639 and is dropped, while 128
      // gives 32896 and counts.
      if (int(c.a) * 257 < 32768) continue;
      double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
      double mx = std::max({r, g, b}), mn = std::min({r, g, b});
      if (mx == mn) continue;
      double l = (mx + mn) / 2;
      // Leaving out near black and near white also keeps the divisor below away from zero.
      if (l < 0.08 || l > 0.95) continue;
      double s = (mx - mn) / (1 - std::abs(2 * l - 1));
      if (s < 0.25) continue;
      Color opaque = {uint8_t(r * 255), uint8_t(g * 255), uint8_t(b * 255), 255};
      // hexHue returns 0 to 359, so the bin is 0 to 35. Each sample weighs its saturation, so
      // vivid pixels count more.
      int bin = int(hexHue(opaque)) / 10;
      bins[size_t(bin)] += s;
      total += s;
    }
  }
  // Takes at least three fully saturated samples, or twelve at the lowest accepted saturation of
  // 0.25.
  if (total < 3) return {0, false};
  size_t best = 0;
  for (size_t i = 1; i < bins.size(); ++i) {
    if (bins[i] > bins[best]) best = i;
  }
  double sx = 0, sy = 0;
  // The peak bin and its neighbours are averaged as vectors because hues wrap: centres 355 and 5
  // should meet at 0, not at 180. Adding 36 keeps the index from going negative when the peak is
  // bin 0.
  for (int d = -1; d <= 1; ++d) {
    size_t i = (best + size_t(36 + d)) % 36;
    double theta = (10.0 * double(i) + 5) * M_PI / 180;
    sx += bins[i] * std::cos(theta);
    sy += bins[i] * std::sin(theta);
  }
  double hue = std::fmod(std::atan2(sy, sx) * 180 / M_PI + 360, 360);
  return {hue, true};
}

std::pair<double, bool> logoHue(std::span<const uint8_t> bytes) {
  std::string data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A failed check or decode reads as no hue, not as an error.
  if (!artwork::Check(artwork::Bytes(std::move(data)), 16777216)) return {0, false};
  framework::image::Limits limits;
  limits.maxPixels = 16777216;
  auto img = framework::image::Decode(bytes, limits);
  if (!img) return {0, false};
  return logoHueOf(*img);
}

Color currentTint(const Palette& p) { return composite(withAlpha(p.Accent, 0.14f), p.PanelSolid); }

Color listCurrentSub(const Palette& p) {
  Color tint = currentTint(p);
  // Moves from Muted to Text in tenths and takes the first colour that reaches 4.6, so the ink
  // stays as quiet as the tint allows.
  for (int i = 0; i <= 10; ++i) {
    Color c = mix(p.Muted, p.Text, float(i) / 10.0f);
    if (ratio(c, tint) >= 4.6) return c;
  }
  return p.Text;
}

Color coverCurrentSub(const Palette& p) {
  // The bound lies slightly above 1 because repeated single-precision additions drift, and the
  // fully opaque step could otherwise be missed.
  for (float f = 0.82f; f <= 1.001f; f += 0.02f) {
    Color c = composite(withAlpha(p.AccentText, f), p.Accent);
    if (ratio(c, p.Accent) >= 4.6) return c;
  }
  return p.AccentText;
}

Color compactSubInk(const Palette& p) { return composite(withAlpha(p.Text, 0.78f), p.PanelSolid); }

Color placeholderColor(std::string_view name) {
  std::string t = base::unicode::SimpleLower(base::unicode::TrimWhiteSpace(name));
  uint32_t hash = 2166136261u;
  for (char ch : t) {
    // The cast stops bytes above 0x7F from being sign-extended, which would tie the hash to the
    // platform's char type. Unsigned overflow in the next step wraps by definition.
    hash ^= static_cast<unsigned char>(ch);
    hash *= 16777619u;
  }
  return hsl(double(hash % 360), 55, 38, 1);
}

}  // namespace sonavel::ui
