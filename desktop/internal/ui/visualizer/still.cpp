/*
 * Limits how often a new still is asked for, and cross-fades between successively offered draw
 * lists.
 */
#include "ui/visualizer/still.h"

namespace sonavel::ui::visualizer {

bool Still::Due(Time now) {
  if (asked && now < nextDue) return false;
  asked = true;
  nextDue = now + kStillEvery;
  return true;
}

void Still::Offer(Time now, std::shared_ptr<const DrawList> list) {
  if (has) {
    // Sampled before fadeStart and to change, so an offer arriving mid-fade continues from the
    // current mix.
    from = Frame(now);
    fadeStart = now;
  } else {
    has = true;
    // Backdated by a whole fade, so the first list shows at once.
    fadeStart = now - kStillFade;
  }
  to = visualizer::Frame{{{1, std::move(list)}}};
}

Frame Still::Frame(Time now) const {
  if (!has) return {};
  auto e = now - fadeStart;
  if (e >= kStillFade) return to;
  if (e <= decltype(e)::zero()) return from;
  double x = std::chrono::duration<double>(e).count();
  return visualizer::Frame{blend(from.Layers, to.Layers, x * x * (3 - 2 * x))};
}

}  // namespace sonavel::ui::visualizer
