// The tray drawing as SVG text: the icon (a disc cut by radio rings and a
// tower), its ring frames and its pause badge, rendered to PNG with librsvg.
//
//   std::string svg = pausedSVG(traySVG(/*dark=*/true));
//   SONAVEL_ASSIGN_OR_RETURN(std::string png, renderTraySVG(svg));
//
// Every variant the program shows is fixed, so the build renders them all
// once (tray_pngs_main.cpp) and the program serves those bytes; rendering at
// run time is only the fallback for a variant the build did not make. The
// names here are the ones both sides look the made PNGs up by.
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::shell {

// The tray drawing as SVG text, 18 × 18 points: a white disc for a dark
// panel, a black one for a light panel.
std::string traySVG(bool dark);

// Frame `frame` (any integer, taken modulo 8) of the rings: the drawing with
// its ring group replaced; unchanged when the group is missing.
std::string rippleSVG(std::string_view svg, int frame);
// The drawing with the pause badge; unchanged when an anchor is missing.
std::string pausedSVG(std::string_view svg);

// Renders SVG text at 18 × 18 points, scale 2 (36 × 36 pixels, transparent
// background), as PNG bytes.
base::Result<std::string> renderTraySVG(std::string_view svg);

// The file name of the made PNG of the static icon ("tray-dark-paused.png")
// and of ring frame `frame` (0 to 7: "tray-light-frame-3.png").
std::string trayIconFile(bool dark, bool paused);
std::string trayFrameFile(bool dark, int frame);

}  // namespace sonavel::shell
