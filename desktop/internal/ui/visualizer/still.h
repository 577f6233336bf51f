// Still frames for reduced motion: while the desktop asks for reduced motion
// and the user has not chosen to play the animation, the visualizer window
// asks the plugin for a new still at most every 2 s and cross-fades from
// one still to the next over 1 s (a smoothstep).
//
//   visualizer::Still st;                     // one per window while it applies
//   if (st.Due(now)) host.RequestStill();     // true at once, then every 2 s at most
//   st.Offer(now, model.Draw);                // a new still arrived
//   visualizer::Frame f = st.Frame(now);      // what to show now
//
// Thread safety: a Still belongs to one thread (the window's UI thread).
#pragma once

#include <memory>

#include "ui/visualizer/frame.h"
#include "ui/visualizer/guard.h"

namespace sonavel::ui::visualizer {

inline constexpr auto kStillEvery = std::chrono::seconds(2);
inline constexpr auto kStillFade = std::chrono::seconds(1);

struct Still {
  bool asked = false;      // a still was asked for at least once
  Time nextDue{};          // no new still before this
  bool has = false;        // a still was offered
  visualizer::Frame from;  // where the cross-fade starts
  visualizer::Frame to;    // the newest still, one layer of weight 1
  Time fadeStart{};

  // Whether to ask for a new still now: the first call always; afterwards
  // not before 2 s have passed since the last true answer (a clock going
  // back waits for that moment again).
  bool Due(Time now);
  // A new still: the first shows at once; a later one fades in over 1 s
  // from what is on show at `now`.
  void Offer(Time now, std::shared_ptr<const DrawList> list);
  // The frame on show at `now`: empty before the first still.
  visualizer::Frame Frame(Time now) const;
};

}  // namespace sonavel::ui::visualizer
