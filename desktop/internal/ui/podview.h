// The podcast screens' shared texts of durations, which the shell also uses
// in its tray menu and tool tips, and the two discovery capabilities the
// podcast screens assert on the panel's commands. The records of the view
// (`PodView` and its parts) live with the player status (status.h), since
// the players read them too.
//
//   ui::PodDuration(s, 95min);   // "1 h 35 min"
//   ui::PodLeftText(ru, 12min);  // "осталось 12 мин"
//
// Thread safety: pure functions; any thread.
#pragma once

#include <string>

#include "base/clock.h"
#include "ui/status.h"
#include "ui/texts.h"

namespace sonavel::ui {

// A duration in whole minutes (half a minute rounds up; negative is zero):
// "12 min", or "1 h 0 min" from an hour on.
std::string PodDuration(const strs& s, base::Duration d);
// The time left: "12 min left", in Russian "осталось 12 мин".
std::string PodLeftText(const strs& s, base::Duration d);

// Directory requests of the podcast discovery screens.
class podDiscoverer {
 public:
  virtual ~podDiscoverer() = default;
  virtual void LoadPodcastCategories() = 0;
  virtual void LoadPodcastTrending(const std::string& lang, int category) = 0;
};
class podCategorySearcher {
 public:
  virtual ~podCategorySearcher() = default;
  virtual void SearchPodcastsIn(const std::string& query, int category) = 0;
};

}  // namespace sonavel::ui
