// The gated facades of the four core plugins that other parts of the
// program call directly, and the ports through which the catalog, search
// and library transfer plugins read the application and the file system.
//
//   auto lib = std::make_shared<composition::LibraryPlugin>(libraryPlugin);
//   SONAVEL_RETURN_IF_ERROR(adapter.SetLifecycle("sonavel.library", lib->Lifecycle()));
//   app.SetFavorites(lib);                          // the application's favourites port
//   auto search = std::make_shared<composition::SearchPlugin>(searchPlugin);
//   SONAVEL_RETURN_IF_ERROR(adapter.SetLifecycle("sonavel.search", search->Lifecycle()));
//
// A facade's gate starts open, closes when the supervisor stops the plugin
// and opens when it starts it again. While closed, every gated call answers
// an empty result or ErrPluginStopped (see each operation); ResetHistory,
// State and OnChange are never gated. A call that passed the gate just
// before a stop runs to its end in the plugin.
//
// Threads: every operation may be called from any thread (the UI thread,
// command tasks, search tasks); the gate is one atomic flag, written by the
// supervisor's tasks. The ports read the application on every call and hold
// nothing. A facade's Lifecycle hooks share the gate, so they stay valid
// after the facade is gone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files/files.h"
#include "geo/geo.h"
#include "library/store.h"
#include "pluginhost/plugin.h"
#include "plugins/catalog/catalog.h"
#include "plugins/discover/discover.h"
#include "plugins/library/library.h"
#include "plugins/librarytransfer/transfer.h"
#include "plugins/search/search.h"
#include "shell/composition/application.h"

namespace sonavel::shell::composition {

// A gated call while the supervisor has the plugin stopped.
inline const base::ErrorId ErrPluginStopped{"composition: plugin stopped"};

// Open until the supervisor stops the plugin.
class Gate {
 public:
  bool Open() const noexcept { return !closed_->load(std::memory_order_acquire); }
  // {start: open; no ready; stop: closed}; both succeed at once.
  pluginhost::Lifecycle Lifecycle(std::function<void()> onStop = {}) const;

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The library plugin as the application's favourites port.
class LibraryPlugin final : public app::Favorites {
 public:
  explicit LibraryPlugin(std::shared_ptr<plugins::library::Plugin> p) : p_(std::move(p)) {}
  pluginhost::Lifecycle Lifecycle() const { return g_.Lifecycle(); }

  // Stopped: empty.
  std::vector<std::string> List(const app::FavoritesView& view) override;
  // The reference's origin from the identifier ("cs_": custom). Stopped:
  // ErrPluginStopped. Errors: the plugin's.
  base::Result<void> Toggle(std::string_view id, const app::FavoritesView& view) override;
  base::Result<void> Move(std::string_view id, int index, const app::FavoritesView& view) override;

 private:
  const std::shared_ptr<plugins::library::Plugin> p_;
  Gate g_;
};

// The favourites in the user's order (the library store).
class FavoriteLister {
 public:
  virtual ~FavoriteLister() = default;
  virtual std::vector<std::string> Favorites() = 0;
};
std::shared_ptr<FavoriteLister> NewStoreFavoriteLister(std::shared_ptr<library::Store> s);

// The catalog plugin for the shell.
class CatalogPlugin {
 public:
  CatalogPlugin(std::shared_ptr<plugins::catalog::Plugin> p, std::shared_ptr<FavoriteLister> lib)
      : p_(std::move(p)), lib_(std::move(lib)) {}
  pluginhost::Lifecycle Lifecycle() const { return g_.Lifecycle(); }

  // The rows of the lister's favourites; empty without a lister or stopped.
  std::vector<plugins::catalog::Row> Favorites(std::string_view lang);
  // Those of them that are not available (plugins::catalog::Plugin::UnavailableFavorites).
  std::vector<plugins::catalog::Row> UnavailableFavorites(std::string_view lang);
  // Stopped: an empty page, total 0.
  plugins::catalog::Page Browse(std::string_view genreID, std::string_view lang, int offset,
                                int limit);
  // Stopped: empty.
  std::vector<plugins::catalog::GenreSection> Genres(std::string_view lang);

 private:
  const std::shared_ptr<plugins::catalog::Plugin> p_;
  const std::shared_ptr<FavoriteLister> lib_;
  Gate g_;
};

// The library store's search history as the search plugin's History.
std::shared_ptr<plugins::search::History> NewStoreHistory(std::shared_ptr<library::Store> s);

// The search plugin for the shell and the application.
class SearchPlugin {
 public:
  explicit SearchPlugin(std::shared_ptr<plugins::search::Plugin> p) : p_(std::move(p)) {}
  // The gate's lifecycle, whose stop also forgets the last committed query.
  pluginhost::Lifecycle Lifecycle() const;

  // Stopped: no hits, ErrPluginStopped.
  base::Result<std::vector<plugins::search::Hit>> Search(const base::Context& ctx,
                                                         const plugins::search::Request& req);
  // Stopped: ErrPluginStopped.
  base::Result<void> Commit(std::string_view query);
  // Not gated.
  void ResetHistory();

 private:
  const std::shared_ptr<plugins::search::Plugin> p_;
  Gate g_;
};

// The library transfer plugin as the application's transfer port. Its
// phases become the application's: preview 2 → 1, done 3 → 2, failed 4 → 3,
// everything else idle.
class TransferPlugin final : public app::Transfer {
 public:
  explicit TransferPlugin(std::shared_ptr<plugins::librarytransfer::Plugin> p) : p_(std::move(p)) {}
  pluginhost::Lifecycle Lifecycle() const { return g_.Lifecycle(); }

  // Stopped: only Err, ErrPluginStopped.
  app::ExportResult ExportToFile() override;
  // Stopped: failed, Err ErrPluginStopped.
  app::ImportState BeginFile() override;
  // Checks the link, then confirms the address at once and downloads it:
  // blocks for up to the transfer plugin's link timeout (60 s in the
  // program), so call it from a task, never from the UI thread. Stopped:
  // failed with the link as Source.
  app::ImportState BeginLink(const std::string& link) override;
  app::ImportState Confirm() override;
  // Back to idle; nothing while stopped.
  void Cancel() override;
  void Dismiss() override;
  // Not gated.
  void OnChange(std::function<void()> fn) override;
  app::ImportState State() override;

 private:
  const std::shared_ptr<plugins::librarytransfer::Plugin> p_;
  Gate g_;
};

// The transfer plugin's state in the application's terms.
app::ImportState ToImportState(const plugins::librarytransfer::State& s);

// The catalog plugin's Port (with its StationReader and DatabasePort) over
// the application: the station list, aliases and take-downs of
// CatalogState; the optional capabilities of the application, degraded
// without them (DatabaseCatalog false, no facets, BrowseCatalog
// app::ErrNoSearchIndex); Station through FullStation, else the first
// station of the list with that identifier.
std::shared_ptr<plugins::catalog::Port> NewCatalogPort(std::shared_ptr<CatalogApp> app);

// The station list the index adapter offers custom stations from.
class IndexSource {
 public:
  virtual ~IndexSource() = default;
  virtual std::shared_ptr<const std::vector<catalog::Station>> Stations() = 0;
};
// Optional on an IndexSource: loads the rows of the index's hits.
class stationPreparer {
 public:
  virtual ~stationPreparer() = default;
  virtual base::Result<void> PrepareStations(const base::Context& ctx,
                                             const std::vector<std::string>& ids) = 0;
};

// The search plugin's Source (with its databaseSource) over the
// application, also an IndexSource with stationPreparer (the application's
// PrepareCatalogRows; success without it).
class SearchSource : public plugins::search::Source,
                     public plugins::search::databaseSource,
                     public IndexSource,
                     public stationPreparer {};
std::shared_ptr<SearchSource> NewSearchSource(std::shared_ptr<SearchApp> app);

// The search plugin's Index over the application's search index: the query
// with the source's "cs" custom stations (valid Flake identifiers only), the
// hits prepared and converted in the index's order. Errors: the index's, the
// preparation's.
std::shared_ptr<plugins::search::Index> NewIndexAdapter(std::shared_ptr<app::SearchIndex> ix,
                                                        std::shared_ptr<IndexSource> src);

// A station described for a library export: its name and, when set, its
// genre; looked up as the catalog port's Station does.
plugins::librarytransfer::SnapshotFunc ExportSnapshot(std::shared_ptr<CatalogApp> app);

// The application's import-link fetcher (app::NewHTTPFetcher in the
// program) and native file dialogs as the transfer plugin's ports.
std::shared_ptr<plugins::librarytransfer::Fetcher> NewTransferFetcher(
    std::shared_ptr<app::Fetcher> f);
std::shared_ptr<plugins::librarytransfer::Dialogs> NewTransferDialogs(
    std::shared_ptr<app::FileDialogs> d);

// The transfer plugin's file access: the application's capped read and
// atomic export writer (".sonavel-export-*", mode 0600). `ops` replaces the
// writer's system calls in tests.
class OSFiles final : public plugins::librarytransfer::Files {
 public:
  explicit OSFiles(const base::files::Ops* ops = nullptr) : ops_(ops) {}
  base::Result<std::string> ReadCapped(const std::string& path, size_t cap) override;
  base::Result<void> WriteAtomic(const std::string& path, std::string_view bytes) override;

 private:
  const base::files::Ops* ops_;  // null: the system's calls
};

// The discover plugin over the application's popular settings and stations
// (read once), the given facts, country client, online test, popular query
// and clock (all must outlive the plugin), with a Fault that writes a
// diagnostic "error" event (code "internal", component "catalog"). The
// plugin keeps the application's views alive.
std::shared_ptr<plugins::discover::Plugin> NewDiscover(
    std::shared_ptr<DiscoverApp> app, geo::Facts* facts, geo::CountryClient* client,
    std::function<bool()> online, plugins::discover::Query* query, base::Clock* clock,
    std::function<void()> changed);

}  // namespace sonavel::shell::composition
