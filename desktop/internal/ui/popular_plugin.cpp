/*
 * Gives the screens one popularView whichever source supplies the block: the plugin's parsed block
 * is copied field by field and its station references are resolved against the list, and the
 * model's block is used when parsing yields nothing.
 */
#include "plugins/discover/discover.h"
#include "ui/popular.h"

namespace sonavel::ui {

std::pair<popularView, bool> popularViewFromSnapshot(
    const pluginhost::Snapshot& snap, const app::SharedList<catalog::Station>& list) {
  std::optional<plugins::discover::Block> b = plugins::discover::ParseBlock(snap);
  if (!b) return {popularView{}, false};
  popularView v;
  v.block.Tier = b->Tier;
  v.block.Header = static_cast<int>(b->Header);
  v.block.Country = b->Country;
  v.block.Language = b->Language;
  v.block.Source = b->Source;
  v.block.ManualCountry = b->ManualCountry;
  v.block.ManualLanguage = b->ManualLanguage;
  v.block.Pending = b->Pending;
  std::vector<catalog::Station> found;
  for (const auto& ref : b->Stations) {
    if (ref.Origin != "sonavel.catalog") continue;
    // Scanning the list once per reference keeps the plugin's order of stations; the first station
    // with the ID wins.
    for (const catalog::Station& s : list) {
      if (s.ID == ref.ID) {
        found.push_back(s);
        break;
      }
    }
  }
  v.block.Stations = app::SharedList<catalog::Station>(std::move(found));
  // The plugin has to ask for the credit and name the server as source; the model's block needs
  // only the source.
  v.Attribution = b->Attribution && b->Source == "server";
  return {std::move(v), true};
}

popularView popularViewOf(const std::function<pluginhost::Snapshot()>& snapshot,
                          const app::Model& m) {
  // An empty function goes straight to the model's block.
  if (snapshot) {
    auto [v, ok] = popularViewFromSnapshot(snapshot(), m.Stations);
    if (ok) return v;
  }
  return {.block = m.Popular, .Attribution = m.Popular.Source == "server"};
}

}  // namespace sonavel::ui
