/*
 * Builds the tray icon as SVG text, derives its paused and ring-frame variants by editing that
 * text, and renders the result to PNG. traySVG makes the base; rippleSVG and pausedSVG find their
 * places in it by searching for literal markup, so a change to the base must keep those anchors.
 * Input without the anchors comes back unchanged instead of failing. Only renderTraySVG can return
 * an error.
 */
#include "shell/tray/tray_svg.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "framework/image/svg.h"
#include "framework/paint/png.h"

namespace sonavel::shell {

namespace {

// traySVG writes this text and rippleSVG searches for it byte for byte, so both must use the one
// constant.
constexpr std::string_view kRingGroup =
    R"(<g fill="none" stroke="#000000" stroke-width="4.78125">)";

}  // namespace

std::string traySVG(bool dark) {
  // The disc is drawn through a luminance mask: what is black in the mask
  // (rings, emitter, tower) is cut out of the disc.
  const char* fill = dark ? "#FFFFFF" : "#000000";
  // The view box is centred on the disc (64, 59). The disc's line needs the longer raw string
  // delimiter because url(#tray-cut)" contains the sequence that ends a plain one.
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" viewBox="6.625 1.625 114.75 114.75">)"
      R"(<defs><mask id="tray-cut" maskUnits="userSpaceOnUse" x="6.625" y="1.625" width="114.75" height="114.75" style="mask-type:luminance">)"
      R"(<rect x="6.625" y="1.625" width="114.75" height="114.75" fill="#FFFFFF"/>)"
      "{}"
      R"(<circle cx="64" cy="59" r="12"/><circle cx="64" cy="59" r="25"/><circle cx="64" cy="59" r="38"/></g>)"
      R"(<circle cx="64" cy="58.7" r="5.2" fill="#000000"/>)"
      R"(<g fill="none" stroke="#000000" stroke-linecap="round">)"
      R"(<path stroke-width="9" d="M61 66 Q56 88 45 105"/><path stroke-width="9" d="M67 66 Q72 88 83 105"/>)"
      R"(<path stroke-width="4.5" d="M57 80 H71 M52 93 H76"/></g>)"
      R"(</mask></defs>)"
      R"svg(<circle cx="64" cy="59" r="51" fill="{}" mask="url(#tray-cut)"/>)svg"
      R"(</svg>)",
      kRingGroup, fill);
}

std::string rippleSVG(std::string_view svg, int frame) {
  size_t open = svg.find(kRingGroup);
  if (open == std::string_view::npos) return std::string(svg);
  // The ring group holds no nested group, so the first closing tag after it is its own.
  size_t close = svg.find("</g>", open + kRingGroup.size());
  if (close == std::string_view::npos) return std::string(svg);
  std::string rings;
  for (int i = 0; i < 3; ++i) {
    // The rings sit a third of a cycle apart. Eight frames move a ring by exactly one third, onto
    // its neighbour's place, so frame 8 equals frame 0 and the loop has no jump.
    double phase = std::fmod((frame * 0.125 + i) / 3.0, 1.0);
    // fmod keeps the sign, so a negative frame is brought back into 0..1.
    if (phase < 0) phase += 1.0;
    // Fades in over the first fifth and out over the last 0.3. In frame 0 the phases 0, 0.33 and
    // 0.67 give 0, 1 and 1, so two rings are drawn.
    double intensity = std::min({1.0, phase / 0.2, (1.0 - phase) / 0.3});
    if (intensity < 0.08) continue;
    // In the mask black cuts fully and white not at all: intensity 1 gives 00, 0.5 gives 80.
    long grey = std::lround((1.0 - intensity) * 255.0);
    rings += fmt::format(R"(<circle cx="64" cy="59" r="{:.2f}" stroke="#{:02X}{:02X}{:02X}"/>)",
                         8 + 38 * phase, grey, grey, grey);
  }
  std::string out(svg.substr(0, open));
  out += kRingGroup;
  out += rings;
  out += "</g>";
  out += svg.substr(close + 4);
  return out;
}

// The first fill="#RRGGBB" that a mask= follows: the colour of the masked
// glyph.
std::optional<std::string> maskedFill(std::string_view svg) {
  constexpr std::string_view open = "fill=\"#", close = "\" mask=";
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t at = svg.find(open); at != std::string_view::npos; at = svg.find(open, at + 1)) {
    std::string_view digits = svg.substr(at + open.size(), 6);
    // The length check comes first: it keeps the second substr within the text. Fills inside the
    // mask are passed over, since no mask attribute follows them.
    if (digits.size() == 6 && std::ranges::all_of(digits, hex) &&
        svg.substr(at + open.size() + 6).starts_with(close)) {
      return std::string("#").append(digits);
    }
  }
  return std::nullopt;
}

std::string pausedSVG(std::string_view svg) {
  std::optional<std::string> fill = maskedFill(svg);
  if (!fill) return std::string(svg);
  const std::string& colour = *fill;
  size_t mask = svg.find("</mask>");
  size_t defs = svg.find("</defs>");
  size_t end = svg.rfind("</svg>");
  if (mask == std::string_view::npos || defs == std::string_view::npos ||
      end == std::string_view::npos) {
    return std::string(svg);
  }
  // Cut from the disc with radius 25 around a badge of radius 20, leaving a clear gap of 5.
  std::string hole = fmt::format(R"(<circle cx="{:.1f}" cy="{:.1f}" r="{:.1f}" fill="#000000"/>)",
                                 99.0, 94.0, 25.0);
  std::string area = fmt::format(R"(x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}")", 79.0,
                                 74.0, 40.0, 40.0);
  std::string bars;
  // The bars span 91.5 to 97.5 and 100.5 to 106.5, symmetric about the badge's centre at 99.
  for (double x : {91.5, 100.5}) {
    bars += fmt::format(
        R"(<rect x="{:.1f}" y="{:.1f}" width="6" height="20" rx="1.5" fill="#000000"/>)", x, 84.0);
  }
  std::string barMask = fmt::format(
      R"(<mask id="tray-pause-bars" maskUnits="userSpaceOnUse" {} style="mask-type:luminance"><rect {} fill="#FFFFFF"/>{}</mask>)",
      area, area, bars);
  std::string badge = fmt::format(
      R"svg(<circle cx="{:.1f}" cy="{:.1f}" r="{:.1f}" fill="{}" mask="url(#tray-pause-bars)"/>)svg",
      99.0, 94.0, 20.0, colour);

  // Insert from the back so the earlier offsets stay valid; the anchors may
  // come in any order.
  std::array<std::pair<size_t, std::string*>, 3> at{
      {{mask, &hole}, {defs, &barMask}, {end, &badge}}};
  std::sort(at.begin(), at.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out(svg);
  for (auto& [pos, text] : at) out.insert(pos, *text);
  return out;
}

base::Result<std::string> renderTraySVG(std::string_view svg) {
  SONAVEL_ASSIGN_OR_RETURN(framework::image::VectorImage img,
                           framework::image::VectorImage::Parse(svg));
  // Twice the SVG's nominal 18 by 18 size.
  SONAVEL_ASSIGN_OR_RETURN(framework::image::Bitmap px, img.RasterizeTo(36, 36));
  return framework::paint::EncodePng(px);
}

std::string trayIconFile(bool dark, bool paused) {
  return fmt::format("tray-{}{}.png", dark ? "dark" : "light", paused ? "-paused" : "");
}

std::string trayFrameFile(bool dark, int frame) {
  return fmt::format("tray-{}-frame-{}.png", dark ? "dark" : "light", frame);
}

}  // namespace sonavel::shell
