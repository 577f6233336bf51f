// The position tick: while the panel is open and local music, an episode or
// a LAN track plays, the position display moves between change notices, so
// one refresh follows half a second after each update pass.
//
//   positionTick tick({.poke = [&] { refresh.Poke(); }});
//   tick.observe(shell.panelOpen, snapshot);             // every update pass
//
// Threads: observe runs on the UI thread; the tick's step on the timer's
// thread touches only the atomic flag and the poke.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "playback/types.h"

namespace sonavel::shell {

// Arms a one-shot step after a delay; gives the operation that stops it.
using timerStarter =
    std::function<std::function<void()>(base::Duration delay, std::function<void()> step)>;

struct positionTickConfig {
  timerStarter after;            // empty: a one-shot timer of `clock`
  std::function<void()> poke;    // the refresh throttle's Poke
  base::Clock* clock = nullptr;  // null: the system clock
};

class positionTick {
 public:
  static constexpr base::Duration kEvery = std::chrono::milliseconds(500);
  explicit positionTick(positionTickConfig cfg);
  // Stops a pending tick and waits for one under way: the poke reaches an
  // owner that may be gone afterwards.
  ~positionTick();
  positionTick(const positionTick&) = delete;
  positionTick& operator=(const positionTick&) = delete;
  // Arms one tick while the panel is open and local music, an episode or a
  // LAN track plays, unless one is pending.
  void observe(bool panelOpen, const playback::Snapshot& s);
  bool pending() const { return armed_->load(); }

 private:
  positionTickConfig cfg_;
  const std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex stopMu_;
  std::function<void()> stop_;  // the last armed tick's stop; guarded by stopMu_
};

}  // namespace sonavel::shell
