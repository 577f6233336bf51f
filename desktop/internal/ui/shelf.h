// Shelves and the pager: two horizontal navigation pieces of the panel. A
// shelf (`shelfWith`, a method of Panel) is a titled strip that scrolls
// sideways, with arrows on hover or focus, edge fades and snapping to its
// item grid; the pager is a two-page switcher driven by horizontal wheel
// deltas with a damped overscroll, a flip threshold, a lock and an eased
// slide.
//
//   panel.shelfWith(f, {.Key = "disc", .Title = "New", .Count = n, .Gap = 12, .Step = 108,
//                       .Item = [&](int i) { tile(i); }});
//   p.input(now, wheel.dx);                   // each horizontal wheel delta
//   if (p.settle(now)) ...;                   // every frame
//   float dx = p.shown(now, reduce, width);   // offset to draw both pages at
//
// UI thread only. Shelves and the pager keep no timers: they ask the toolkit
// for a frame at the moment they need one.
#pragma once

#include <functional>
#include <string>

#include "framework/ui/controls.h"
#include "framework/ui/env.h"

namespace sonavel::ui {

struct shelfSpec {
  std::string Key;    // the shelf's element keys and kept state derive from it
  std::string Title;  // header title (unless Head is set)
  std::string Label;  // accessible label of the shelf (its heading reads Title)
  int Count = 0;
  float Gap = 0;
  float Step = 0;  // snap stride (item width + gap); 0 or less: no snapping
  std::function<void(int)> Item;
  std::function<void(float inset, float width)> Head;
  std::function<void()> After;
};

// Whether item `i` of a strip of items `width` wide and `gap` apart lies
// within one strip width of what the strip shows, at the offset and view
// width of `s` (`fallbackView` wide before the strip was first laid out).
// A long shelf asks for pictures only for these items, so that a frame of
// hundreds of tiles asks for a handful, not for more than the picture
// caches keep.
bool shelfNear(const framework::ui::ScrollState& s, int i, float width, float gap,
               float fallbackView);

// The offset a strip was last seen at, and when.
struct snapState {
  float x = 0;
  framework::ui::Time at{};
};

struct pager {
  int page = 0;
  float dx = 0;  // pending drag; positive moves towards page 1
  framework::ui::Time at{};
  framework::ui::Time lock{};
  int animFromPage = 0;
  float animDX = 0;
  framework::ui::Time animAt{};  // zero: no slide ever ran

  // The offset to draw: 0 (page 0) to width (page 1).
  float shown(framework::ui::Time now, bool reduceMotion, float width) const;
  bool animating(framework::ui::Time now) const;
  void input(framework::ui::Time t, float delta);
  // Flips after 140 ms of rest when dx passed 56 towards the other page;
  // otherwise drops dx. True when it flipped.
  bool settle(framework::ui::Time now);
  void flip(framework::ui::Time now);
  void goTo(int page, framework::ui::Time now);
};

}  // namespace sonavel::ui
