// Virtual lists: long lists draw only the rows near the visible part of
// their scroll view. A `vlist` (one per list, kept by the panel) computes
// that window of row indices each frame; its anchor, a zero-height element
// at the list's start, measures the list's real top inside the scrolled
// content when it is painted and asks for one more frame when the window was
// computed from a stale top.
//
//   auto [first, end] = panel.rowsV.window(n, 48 * k, estTop, scroll.offset.y, 620 + pullH);
//   panel.rowsV.anchor(c, scroll);
//   c.Spacer(first * h);  for (int i = first; i < end; ++i) row(i);  c.Spacer((n - end) * h);
//
// The pull grip (Panel::pullGrip) is here too: the handle at the panel's
// bottom centre that drags the panel taller.
//
// UI thread only.
#pragma once

#include <span>
#include <utility>

#include "framework/ui/controls.h"
#include "framework/ui/ctx.h"

namespace sonavel::ui {

// Rows drawn beyond the visible ones on each side.
inline constexpr int kWindowSlack = 6;

struct vlist {
  float top = 0;      // the list's top in the scrolled content, last measured
  bool seen = false;  // top was measured
  float used = 0;     // the top this frame's window used

  // Rows of equal height h: [first, end) of the rows to draw.
  std::pair<int, int> window(int n, float h, float estTop, float scroll, float view);
  // Rows of different heights (n + 1 increasing offsets from the list's top).
  std::pair<int, int> windowOffsets(std::span<const float> offsets, float estTop, float scroll,
                                    float view);
  // Places the zero-height anchor keyed "vanchor" at the list's start,
  // inside the scroll view. Its paint step takes its painted y, adds the
  // vertical offset the view was laid out with and subtracts the view's own
  // top (from the last frame's bounds of the element keyed `viewKey`; 0 when
  // none is given, for a view at the top of the window), stores that in
  // `top`, and asks for one more frame when it differs from `used` by more
  // than 0.5.
  void anchor(framework::ui::Ctx& c, const framework::ui::ScrollState& s,
              std::string_view viewKey = {});
};

// The rows overlapping [scroll, scroll + view) of a list at `top`, widened
// by six rows each side and clamped.
std::pair<int, int> visibleRangeOffsets(std::span<const float> offsets, float top, float scroll,
                                        float view);

}  // namespace sonavel::ui
