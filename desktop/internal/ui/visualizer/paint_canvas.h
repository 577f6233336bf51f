// The visualizer's Canvas on the toolkit's painting: the window's painter
// (a paint::Canvas) draws the scene's primitives through it.
//
//   visualizer::PaintCanvas vc(painter);
//   visualizer::Paint(vc, rect, scene.Background, scene.Items);
//
// Thread safety: as the paint::Canvas it wraps (one thread at a time).
#pragma once

#include "framework/paint/canvas.h"
#include "ui/visualizer/frame.h"

namespace sonavel::ui::visualizer {

class PaintCanvas final : public Canvas {
 public:
  explicit PaintCanvas(framework::paint::Canvas& c) : c_(c) {}
  void Clip(const Rect& r, float radius, const std::function<void()>& draw) override;
  void Fill(const Rect& r, Color c, float radius) override;
  void Shadow(const Rect& r, float radius, float dx, float dy, float blur, float spread,
              Color c) override;

 private:
  framework::paint::Canvas& c_;
};

}  // namespace sonavel::ui::visualizer
