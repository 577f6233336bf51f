// The panel's categories hook and the shell's reaction to a replaced
// catalog. The hook hands the panel a fresh copy of the category bridge's
// view every frame; the panel's category commands reach the same bridge
// through the command object (PanelCommands). A new catalog changes its
// revision in the model, so the panel asks for fresh counts by itself.
#include <optional>

#include "shell/content_bridges.h"
#include "shell/desktop.h"
#include "shell/plugins/plugin_engine.h"
#include "shell/podcasts/categories.h"

namespace sonavel::shell {

void Desktop::bindCategories(ui::Panel& p) {
  std::shared_ptr<contentBridges> cb = o_.bridges;
  if (!cb || !cb->categories) return;
  p.Categories = [cats = cb->categories]() -> std::optional<ui::CategoryView> {
    return cats->categoryView();
  };
}

void Desktop::CatalogChanged() {
  post([this] { catalogChangedOnUI(); });
}

void Desktop::catalogChangedOnUI() {
  catalogChangeHooks h{.app = &app_, .changed = [this] { shell_.Changed(); }};
  // The rows' work ends with the change notice through this Desktop.
  h.start = [this](std::string_view name, std::function<void()> fn) {
    tasks_.Start(std::string(name), std::move(fn));
  };
  if (std::shared_ptr<contentBridges> cb = o_.bridges) {
    std::shared_ptr<favorites> f = cb->favs;
    h.namesChanged = [f] { f->namesChanged(); };
    h.primeRecent = [f] { f->PrimeRecentStations(); };
  }
  if (std::shared_ptr<PluginEngine> pe = o_.plugins) {
    if (panel_) h.wirePanelPlugins = [pe, p = panel_.get()] { pe->wirePanelPlugins(*p); };
    if (popularSource* src = pe->popularWiring().popular()) {
      h.popularChanged = [src] { src->SettingsChanged(); };
    }
  }
  shell::CatalogChanged(h);
}

}  // namespace sonavel::shell
