// The canvas a paint callback draws with.
//
// `El::Paint` and `Ctx::Canvas` take a function of a `Painter` and the
// element's border box. Besides the drawing operations of `paint::Canvas`, a
// painter knows the frame's time, theme and the element's text colour, and
// can ask for further frames (animations drawn only at paint time).
//
//   c.Canvas([=](ui::Painter& p, const Rect& r) {
//     p.Arc(r.Center(), r.w / 2 - 2, 0, 270, 3, p.TextColor());
//     if (spinning) p.RequestFrameAfter(std::chrono::milliseconds(33));
//   }).Size(24, 24);
//
// Thread safety: used during painting only, on the painting thread.
#pragma once

#include "framework/paint/canvas.h"
#include "framework/ui/env.h"
#include "framework/ui/theme.h"

namespace sonavel::framework::ui {

class Frame;
struct Node;

class Painter : public paint::Canvas {
 public:
  Painter(cairo_t* cr, float scale, Frame& frame) : paint::Canvas(cr, scale), frame_(frame) {}

  Time Now() const;
  const ui::Theme& Theme() const;
  // The resolved text colour of the element being painted.
  Color TextColor() const { return textColor_; }
  void SetTextColor(Color c) { textColor_ = c; }
  // The element being painted (its laid-out text, its style).
  const Node* CurrentNode() const { return node_; }
  void SetCurrentNode(const Node* n) { node_ = n; }

  void RequestFrame();
  void RequestFrameAfter(Duration d);
  void KeepAnimating(int fps);

 private:
  Frame& frame_;
  Color textColor_;
  const Node* node_ = nullptr;
};

}  // namespace sonavel::framework::ui
