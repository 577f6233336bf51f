// The Continue shelf of the My tab: the last-played stations, episodes and
// local files, at most five, most recent first.
#include "ui/podui.h"

namespace sonavel::ui {

// Picks what the shelf may show, keeping the order of the source. Filter 1 leaves only stations, 2
// leaves out stations, and 0 lets all three kinds through.
std::vector<LastItem> podcastScreens::lastList(Panel& p, const frame& f, int filter) {
  std::vector<LastItem> out;
  if (!p.Last) return out;
  bool pods = p.podcastsOn();
  for (LastItem& it : p.Last()) {
    // The limit counts kept items, not the ones looked at: of seven entries with two unknown
    // stations, the other five are still shown.
    if (out.size() >= 5) break;
    switch (it.Kind) {
      case lastStation: {
        // Inside the switch, `continue` drops the item by going on with the loop, while `break`
        // only leaves the switch and reaches the push_back below.
        if (filter == 2) continue;
        bool known = false;
        for (const catalog::Station& s : f.m.Stations) {
          if (s.ID == it.ID) {
            known = true;
            break;
          }
        }
        // A station that is no longer in the model has no card to draw, so it must not take a
        // place or be counted.
        if (!known) continue;
        break;
      }
      case lastEpisode:
        if (filter == 1 || !pods) continue;
        break;
      case lastFile:
        if (filter == 1) continue;
        break;
      // Kinds that the shelf's Item callback has no branch for are dropped here, or they would
      // leave gaps.
      default:
        continue;
    }
    out.push_back(std::move(it));
  }
  return out;
}

// Runs the same selection as lastShelf, so a result of 0 means that the shelf draws nothing.
// Panel::list relies on this when it adds the shelf's height; a change to one filter has to be
// made in both.
int podcastScreens::continueItems(Panel& p, const frame& f, bool radioOnly) {
  return int(lastList(p, f, radioOnly ? 1 : 0).size());
}

void podcastScreens::lastShelf(Panel& p, frame& f, std::string_view key) {
  std::vector<LastItem> items = lastList(p, f, f.seg == 1 ? 1 : 0);
  if (items.empty()) return;
  std::string shelf(key);
  const PodView& v = view(p, f);
  p.shelfWith(f,
              {.Key = shelf,
               .Title = Translate(f.s.lang, "Continue", "Продолжить"),
               .Label = Translate(f.s.lang, "Continue shelf", "Полка «Продолжить»"),
               .Count = int(items.size()),
               .Gap = 12,
               .Step = 168,
               .Item = [&](int i) {
                 const LastItem& it = items[size_t(i)];
                 if (it.Kind == lastStation) {
                   for (const catalog::Station& s : f.m.Stations) {
                     if (s.ID == it.ID) {
                       stationCard(p, f, shelf, s);
                       break;
                     }
                   }
                 } else if (it.Kind == lastEpisode) {
                   // Starts from the stored copy and prefers a current one with the same key.
                   // Continue is searched before New, so it wins when both hold the episode. If
                   // neither does, the stored copy is drawn.
                   PodEpisode ep = it.Episode;
                   if (ep.Key.empty()) ep.Key = it.ID;
                   bool found = false;
                   for (const auto* list : {&v.Continue, &v.New}) {
                     for (const PodEpisode& e : *list) {
                       if (e.Key == ep.Key) {
                         ep = e;
                         found = true;
                         break;
                       }
                     }
                     if (found) break;
                   }
                   continueCard(p, f, shelf, ep);
                 } else if (it.Kind == lastFile) {
                   PodEpisode ep{.Key = it.ID, .ShowKey = it.ID, .Title = it.Title, .Show = it.Sub};
                   ep.Length = it.Duration;
                   ep.Listen = 1;
                   Panel* pp = &p;
                   // The click handler can run after this function has returned and `items` is
                   // gone, so it keeps its own copies of the identifier and the time.
                   std::string id = it.ID;
                   tk::Time now = f.now;
                   continueCardView(p, f,
                                    episodeSpec(
                                        p, f, shelf, false, false,
                                        [pp, id, now] {
                                          pp->keepTabUntil = now + std::chrono::seconds(5);
                                          // A player that does not implement lastFilePlayer gives
                                          // null here, and the click then starts nothing.
                                          if (auto* lp = dynamic_cast<lastFilePlayer*>(pp->cmd)) {
                                            lp->PlayLastFile(id);
                                          }
                                        },
                                        ep));
                 }
               }});
}

}  // namespace sonavel::ui
