// What a frame is built for: size, scale, time, language, preferences, theme.
//
// The application fills one `Env` per window and frame; the headless test
// context fills it from the test. Views read it through the Ctx.
//
// Thread safety: a plain value.
#pragma once

#include <chrono>
#include <string>

#include "framework/geom/geom.h"
#include "framework/ui/theme.h"

namespace sonavel::framework::ui {

// Frame times come from a monotonic clock; tests choose them freely.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

// The desktop's accessibility and appearance preferences.
struct Preferences {
  float textScale = 1;  // the desktop's text scale as reported (views clamp it)
  bool reduceMotion = false;
  bool reduceTransparency = false;
  bool highContrast = false;
  bool dark = false;
};

struct Env {
  Size size{360, 640};          // logical pixels
  float scale = 1;              // device pixels per logical pixel (HiDPI)
  Time now{};                   // the frame time
  std::string language = "en";  // the UI language tag
  Preferences prefs;
  Theme theme = Theme::Light();
  bool transparent = false;  // the window has per-pixel alpha (rounded corners show)
  // Menu buttons open their menu below the button (popover menus) rather
  // than at the pointer (click menus); the platform decides.
  bool popoverMenus = true;
};

}  // namespace sonavel::framework::ui
