/*
 * Turns a skin's declared look into calls on toolkit elements. Colours go through ResolveColor,
 * which tries the plan's token value first and falls back to a role of the toolkit theme, so a
 * null plan still gives usable colours. ApplyStyle sets a node's base look and then lays the
 * matching state styles over it, so later calls override earlier ones. DrawSlider resolves its
 * colours while the element is built and leaves only geometry to the paint callback. The functions
 * keep no state between calls apart from constant lookup tables.
 */
#include "ui/engine/styles.h"

#include <algorithm>
#include <map>

#include "framework/ui/painter.h"
#include "skin/validate.h"

namespace sonavel::ui::engine {

namespace {

namespace paint = framework::paint;

using role = Color tk::Theme::*;

// Maps token names to pointers to Theme members rather than to colours, so one table built on
// first use serves whichever theme the caller passes. The string_view keys are valid for good
// because they point at string literals. A name left out, such as "control.accent", ends up as the
// accent in ResolveColor.
const std::map<std::string_view, role>& tokenRoles() {
  static const std::map<std::string_view, role> kRoles = {
      {"panel.background", &tk::Theme::background},
      {"window.fallback", &tk::Theme::background},
      {"visualizer.background", &tk::Theme::background},
      {"panel.surface", &tk::Theme::surface},
      {"control.hover", &tk::Theme::surfaceHover},
      {"control.pressed", &tk::Theme::surfacePressed},
      {"panel.separator", &tk::Theme::border},
      {"panel.text", &tk::Theme::text},
      {"meter.needle", &tk::Theme::text},
      {"panel.muted", &tk::Theme::mutedText},
      {"meter.scale", &tk::Theme::mutedText},
      {"control.disabled", &tk::Theme::mutedText},
      {"visualizer.secondary", &tk::Theme::mutedText},
      {"control.accentText", &tk::Theme::accentText},
      {"meter.clip", &tk::Theme::danger},
      {"status.danger", &tk::Theme::danger},
      {"meter.peak", &tk::Theme::warning},
      {"status.warning", &tk::Theme::warning},
      {"status.live", &tk::Theme::success},
      {"status.success", &tk::Theme::success},
  };
  return kRoles;
}

// The callers dereference Color::Hex's result unchecked, so this must accept only what Hex can
// parse. Token references are turned away before validation, which also stops one token from
// leading to another.
bool literal(std::string_view s) {
  static const std::map<std::string, std::string> kNoTokens;
  return !s.starts_with("token:") && skin::ValidColor(s, kNoTokens);
}

// Overlays one state's look on what the element already has; parts the state leaves out keep their
// earlier values.
void applySurfaceStyle(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
                       const skin::SurfaceStyle& s) {
  ApplyFill(e, plan, theme, s.fill);
  ApplyBorder(e, plan, theme, s.border);
  if (!s.shadow.empty()) {
    // ApplyShadows adds to the element's list, so the base shadows are dropped first. A state with
    // an empty list skips this and keeps them, which means a state cannot remove shadows.
    e.ClearShadows();
    ApplyShadows(e, plan, theme, s.shadow);
  }
  // Tests presence, not value, so an explicit opacity of 0 is applied.
  if (s.opacity) e.Opacity(static_cast<float>(*s.opacity));
}

}  // namespace

Color ResolveColor(const skin::Plan* plan, const tk::Theme& theme, std::string_view ref) {
  if (ref.starts_with("token:")) {
    const std::string_view name = ref.substr(6);
    if (plan) {
      const std::string value = plan->Token(name);
      // A value that is missing or not a plain colour falls through to the theme role. With
      // panel.text set to "token:control.accent" the result is the theme's text colour, not its
      // accent.
      if (literal(value)) return *Color::Hex(value);
    }
    auto it = tokenRoles().find(name);
    return it == tokenRoles().end() ? theme.accent : theme.*(it->second);
  }
  if (literal(ref)) return *Color::Hex(ref);
  return Color{};
}

std::vector<paint::GradientStop> Stops(const skin::Plan* plan, const tk::Theme& theme,
                                       const std::vector<skin::GradientStop>& stops) {
  std::vector<paint::GradientStop> out;
  out.reserve(stops.size());
  for (const skin::GradientStop& s : stops) {
    out.push_back({static_cast<float>(s.at), ResolveColor(plan, theme, s.color)});
  }
  return out;
}

void ApplyFill(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
               const std::optional<skin::Fill>& fill) {
  if (!fill) return;
  // A gradient wins over a plain colour when the fill has both.
  if (fill->gradient) {
    const skin::Gradient& g = *fill->gradient;
    if (g.kind == "radial") {
      e.Background(paint::Fill::Radial(Stops(plan, theme, g.stops)));
    } else {
      // Each kind other than "radial" is drawn as linear, and only this branch uses the angle.
      e.Background(paint::Fill::Linear(static_cast<float>(g.angle), Stops(plan, theme, g.stops)));
    }
    return;
  }
  e.Background(ResolveColor(plan, theme, fill->color));
}

void ApplyBorder(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
                 const std::optional<skin::Border>& border) {
  // A zero or negative width leaves the element's border as it was, so a state style cannot take
  // away a base border this way.
  if (!border || border->width <= 0) return;
  e.Border(static_cast<float>(border->width), ResolveColor(plan, theme, border->color));
}

void ApplyShadows(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
                  const std::vector<skin::Shadow>& shadows) {
  for (const skin::Shadow& s : shadows) {
    e.Shadow({.x = static_cast<float>(s.x),
              .y = static_cast<float>(s.y),
              .blur = static_cast<float>(s.blur),
              .spread = static_cast<float>(s.spread),
              .color = ResolveColor(plan, theme, s.color),
              .inset = s.inset});
  }
}

void ApplyTextStyle(tk::El e, const skin::Plan* plan, const tk::Theme& theme,
                    const std::optional<skin::TextStyle>& style, const TextEnv& env) {
  if (!style) return;
  const double scale = env.textScale > 0 ? env.textScale : 1;
  // The font changes only when the plan knows it and its family is in the registered set;
  // otherwise the element keeps its current family.
  if (!style->font.empty() && plan && plan->Font(style->font) && env.fonts) {
    const std::string family = plan->FontFamily(style->font);
    if (env.fonts->contains(family)) e.FontFamily(family);
  }
  // Size 12 at text scale 1.5 gives 18. Letter spacing below is not scaled, while line height is a
  // multiple of the font size.
  if (style->size > 0) e.FontSize(static_cast<float>(style->size * scale));
  if (style->weight > 0) e.FontWeight(static_cast<int>(style->weight));
  if (!style->color.empty()) e.TextColor(ResolveColor(plan, theme, style->color));
  if (style->letterSpacing != 0) e.LetterSpacing(static_cast<float>(style->letterSpacing));
  if (style->lineHeight != 0) {
    e.LineHeight(framework::text::LineHeight::Times(static_cast<float>(style->lineHeight)));
  }
  if (style->align == "start") e.TextAlign(framework::text::Align::Start);
  if (style->align == "center") e.TextAlign(framework::text::Align::Center);
  if (style->align == "end") e.TextAlign(framework::text::Align::End);
}

// The order of the state styles decides conflicts: for a hovered, disabled element with hover
// opacity 0.9 and disabled opacity 0.4, 0.4 stays. A hover fill survives if the disabled style has
// none.
void ApplyStyle(tk::El e, const skin::Plan* plan, const tk::Theme& theme, bool enabled,
                const skin::Node& node, const TextEnv& env) {
  ApplyFill(e, plan, theme, node.fill);
  ApplyBorder(e, plan, theme, node.border);
  ApplyShadows(e, plan, theme, node.shadow);
  ApplyTextStyle(e, plan, theme, node.textStyle, env);
  if (!node.states) return;
  const skin::StateStyles& s = *node.states;
  if (s.hover && e.Hovered()) applySurfaceStyle(e, plan, theme, *s.hover);
  if (s.focus && e.Focused()) applySurfaceStyle(e, plan, theme, *s.focus);
  if (s.pressed && e.Pressed()) applySurfaceStyle(e, plan, theme, *s.pressed);
  if (s.disabled && !enabled) applySurfaceStyle(e, plan, theme, *s.disabled);
}

// Empty or unknown values match no line and leave the element's alignment untouched.
void ApplyAlign(tk::El e, const skin::Node& node) {
  const std::string& m = node.mainAlign;
  if (m == "start") e.Justify(tk::Justify::Start);
  if (m == "center") e.Justify(tk::Justify::Center);
  if (m == "end") e.Justify(tk::Justify::End);
  if (m == "spaceBetween") e.Justify(tk::Justify::SpaceBetween);
  if (m == "spaceAround") e.Justify(tk::Justify::SpaceAround);
  const std::string& x = node.crossAlign;
  if (x == "start") e.Align(tk::Align::Start);
  if (x == "center") e.Align(tk::Align::Center);
  if (x == "end") e.Align(tk::Align::End);
  if (x == "stretch") e.Align(tk::Align::Stretch);
}

void DrawSlider(tk::El e, const skin::Plan* plan, const tk::Theme& theme, double value,
                double minimum, double maximum) {
  const Color track = ResolveColor(plan, theme, "token:panel.separator").WithAlpha(90);
  const Color fill = ResolveColor(plan, theme, "token:control.accent");
  const Color ring = ResolveColor(plan, theme, "token:panel.separator");
  const Color centre = ResolveColor(plan, theme, "token:panel.text");
  // An empty or reversed range gives 0 and avoids dividing by zero; values outside the range stop
  // at the ends.
  const double fraction =
      minimum < maximum ? std::clamp((value - minimum) / (maximum - minimum), 0.0, 1.0) : 0.0;
  // The callback runs after this function has returned, so it captures by value and must not use
  // the plan or theme.
  e.Paint([=](tk::Painter& p, const framework::Rect& r) {
    // Half a thumb, 9, is kept free at each end. At width 218 and fraction 0.5, usable is 200, the
    // fill runs from 9 to 109 and the thumb from 100 to 118, centred on the fill's end.
    const float usable = r.w - 18;
    if (usable <= 0) return;
    const float start = r.x + 9, mid = r.y + r.h / 2;
    const float f = static_cast<float>(fraction);
    p.FillRoundRect({start, mid - 3, usable, 6}, framework::Corners::All(3), track);
    p.FillRoundRect({start, mid - 3, f * usable, 6}, framework::Corners::All(3), fill);
    const float t = r.x + f * usable;
    p.FillRoundRect({t, mid - 9, 18, 18}, framework::Corners::All(9), ring);
    p.FillRoundRect({t + 2, mid - 7, 14, 14}, framework::Corners::All(7), centre);
  });
}

}  // namespace sonavel::ui::engine
