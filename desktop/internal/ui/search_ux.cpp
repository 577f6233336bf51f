#include "ui/discover_shelves.h"
#include "ui/searchrank.h"

namespace sonavel::ui {

void discoverScreens::rankFiltered(Panel& p, frame& f, rowList& rows, rowList& hits) {
  if (p.scope == scopePodcasts) return;
  stationIndex& ix = p.frameIndex(f);
  auto [ranked, stations] =
      ui::rankFiltered(ix, itemsOf(ix.key.list), p.query, f.s.lang, p.scope, p.filters);
  (void)ranked;
  rows = *stations;
  hits = *stations;
}

}  // namespace sonavel::ui
