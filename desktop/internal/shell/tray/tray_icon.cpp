#include "shell/tray/tray_icon.h"

#include <array>
#include <mutex>
#include <optional>

#include "embedded/shell_tray_pngs.h"

namespace sonavel::shell {

// The PNGs the build rendered (tray_pngs_main.cpp, the same rendering as
// the fallback here): a process in which only the tray draws never loads
// librsvg and the libraries it brings, nor keeps their heap.
base::Result<std::string> trayIconPNG(bool dark, bool paused) {
  if (auto made = traypngs::Find(trayIconFile(dark, paused))) return std::string(*made);
  std::string svg = traySVG(dark);
  return renderTraySVG(paused ? pausedSVG(svg) : svg);
}

base::Result<std::string> trayFramePNG(bool dark, int frame) {
  int n = ((frame % 8) + 8) % 8;
  if (auto made = traypngs::Find(trayFrameFile(dark, n))) return std::string(*made);
  static std::mutex mu;
  static std::array<std::array<std::optional<std::string>, 8>, 2> cache;
  // Held while rendering: two callers asking for the same frame render once.
  std::scoped_lock lock(mu);
  auto& slot = cache[dark ? 1 : 0][static_cast<size_t>(n)];
  if (slot) return *slot;
  SONAVEL_ASSIGN_OR_RETURN(std::string png, renderTraySVG(rippleSVG(traySVG(dark), n)));
  slot = png;
  return png;
}

bool trayDark(std::string_view platform, bool darkAnswer) {
  return darkAnswer || platform == "linux";
}

iconAnimator::iconAnimator(Ops ops) : ops_(std::move(ops)) {}

iconAnimator::~iconAnimator() {
  if (cancel_) cancel_();
}

void iconAnimator::Sync(bool playing) {
  bool should = playing && !halted_ && !(ops_.reduce && ops_.reduce());
  if (should == running_) return;
  if (should) {
    running_ = true;
    ++run_;
    frame_ = 0;
    ops_.setFrame(0);
    schedule();
    return;
  }
  stopRings();
  ops_.setStatic();
}

void iconAnimator::Refresh() {
  if (running_) {
    ops_.setFrame(frame_);
  } else {
    ops_.setStatic();
  }
}

void iconAnimator::Stop() {
  halted_ = true;
  stopRings();
}

void iconAnimator::stopRings() {
  running_ = false;
  ++run_;
  if (auto c = std::exchange(cancel_, nullptr)) c();
}

void iconAnimator::schedule() {
  cancel_ = ops_.after(kTrayFrameEvery, [this, run = run_] { tick(run); });
}

void iconAnimator::tick(uint64_t run) {
  // A late timer of an earlier run dies here.
  if (run != run_ || !running_) return;
  if (ops_.reduce && ops_.reduce()) {
    stopRings();
    ops_.setStatic();
    return;
  }
  frame_ = (frame_ + 1) % 8;
  ops_.setFrame(frame_);
  schedule();
}

}  // namespace sonavel::shell
