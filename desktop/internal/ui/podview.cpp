/*
 * Computes an episode's remaining time and words durations in whole minutes; the time-left text
 * wraps the plain one, so both round alike.
 */
#include "ui/podview.h"

#include <fmt/format.h>

#include <algorithm>

namespace sonavel::ui {

base::Duration PodEpisode::Left() const {
  // A length of zero or less leaves nothing to count down, and a position past the end is clamped
  // to zero.
  if (Length <= base::Duration::zero()) return base::Duration::zero();
  return std::max(Length - Position, base::Duration::zero());
}

std::string PodDuration(const strs& s, base::Duration d) {
  using namespace std::chrono;
  int64_t ms = std::max<int64_t>(duration_cast<milliseconds>(d).count(), 0);
  // Rounding comes before the split into hours, so 59 min 30 s reads "1 h 0 min", not "60 min".
  int64_t minutes = (ms + 30'000) / 60'000;
  std::string min = Translate(s.lang, "min", "мин");
  if (minutes < 60) return fmt::format("{} {}", minutes, min);
  return fmt::format("{} {} {} {}", minutes / 60, Translate(s.lang, "h", "ч"), minutes % 60, min);
}

std::string PodLeftText(const strs& s, base::Duration d) {
  // Korean and Chinese take the English word order.
  if (entryFor(s.lang) && entryFor(s.lang)->tag == "ru") return "осталось " + PodDuration(s, d);
  return PodDuration(s, d) + Translate(s.lang, " left", " left");
}

}  // namespace sonavel::ui
