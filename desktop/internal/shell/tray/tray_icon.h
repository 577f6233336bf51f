// The tray icon: the program's tray drawing (a disc cut by radio rings and a
// tower), its paused variant with a pause badge, and the animation that runs
// rings outwards from the centre while playback plays.
//
//   iconAnimator anim({.setFrame = showFrame, .setStatic = showStatic,
//                      .reduce = [] { return false; }, .after = startTimer});
//   anim.Sync(state == playing);   // every refresh
//   anim.Stop();                   // at quit, for good
//
// The animator runs on the UI thread only (its timer posts ticks there) and
// has no lock. The drawing functions are pure; the frame cache behind
// `trayFramePNG` is process-wide and guarded by its own lock (any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "shell/tray/tray_svg.h"

namespace sonavel::shell {

// The static icon, paused or not, as PNG bytes: the build's rendering of it.
base::Result<std::string> trayIconPNG(bool dark, bool paused);
// Frame `frame` (modulo 8, never negative) of the rings: the build's
// rendering; a frame the build did not make is rendered once per icon and
// frame and served from the cache afterwards.
base::Result<std::string> trayFramePNG(bool dark, int frame);

// Whether to draw for a dark panel: when the tray says so, and always on
// Linux, where no tray host answers reliably.
bool trayDark(std::string_view platform, bool darkAnswer);

inline constexpr base::Duration kTrayFrameEvery = std::chrono::milliseconds(250);

class iconAnimator {
 public:
  struct Ops {
    std::function<void(int frame)> setFrame;
    std::function<void()> setStatic;
    std::function<bool()> reduce;  // true while the user asks for reduced motion
    // Runs the action once after the delay; returns its cancel action.
    std::function<std::function<void()>(base::Duration, std::function<void()>)> after;
  };
  explicit iconAnimator(Ops ops);
  ~iconAnimator();
  iconAnimator(const iconAnimator&) = delete;
  iconAnimator& operator=(const iconAnimator&) = delete;

  // Whether playback plays: starts or stops the rings.
  void Sync(bool playing);
  // Redraws what shows now (after a theme or paused-flag change).
  void Refresh();
  // Stops for good; draws nothing.
  void Stop();

  bool Running() const { return running_; }
  bool Halted() const { return halted_; }
  uint64_t Run() const { return run_; }
  int Frame() const { return frame_; }

 private:
  void schedule();
  void tick(uint64_t run);
  void stopRings();

  Ops ops_;
  bool running_ = false;
  bool halted_ = false;
  uint64_t run_ = 0;
  int frame_ = 0;
  std::function<void()> cancel_;
};

}  // namespace sonavel::shell
