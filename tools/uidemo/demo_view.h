// The UI framework's demo frame: layout, painting and text features on one
// screen. The demo program shows it in a window; its test renders the same
// frame headless and compares the two.
#pragma once

#include <chrono>

#include "framework/image/bitmap.h"
#include "framework/image/svg.h"
#include "framework/ui/ctx.h"
#include "framework/ui/theme.h"

namespace sonavel::tools::uidemo {

namespace ui = framework::ui;

inline constexpr framework::Size kDemoSize{360, 560};
// The frame time the demo uses with a fixed clock (animations stand still).
inline const ui::Time kDemoEpoch = ui::Time{} + std::chrono::hours(1000);

struct Assets {
  framework::image::Bitmap cover;
  framework::image::VectorImage play, star, globe;
};

// What the demo's controls change (a button counts its presses).
struct DemoState {
  int presses = 0;
};

// Pictures made in code (no files): a colour ramp cover and three icons.
Assets MakeAssets();
ui::Theme DemoTheme();
void DemoView(ui::Ctx& c, const Assets& a, DemoState& s);
// The frame as it first shows (nothing pressed).
void DemoView(ui::Ctx& c, const Assets& a);

}  // namespace sonavel::tools::uidemo
