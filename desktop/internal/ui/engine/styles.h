// The look of skin elements: colour references resolved against the skin's
// theme tokens and the toolkit's theme, fills, gradients, borders, shadows,
// text styles, the state styles of buttons and sliders, container
// alignment, and the drawing of skin sliders. The engine applies them to
// every element it builds; native widgets reach `ResolveColor` through
// their frame's Color.
//
//   tk::El e = c.Box(key);
//   engine::ApplyStyle(e, plan, c.Theme(), enabled, node, {.textScale = 1.5, .fonts = &fonts});
//   Color accent = engine::ResolveColor(&plan, c.Theme(), "token:control.accent");
//
// A colour reference is "#RRGGBB", "#RRGGBBAA" or "token:" and a name. A
// token takes the skin theme's value when that is a colour literal (a
// token value that is itself "token:..." is not followed), else the
// toolkit role of the name (panel.background → background, panel.text →
// text, meter.clip → danger, ... any other name → accent). Anything else is
// the transparent empty colour.
//
// Threads: UI thread (the slider's paint callback runs at paint time and
// reads only colours resolved when the element was built).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paint/canvas.h"
#include "framework/ui/ctx.h"
#include "skin/compiler.h"

namespace sonavel::ui::engine {

namespace tk = framework::ui;
using framework::Color;

// What text styles need beyond the node: the text scale (0 or less counts
// as 1) and the package fonts registered with the toolkit.
struct TextEnv {
  double textScale = 1;
  const std::set<std::string>* fonts = nullptr;
};

Color ResolveColor(const skin::Plan* plan, const tk::Theme& theme, std::string_view ref);
std::vector<framework::paint::GradientStop> Stops(const skin::Plan* plan, const tk::Theme& theme,
                                                  const std::vector<skin::GradientStop>& stops);

void ApplyFill(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
               const std::optional<skin::Fill>& fill);
void ApplyBorder(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
                 const std::optional<skin::Border>& border);
void ApplyShadows(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
                  const std::vector<skin::Shadow>& shadows);
void ApplyTextStyle(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
                    const std::optional<skin::TextStyle>& style, const TextEnv& env);
// Fill, border, shadows and text style, then the state styles in the order
// hover, focus, pressed, disabled.
void ApplyStyle(tk::El e, const skin::Plan* plan, const tk::Theme& theme, bool enabled,
                const skin::Node& node, const TextEnv& env);
void ApplyAlign(tk::El e, const skin::Node& node);
// Replaces the element's drawing with the skin slider: a track 6 high with
// radius 3, its fill, and an 18 × 18 thumb ring with a 14 × 14 centre, over
// the width less 18.
void DrawSlider(tk::El e, const skin::Plan* plan, const tk::Theme& theme, double value,
                double minimum, double maximum);

}  // namespace sonavel::ui::engine
