/*
 * Puts a single app::App behind the small interfaces of the composition layer. Calls on the bridge
 * pass straight through with the App's own answer, errors included. The discover plugin needs
 * objects of its own, so two wrappers hold view objects obtained from the App and forward to
 * those. One piece of state is kept here: the set of taken-down stations, derived from the App's
 * map and cached under a mutex.
 */
#include "shell/composition/app_bridge.h"

#include <mutex>
#include <unordered_set>

namespace sonavel::shell::composition {

namespace {

namespace discover = plugins::discover;

class popularSettings final : public discover::Settings {
 public:
  explicit popularSettings(app::PopularSettingsView v) : v_(v) {}
  base::Result<void> DeleteSetting(std::string_view key) override { return v_.DeleteSetting(key); }
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    return v_.SetSetting(key, value);
  }
  std::optional<std::string> Setting(std::string_view key) override { return v_.Setting(key); }

 private:
  const app::PopularSettingsView v_;
};

class popularStations final : public discover::Stations {
 public:
  explicit popularStations(app::PopularStationsView v) : v_(v) {}
  std::shared_ptr<const std::unordered_map<std::string, std::string>> Aliases() override {
    return v_.Aliases();
  }
  bool Has(std::string_view id) override { return v_.Has(std::string(id)); }
  // The taken-down entries holding true, made once per map the App holds.
  std::shared_ptr<const std::unordered_set<std::string>> TakenDown() override {
    // Read before the lock is taken, so mu_ is not held during the call into the App. When two
    // threads overlap with different maps, each still gets the set built from the map it read.
    std::shared_ptr<const app::TakenDownMap> down = v_.TakenDown();
    std::scoped_lock lock(mu_);
    // Compares addresses, not contents. `!set_` covers the first call: from_ starts null, so a
    // null map would otherwise look already converted and a null set would be returned.
    if (down != from_ || !set_) {
      auto set = std::make_shared<std::unordered_set<std::string>>();
      if (down) {
        for (const auto& [id, gone] : *down) {
          // A map of {a: true, b: false} gives the set {a}. A null map gives an empty set.
          if (gone) set->insert(id);
        }
      }
      // Holding the map also keeps its address from being reused by a later map, which would make
      // the comparison above match wrongly.
      from_ = down;
      set_ = std::move(set);
    }
    return set_;
  }

 private:
  const app::PopularStationsView v_;
  std::mutex mu_;
  std::shared_ptr<const app::TakenDownMap> from_;               // guarded by mu_
  std::shared_ptr<const std::unordered_set<std::string>> set_;  // guarded by mu_
};

// It has every capability interface, so the dynamic_cast tests in facades.cpp succeed for it; the
// fallbacks there serve objects that offer less.
class bridge final : public AppBridge {
 public:
  explicit bridge(app::App& a) : a_(a) {}

  app::Model Model() override { return a_.Model(); }
  void Retry() override { a_.Retry(); }
  void SetVolume(double v) override { a_.SetVolume(v); }
  void SkipToLive() override { a_.SkipToLive(); }
  void Stop() override { a_.Stop(); }
  void Toggle() override { a_.Toggle(); }
  void ToggleFavorite(const std::string& id) override { a_.ToggleFavorite(id); }
  void ToggleMute() override { a_.ToggleMute(); }

  base::Error ToggleAt(uint64_t gen) override { return a_.ToggleAt(gen); }
  base::Error RetryAt(uint64_t gen) override { return a_.RetryAt(gen); }
  base::Error SkipToLiveAt(uint64_t gen) override { return a_.SkipToLiveAt(gen); }
  void Select(const std::string& id) override { a_.Select(id); }
  void SetSleepTimer(base::Duration d) override { a_.SetSleepTimer(d); }
  void PauseIfPlaying() override { a_.PauseIfPlaying(); }
  void MoveFavorite(const std::string& id, int index) override { a_.MoveFavorite(id, index); }
  void RecordSearch(const std::string& query) override { a_.RecordSearch(query); }

  app::CatalogState CatalogState() override { return a_.CatalogState(); }

  std::shared_ptr<discover::Settings> PopularSettings() override {
    return std::make_shared<popularSettings>(a_.PopularSettings());
  }
  // Every call returns a new wrapper with an empty cache, so a caller must keep the object to
  // profit from the cached set.
  std::shared_ptr<discover::Stations> PopularStations() override {
    return std::make_shared<popularStations>(a_.PopularStations());
  }

  bool DatabaseCatalog() override { return a_.DatabaseCatalog(); }
  std::shared_ptr<const catalog::Facets> CatalogFacets() override { return a_.CatalogFacets(); }
  base::Result<std::vector<catalog::Station>> BrowseCatalog(
      const base::Context& ctx, const catalog::StationQuery& q) override {
    return a_.BrowseCatalog(ctx, q);
  }
  std::optional<catalog::Station> FullStation(const std::string& id) override {
    return a_.FullStation(id);
  }
  base::Result<void> PrepareCatalogRows(const base::Context& ctx,
                                        const std::vector<std::string>& ids) override {
    return a_.PrepareCatalogRows(ctx, ids);
  }

 private:
  app::App& a_;
};

}  // namespace

std::shared_ptr<AppBridge> NewAppBridge(app::App& app) { return std::make_shared<bridge>(app); }

}  // namespace sonavel::shell::composition
