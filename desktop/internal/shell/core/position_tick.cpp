/*
 * Keeps at most one delayed refresh waiting: observe arms it, its step clears the shared flag and
 * then pokes, and the destructor runs the last stop.
 */
#include "shell/core/position_tick.h"

#include <utility>

namespace sonavel::shell {

positionTick::positionTick(positionTickConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.after) {
    base::Clock* clock = cfg_.clock ? cfg_.clock : &base::SystemClock();
    cfg_.after = [clock](base::Duration d, std::function<void()> step) -> std::function<void()> {
      base::Timer t = clock->AfterFunc(d, std::move(step));
      return [t]() mutable { t.StopAndWait(); };
    };
  }
}

positionTick::~positionTick() {
  std::function<void()> stop;
  {
    std::scoped_lock lock(stopMu_);
    stop = std::move(stop_);
  }
  if (stop) stop();
}

void positionTick::observe(bool panelOpen, const playback::Snapshot& s) {
  if (!panelOpen || s.State != playback::State::kPlaying) return;
  const bool moving = s.Local || s.Kind == playback::ContentKind::kLocalTrack ||
                      s.Kind == playback::ContentKind::kEpisode ||
                      s.Kind == playback::ContentKind::kLanTrack;
  if (!moving) return;
  bool expected = false;
  // The exchange succeeds only from false, so passes during the 500 ms wait arm nothing more.
  if (!armed_->compare_exchange_strong(expected, true)) return;
  std::function<void()> stop = cfg_.after(kEvery, [armed = armed_, poke = cfg_.poke] {
    // Cleared before the poke, so an observe that comes while the poke runs can arm the next tick.
    armed->store(false);
    if (poke) poke();
  });
  std::scoped_lock lock(stopMu_);
  stop_ = std::move(stop);
}

}  // namespace sonavel::shell
