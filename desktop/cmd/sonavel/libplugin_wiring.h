// Start-up's library composition plugins: favourites (library), catalog,
// search and library transfer, over the library store, the App and the
// catalog query, and the station port through which the library plugin
// reaches the store (deleting a custom station also deletes its saved
// login).
//
//   shell::PluginEngineConfig pc;
//   pc.Library = startup::libraryPlugins({.App = a.get(), .Store = lib, .Facade = facade.get(),
//                                         .Index = catalogQuery, .Version = version, ...});
//
// Without a library store, or on the legacy command route, there are none.
//
// Threads: made on the start-up thread; the plugins are any thread's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/ports.h"
#include "base/http/transport.h"
#include "library/store.h"
#include "platform/secrets/secrets.h"
#include "plugins/library/library.h"
#include "shell/core/commands.h"
#include "shell/libplugins/libplugins.h"
#include "shell/core/transfer.h"

namespace sonavel::startup {

// The library store as the library plugin's port; a deleted custom station
// takes its saved login along (a failed secret deletion is ignored).
class stationPort final : public plugins::library::Port {
 public:
  // `secrets` gives the station secrets store or null; may be empty.
  stationPort(std::shared_ptr<library::Store> store,
              std::function<platform::secrets::Store*()> secrets);

  base::Result<void> AddFavorite(std::string_view id,
                                 const library::FavoriteSnapshot& snapshot) override;
  std::vector<library::CustomStation> CustomStations() override;
  base::Result<void> DeleteCustomStation(std::string_view id) override;
  std::vector<std::string> Favorites() override;
  base::Result<void> MoveFavorite(std::string_view id, int64_t index) override;
  std::optional<library::Override> Override(std::string_view id) override;
  std::vector<library::Override> Overrides() override;
  base::Result<library::CustomStation> SaveCustomStation(const library::CustomStation& st) override;
  std::vector<library::SavedTrack> SavedTracks() override;
  base::Result<void> SetOverride(const library::Override& o) override;
  base::Result<bool> ToggleFavorite(std::string_view id) override;

 private:
  std::shared_ptr<plugins::library::Port> store_;
  std::function<platform::secrets::Store*()> secrets_;
};

struct libraryInputs {
  app::App* App = nullptr;
  std::shared_ptr<library::Store> Store;  // none: no plugins
  shell::CommandFacade* Facade = nullptr;
  std::shared_ptr<app::SearchIndex> Index;  // the catalog query
  std::string Version;                      // empty: "0.0.0" in exports
  std::string Platform = "linux";
  std::string CatalogRevision;
  std::function<platform::secrets::Store*()> Secrets;
  shell::DialogsSource Dialogs;  // the transfer's file dialogs
  // The language the file dialogs are titled in (none: no title).
  std::function<std::string()> Locale;
  // The TLS settings of import-link downloads (none: the system's CAs).
  std::optional<base::http::TlsConfig> ImportTLS;
};

// The four plugins on the registry route with a store; else none.
shell::libPlugins libraryPlugins(const libraryInputs& in);

}  // namespace sonavel::startup
