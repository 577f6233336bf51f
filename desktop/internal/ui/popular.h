// The popular block of the Discover page: its title from the country and
// the language, the header pill with the country and language pickers, the
// IP-address credit line, and the choice between the popular plugin's
// published block and the application model's.
//
//   popularView v = popularViewOf(pluginSnapshot, model);   // per frame
//   popularTitle(f.s, f.s.lang, v.block)                    // "Popular in Germany · German"
//
// The pick cache and the picker states belong to the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/model.h"
#include "catalog/repository.h"
#include "pluginhost/plugin.h"
#include "ui/index.h"
#include "ui/palette.h"
#include "ui/picker.h"
#include "ui/texts.h"

namespace sonavel::ui {

// The popular block as a frame shows it.
struct popularView {
  app::PopularBlock block;
  bool Attribution = false;
};

// The country and language options of the popular pickers, rebuilt when
// the station list, the facets' revision, the language or a kept manual
// choice changes.
struct pickCache {
  std::shared_ptr<const catalog::Facets> facets;  // set by the caller each frame
  std::string revision;
  OptionMatcher match;  // set by the caller each frame
  listKey key;
  std::string lang;
  std::string keepC, keepL;
  std::vector<pickOption> countries, languages;
  bool have = false;
  std::map<std::string, searchSel> sels;
  int builds = 0;  // how many times the lists were built

  std::pair<const std::vector<pickOption>*, const std::vector<pickOption>*> get(
      const app::SharedList<catalog::Station>& stations, const strs& s,
      const std::string& manualCountry, const std::string& manualLanguage);
};

// The block from the popular plugin's published data: the stations looked
// up in the list (catalog references only, missing ones skipped); false
// when the data holds no complete block.
std::pair<popularView, bool> popularViewFromSnapshot(const pluginhost::Snapshot& snap,
                                                     const app::SharedList<catalog::Station>& list);
// The snapshot's view when it has one, else the model's block (credited
// when its source is "server").
popularView popularViewOf(const std::function<pluginhost::Snapshot()>& snapshot,
                          const app::Model& m);
// "Popular in {country} · {language}" and its shorter forms by header.
std::string popularTitle(const strs& s, std::string_view lang, const app::PopularBlock& b);
// The title the pill shows in `width` and its lines: the country alone when
// a country-and-language title does not fit.
std::pair<std::string, int> popularPillTitle(const strs& s, float textPref,
                                             const std::string& title, float width,
                                             const app::PopularBlock& b);
// The country picker, then the language picker; `onPick` gets (country,
// language) with the other one kept ("auto" when automatic).
void popularPickers(framework::ui::Ctx& c, pickCache& cache, const strs& s,
                    const app::SharedList<catalog::Station>& stations,
                    const std::function<void(const std::string&, const std::string&)>& onPick,
                    float width, const app::PopularBlock& b, const Palette& pal);

}  // namespace sonavel::ui
