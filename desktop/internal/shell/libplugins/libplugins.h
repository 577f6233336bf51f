// The four library composition plugins in the shell: favourites (library),
// catalog, search and library transfer. On the registry command route they
// stand between the App and the library store; when the built-in plugins
// fail to start they are taken away again and the App talks to the store
// itself. Also the panel's plugin search and option matching.
//
//   shell::LibraryWiring lw({.library = lib, .search = search, ...}, registryRoute);
//   lw.wireLibraryPlugins(app);                  // New of Shell
//   SONAVEL_RETURN_IF_ERROR(lw.libraryHooks(adapter));   // setInjectedHooks
//   lw.unwireLibraryPlugins(app);                // a failed plugin start
//
// Thread safety: the route is re-checked at every call; the App's setters
// take the App's lock and gates are atomic flags. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "plugins/catalog/catalog.h"
#include "shell/composition/adapter.h"
#include "shell/composition/facades.h"

namespace sonavel::shell {

struct libPlugins {
  std::shared_ptr<composition::LibraryPlugin> library;    // "sonavel.library"
  std::shared_ptr<composition::CatalogPlugin> catalog;    // "sonavel.catalog"
  std::shared_ptr<composition::SearchPlugin> search;      // "sonavel.search"
  std::shared_ptr<composition::TransferPlugin> transfer;  // "sonavel.libraryTransfer"
};

// A favourite the catalog marks unavailable, as the panel lists it.
struct UnavailableRow {
  std::string ID;
  std::string Name;
  std::string Genre;
  std::string City;
  std::string Label;
  bool operator==(const UnavailableRow&) const = default;
};

// One plugin search hit as the panel shows it.
struct PanelSearchHit {
  std::shared_ptr<const catalog::Station> Station;
  int Tier = 0;
  double DistanceKM = 0;
  bool Custom = false;
  std::string GenreID;  // when the hit names a genre
  int64_t GenreCount = 0;
};

// The panel's scope (1 stations, 2 genres, 3 genre filter, 4 country filter,
// 5 language filter) as the search plugin's.
int panelScope(int scope);
base::Result<std::vector<PanelSearchHit>> panelSearch(const base::Context& ctx,
                                                      composition::SearchPlugin& plugin,
                                                      std::string_view text, std::string_view lang,
                                                      int scope, int limit, int offset,
                                                      std::vector<std::string> codes);
// The positions of the options (each a list of keys) matching the query, in
// the matcher's order.
std::vector<int> matchOptions(const std::vector<std::vector<std::string>>& options,
                              std::string_view query);

class LibraryWiring {
 public:
  LibraryWiring(libPlugins plugins, std::function<bool()> registryRoute);

  void wireLibraryPlugins(app::App& app);
  void unwireLibraryPlugins(app::App& app);
  // The gate hooks in the adapter's registry; the first SetLifecycle error.
  base::Result<void> libraryHooks(composition::Adapter& adapter);
  // The catalog's unavailable favourites while the registry route is in use.
  std::vector<plugins::catalog::Row> UnavailableFavorites(std::string_view lang);
  std::vector<UnavailableRow> unavailableRows(std::string_view lang);
  // The search plugin while the registry route is in use.
  composition::SearchPlugin* PluginSearch();

 private:
  bool registry() const { return route_ && route_(); }
  const libPlugins p_;
  const std::function<bool()> route_;
};

}  // namespace sonavel::shell
