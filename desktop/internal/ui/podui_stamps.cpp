// Seeking from the time stamps of episode notes: a press leaves a pending
// seek that the per-frame step carries out once the episode plays and can
// reach the position.
#include <algorithm>

#include "ui/podui.h"

namespace sonavel::ui {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A new press replaces any pending seek, so only the latest one is carried out. The episode is
// asked to play only when it is not the current one.
void podcastScreens::stampClick(Panel& p, frame& f, const std::string& episodeKey, int at) {
  stamp = {.on = true, .id = episodeKey, .at = seconds(at), .until = f.now + seconds(120)};
  auto [cur, _] = curEpisode(p, f);
  if (cur != episodeKey) {
    if (auto* pc = dynamic_cast<podCommands*>(p.cmd)) pc->PlayEpisode(episodeKey);
  }
  f.c.RequestFrame();
}

void podcastScreens::stepStamp(Panel& p, frame& f) {
  if (!stamp.on) return;
  if (f.now > stamp.until) {
    stamp = {};
    return;
  }
  std::optional<FileNow> file = p.fileNow(f);
  if (file && file->ID == stamp.id && file->Duration > base::Duration::zero()) {
    // The target stays one second short of the end: 99:59 in a ten-minute episode becomes 599 s.
    base::Duration last =
        file->Duration > seconds(1) ? file->Duration - seconds(1) : base::Duration::zero();
    base::Duration target = std::min(stamp.at, last);
    // Zero or less in Available sets no limit; otherwise the target must already be reachable, and
    // until then the 200 ms poll below repeats.
    if (file->Available <= base::Duration::zero() || file->Available >= target) {
      if (auto* s = dynamic_cast<seekAter*>(p.cmd)) s->SeekAt(f.m.Playback.Gen, target);
      stamp = {};
      f.c.RequestFrame();
      return;
    }
  }
  f.c.RequestFrameAfter(milliseconds(200));
}

// True only for the exact second: links are skipped, and 12:34 in the text matches a pending 754
// but not 755.
bool podcastScreens::stampWaitsIn(Panel&, const std::string& episodeKey,
                                  const std::vector<contracts::podcasts::Block>& blocks) {
  if (!stamp.on || stamp.id != episodeKey) return false;
  for (const contracts::podcasts::Block& b : blocks) {
    for (const auto& run : b.Runs) {
      if (run.Link) continue;
      for (const timeMark& m : timeMarks(run.Text)) {
        if (seconds(m.at) == stamp.at) return true;
      }
    }
  }
  return false;
}

}  // namespace sonavel::ui
