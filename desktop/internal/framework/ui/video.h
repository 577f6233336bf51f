// The video element's source: a picture that changes while a video plays.
//
// The native video player (framework/video) is one; tests give their own.
// The element (`Ctx::Video`) paints the current picture fitted into its box
// (letterboxed: the whole picture, centred, the rest the element's
// background, black by default) and, while the source plays, asks for the
// next frame one frame interval later, so that the window redraws at the
// video's own rate and no faster. Reading the picture never waits for the
// player: it is the newest one decoded.
//
//   std::shared_ptr<video::Player> p = ...;          // a ui::VideoSurface
//   c.Video(p).Grow(1);                               // fills its box, letterboxed
//
// Thread safety: the methods may be called from any thread (the player
// decodes on its own threads); the element calls them while painting, on
// the UI thread.
#pragma once

#include "framework/image/bitmap.h"

namespace sonavel::framework::ui {

class VideoSurface {
 public:
  virtual ~VideoSurface() = default;
  // The picture to show now; empty before the first one.
  virtual image::Bitmap CurrentFrame() const = 0;
  // Pictures per second while playing (0: unknown; the element then asks
  // for 30).
  virtual double FrameRate() const = 0;
  // Pictures are coming: the element keeps asking for frames.
  virtual bool Playing() const = 0;
};

}  // namespace sonavel::framework::ui
