/*
 * Builds the light and dark palettes as plain values, each from a default `Theme`. Both fill the
 * same colour roles, so a role added to `Theme` needs a value in each; scroll bar, font family and
 * font size keep the header's defaults.
 */
#include "framework/ui/theme.h"

namespace sonavel::framework::ui {

Theme Theme::Light() {
  Theme t;
  t.dark = false;
  t.background = Color::FromRgb(0xf5f5f7);
  t.surface = Color::FromRgb(0xffffff);
  // On light, hover and press darken step by step from the white surface.
  t.surfaceHover = Color::FromRgb(0xebebef);
  t.surfacePressed = Color::FromRgb(0xdcdce2);
  t.border = Color::FromRgb(0xd2d2d8);
  t.text = Color::FromRgb(0x1c1c1e);
  t.mutedText = Color::FromRgb(0x6e6e73);
  t.accent = Color::FromRgb(0x2f6fec);
  t.accentText = Color::FromRgb(0xffffff);
  t.danger = Color::FromRgb(0xd32f2f);
  t.warning = Color::FromRgb(0xef8f00);
  t.success = Color::FromRgb(0x2e9d4f);
  return t;
}

Theme Theme::Dark() {
  Theme t;
  t.dark = true;
  t.background = Color::FromRgb(0x1c1c1e);
  t.surface = Color::FromRgb(0x2c2c2e);
  // On dark the steps go the other way: hover and press grow lighter.
  t.surfaceHover = Color::FromRgb(0x3a3a3c);
  t.surfacePressed = Color::FromRgb(0x48484a);
  t.border = Color::FromRgb(0x3f3f43);
  t.text = Color::FromRgb(0xf2f2f7);
  t.mutedText = Color::FromRgb(0x98989f);
  t.accent = Color::FromRgb(0x5b8cff);
  t.accentText = Color::FromRgb(0xffffff);
  t.danger = Color::FromRgb(0xff5a52);
  t.warning = Color::FromRgb(0xffa629);
  t.success = Color::FromRgb(0x3fcf6c);
  return t;
}

}  // namespace sonavel::framework::ui
