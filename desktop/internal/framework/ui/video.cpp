// The video element.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"
#include "framework/ui/video.h"

namespace sonavel::framework::ui {

El Ctx::Video(std::shared_ptr<const VideoSurface> source) {
  El v = Box().Background(Color::Rgb(0, 0, 0)).Role(ui::Role::Image);
  // Without a source the element stays a plain black box and asks for no frames.
  if (!source) return v;
  // The callback holds its own reference, so the source outlives the build that made the element.
  v.Paint([source](Painter& p, const Rect& box) {
    // Read when painted: the newest picture, not the one of the build.
    image::Bitmap frame = source->CurrentFrame();
    const Node* n = p.CurrentNode();
    Rect inner = n ? box.Inset(n->style.padding).Inset(n->style.border) : box;
    p.DrawImage(frame, inner, paint::Fit::Contain);
    if (source->Playing()) {
      double fps = source->FrameRate();
      // Written as a negation so that NaN falls back to 30 too, along with zero and negative
      // rates.
      if (!(fps > 0) || !std::isfinite(fps)) fps = 30;
      fps = std::clamp(fps, 1.0, 240.0);
      // One request per paint: each paint while playing books the next, 40 ms later at 25 fps.
      p.RequestFrameAfter(
          std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1 / fps)));
    }
  });
  return v;
}

}  // namespace sonavel::framework::ui
