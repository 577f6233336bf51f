// The surface of the panel's popovers: the toolkit's popover is a bare
// anchored layer, so its content draws its own card.
//
//   tk::El box = c.Column("pick").Radius(12).Background(popoverBack(f.pal));
//   popoverShadows(box, f.pal);
#pragma once

#include "framework/ui/ctx.h"
#include "ui/palette.h"

namespace sonavel::ui {

namespace tk = framework::ui;
using framework::Color;

inline Color popoverBack(const Palette& p) {
  return p.Dark ? Color::Rgba(0x28, 0x28, 0x2C, 255) : Color::Rgba(0xF2, 0xF2, 0xF4, 255);
}

inline void popoverShadows(tk::El e, const Palette& p) {
  e.Shadow({.spread = 0.5f, .color = p.Hairline});
  e.Shadow({.x = 0, .y = 10, .blur = 30, .color = Color::Rgba(0, 0, 0, 64)});
}

}  // namespace sonavel::ui
