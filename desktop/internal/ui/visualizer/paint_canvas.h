// The visualizer's Canvas on the toolkit's painting: the window's painter
// (a paint::Canvas) draws the scene's primitives through it.
//
//   visualizer::PaintCanvas vc(painter);
//   visualizer::Paint(vc, rect, scene.Background, scene.Items);
//
// Inside `Clip`, concentric discs of one colour that follow each other (the
// nested discs of a soft shape) are held back and drawn together in one
// pass when something else is drawn or the clip ends; outside a clip every
// fill is drawn at once.
//
// Thread safety: as the paint::Canvas it wraps (one thread at a time).
#pragma once

#include <vector>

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

  // A disc held back for one pass: radius in user units and alpha byte.
  struct Ring {
    double r = 0;
    uint8_t a = 0;
  };

 private:
  void flush();

  framework::paint::Canvas& c_;
  int clipDepth_ = 0;
  // The held-back discs: centre (user units), colour, radii non-increasing.
  double gx_ = 0, gy_ = 0;
  Color gc_{};
  std::vector<Ring> rings_;
};

}  // namespace sonavel::ui::visualizer
