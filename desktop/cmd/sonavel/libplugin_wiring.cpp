/*
 * Builds the library, catalog, search and transfer plugins from one set of start-up inputs, all
 * four or none. The library plugin reaches the store through the station port, which forwards each
 * call and adds a single step of its own, to the deletion of a custom station. The other three get
 * the same store through adapters of their own. Catalog, search and the export snapshot also share
 * one bridge to the App.
 */
#include "libplugin_wiring.h"

#include <chrono>
#include <utility>

#include "app/fetcher.h"
#include "plugins/catalog/catalog.h"
#include "plugins/librarytransfer/transfer.h"
#include "plugins/search/search.h"
#include "shell/composition/app_bridge.h"
#include "shell/composition/facades.h"
#include "shell/content/station_logins.h"

namespace sonavel::startup {

using namespace std::chrono_literals;

// The secrets source is kept as a function and asked at each deletion, so the port holds no
// pointer to a secrets store between calls.
stationPort::stationPort(std::shared_ptr<library::Store> store,
                         std::function<platform::secrets::Store*()> secrets)
    : store_(plugins::library::NewStorePort(std::move(store))), secrets_(std::move(secrets)) {}

base::Result<void> stationPort::AddFavorite(std::string_view id,
                                            const library::FavoriteSnapshot& snapshot) {
  return store_->AddFavorite(id, snapshot);
}
std::vector<library::CustomStation> stationPort::CustomStations() {
  return store_->CustomStations();
}
base::Result<void> stationPort::DeleteCustomStation(std::string_view id) {
  // The store goes first: when it fails, its error returns here and the login is not touched, so a
  // station that is still listed keeps its login.
  SONAVEL_RETURN_IF_ERROR(store_->DeleteCustomStation(id));
  // The login goes with its station; one left behind is only unused.
  if (secrets_) {
    // Two kinds of absence are handled: an empty function, tested above, and a function that
    // returns null. Either way the deletion still succeeds.
    if (platform::secrets::Store* s = secrets_()) {
      // The station is already gone at this point, so an error here would report a failed deletion
      // for one that took place.
      base::Ignore(s->Delete(shell::kStationSecretService, id));
    }
  }
  return {};
}
std::vector<std::string> stationPort::Favorites() { return store_->Favorites(); }
base::Result<void> stationPort::MoveFavorite(std::string_view id, int64_t index) {
  return store_->MoveFavorite(id, index);
}
std::optional<library::Override> stationPort::Override(std::string_view id) {
  return store_->Override(id);
}
std::vector<library::Override> stationPort::Overrides() { return store_->Overrides(); }
base::Result<library::CustomStation> stationPort::SaveCustomStation(
    const library::CustomStation& st) {
  return store_->SaveCustomStation(st);
}
std::vector<library::SavedTrack> stationPort::SavedTracks() { return store_->SavedTracks(); }
base::Result<void> stationPort::SetOverride(const library::Override& o) {
  return store_->SetOverride(o);
}
base::Result<bool> stationPort::ToggleFavorite(std::string_view id) {
  return store_->ToggleFavorite(id);
}

shell::libPlugins libraryPlugins(const libraryInputs& in) {
  // The cast gives null both for a null Facade and for one that provides no adapter, so the single
  // test below covers the two cases.
  auto* provider = dynamic_cast<shell::adapterProvider*>(in.Facade);
  // Returning before anything is built leaves all four pointers null; callers test them one by one
  // and never meet a partial set.
  if (in.App == nullptr || !in.Store || provider == nullptr || !provider->Adapter()) return {};
  auto bridge = shell::composition::NewAppBridge(*in.App);
  shell::libPlugins out;
  out.library = std::make_shared<shell::composition::LibraryPlugin>(
      std::make_shared<plugins::library::Plugin>(
          std::make_shared<stationPort>(in.Store, in.Secrets)));
  out.catalog = std::make_shared<shell::composition::CatalogPlugin>(
      std::make_shared<plugins::catalog::Plugin>(shell::composition::NewCatalogPort(bridge)),
      shell::composition::NewStoreFavoriteLister(in.Store));
  // One source serves twice, inside the index adapter and as the plugin's own second argument, so
  // both work on the same object.
  auto source = shell::composition::NewSearchSource(bridge);
  out.search =
      std::make_shared<shell::composition::SearchPlugin>(std::make_shared<plugins::search::Plugin>(
          shell::composition::NewIndexAdapter(in.Index, source), source,
          shell::composition::NewStoreHistory(in.Store)));
  // Imports from a link: 16 MiB at most within 30 s, the program's
  // destination filter; 60 s for the whole import.
  std::shared_ptr<app::HTTPFetcher> fetcher = app::NewHTTPFetcher();
  // 16 * 1024 * 1024 = 16777216 bytes.
  fetcher->MaxBytes = 16777216;
  fetcher->Timeout = 30s;
  // Without ImportTLS the fetcher keeps its own settings; an empty config is not passed in their
  // place.
  if (in.ImportTLS) fetcher->SetTLS(*in.ImportTLS);
  // The download's 30 s lie inside the 60 s given to the import below: a download that uses its
  // full time leaves at most 30 s for the rest. The fetcher is fully set up before it is handed
  // over here.
  out.transfer = std::make_shared<shell::composition::TransferPlugin>(
      std::make_shared<plugins::librarytransfer::Plugin>(plugins::librarytransfer::Config{
          .Library = plugins::librarytransfer::NewStoreLibrary(in.Store),
          .Fetcher = shell::composition::NewTransferFetcher(fetcher),
          .Dialogs = std::make_shared<shell::NativeDialogs>(in.Dialogs, in.Locale),
          .Files = std::make_shared<shell::composition::OSFiles>(),
          .Version = in.Version.empty() ? std::string("0.0.0") : in.Version,
          .Platform = in.Platform,
          .CatalogRevision = in.CatalogRevision,
          .Snapshot = shell::composition::ExportSnapshot(bridge),
          .Timeout = 60s}));
  return out;
}

}  // namespace sonavel::startup
