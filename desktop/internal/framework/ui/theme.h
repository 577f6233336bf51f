// The theme: colour roles, text defaults and scroll-bar style of a window.
//
// A window's theme is set per window (`Env::theme`); a view may draw a part
// of the tree with a modified copy (`Ctx::WithTheme`). The root element takes
// its text colour, family and size from the theme; everything below inherits
// them unless it sets its own.
//
// Thread safety: a plain value.
#pragma once

#include <algorithm>
#include <string>

#include "framework/geom/geom.h"

namespace sonavel::framework::ui {

struct ScrollbarStyle {
  float width = 8;       // thickness of the bar's hit area
  float thumbWidth = 4;  // thickness of the drawn thumb
  float minThumb = 24;   // shortest thumb
  float inset = 2;       // distance from the view's edge
  Color thumb = Color::Rgba(128, 128, 128, 140);
  Color thumbHover = Color::Rgba(128, 128, 128, 200);
  Color track;  // transparent: no track

  // The band along a view's edge that a bar may cover (its hit area or
  // its thumb, and the inset beside it); none when the style has no bar.
  float Room() const {
    float bar = std::max(width, thumbWidth);
    return bar > 0 ? inset + bar : 0;
  }
};

struct Theme {
  bool dark = false;
  Color background, surface, surfaceHover, surfacePressed, border;
  Color text, mutedText;
  Color accent, accentText;
  Color danger, warning, success;
  ScrollbarStyle scrollbar;
  std::string fontFamily;  // empty: the text component's default family
  float fontSize = 13;

  static Theme Light();
  static Theme Dark();
};

}  // namespace sonavel::framework::ui
