// What the composition layer needs of the application model, as small
// interfaces: the Application the Adapter and the command ports drive, the
// optional capabilities they look for at each call, and the views through
// which the catalog, search and discover plugins read the application.
//
// The program's application model (app::App) offers every one of them
// through AppBridge (app_bridge.h); tests offer subsets to see the degraded
// answers. A capability is tested with dynamic_cast on the object that was
// handed over, on every call, so it may be absent.
//
// Threads: every method may be called from any thread at once (the UI
// thread, command tasks, search tasks); implementations serialise
// themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/model.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/repository.h"
#include "catalog/station.h"
#include "plugins/discover/discover.h"

namespace sonavel::shell::composition {

// ---- what the Adapter and the command ports drive ----

class Application {
 public:
  virtual ~Application() = default;
  // The per-frame model; read once per snapshot and once per port call.
  virtual app::Model Model() = 0;
  virtual void Retry() = 0;
  virtual void SetVolume(double v) = 0;
  virtual void SkipToLive() = 0;
  virtual void Stop() = 0;
  virtual void Toggle() = 0;
  virtual void ToggleFavorite(const std::string& stationID) = 0;
  virtual void ToggleMute() = 0;
};

// Optional capabilities of the Application. The generation-bound ones answer
// playback::ErrStaleGeneration for a generation that is not current.
class toggleAt {
 public:
  virtual ~toggleAt() = default;
  virtual base::Error ToggleAt(uint64_t gen) = 0;
};
class retryAt {
 public:
  virtual ~retryAt() = default;
  virtual base::Error RetryAt(uint64_t gen) = 0;
};
class skipToLiveAt {
 public:
  virtual ~skipToLiveAt() = default;
  virtual base::Error SkipToLiveAt(uint64_t gen) = 0;
};
class selector {
 public:
  virtual ~selector() = default;
  virtual void Select(const std::string& stationID) = 0;
};
class sleepTimer {
 public:
  virtual ~sleepTimer() = default;
  virtual void SetSleepTimer(base::Duration d) = 0;
};
class devicePauser {
 public:
  virtual ~devicePauser() = default;
  virtual void PauseIfPlaying() = 0;
};
class favoriteMover {
 public:
  virtual ~favoriteMover() = default;
  // `index` counts in the favourites the user sees.
  virtual void MoveFavorite(const std::string& stationID, int index) = 0;
};
class searchRecorder {
 public:
  virtual ~searchRecorder() = default;
  virtual void RecordSearch(const std::string& query) = 0;
};

// ---- what the catalog, search and discover plugins read ----

class CatalogApp {
 public:
  virtual ~CatalogApp() = default;
  // The station list, aliases and take-downs as currently held.
  virtual app::CatalogState CatalogState() = 0;
};

class SearchApp : public CatalogApp {
 public:
  virtual app::Model Model() = 0;
};

class DiscoverApp {
 public:
  virtual ~DiscoverApp() = default;
  // The settings store and the station view the discover plugin is built
  // over; they must outlive the plugin.
  virtual std::shared_ptr<plugins::discover::Settings> PopularSettings() = 0;
  virtual std::shared_ptr<plugins::discover::Stations> PopularStations() = 0;
};

// Optional capabilities of CatalogApp and SearchApp.
class catalogDatabase {
 public:
  virtual ~catalogDatabase() = default;
  // A catalog database reader answers queries.
  virtual bool DatabaseCatalog() = 0;
};
class facetReader {
 public:
  virtual ~facetReader() = default;
  // Null: none.
  virtual std::shared_ptr<const catalog::Facets> CatalogFacets() = 0;
};
class catalogBrowser {
 public:
  virtual ~catalogBrowser() = default;
  virtual base::Result<std::vector<catalog::Station>> BrowseCatalog(
      const base::Context& ctx, const catalog::StationQuery& q) = 0;
};
class stationLookup {
 public:
  virtual ~stationLookup() = default;
  virtual std::optional<catalog::Station> FullStation(const std::string& id) = 0;
};
class rowPreparer {
 public:
  virtual ~rowPreparer() = default;
  virtual base::Result<void> PrepareCatalogRows(const base::Context& ctx,
                                                const std::vector<std::string>& ids) = 0;
};

}  // namespace sonavel::shell::composition
