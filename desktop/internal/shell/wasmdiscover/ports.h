// The ports through which the sandboxed discover plugin (and, for locale,
// geo and catalog, every installed plugin) reaches the program: the locale
// facts, the country as the product's service sees it, the popular stations
// of the catalog, the published popular block and read-only plugin state.
// The router decides which effect reaches which port and checks answers.
//
//   shell::wasmLocale loc(facts, settings, clock);
//   loc.refresh(true);
//   shell::wasmGeo geo(loc, settings, client, online, clock, [&] { runner.afterGeo(); });
//   shell::wasmUI ui(stations, changed);
//   shell::wasmCatalog cat(query, stations, &ui, emit, "12");
//   ... Router::New({.Locale = &loc, .Geo = &geo, .Catalog = &cat, .UI = &ui, ...});
//   geo.close();                         // before the ports go away
//
// The principal the router passes is ignored: only one plugin is routed to
// the discover ports, and the locale, geo and catalog answers of installed
// plugins do not depend on who asks.
//
// Errors: geo answers are pluginrouter::Error with rule "geo" ("cancelled"
// after close, "dependency_unavailable" while a lookup runs, offline or
// without a client, "quota_exceeded" after a failed lookup); catalog
// ErrNoCatalogSnapshot, ErrPopularQueryFailed; UI ErrUnknownDataID,
// ErrBadBlock, ErrBadBlockRevision; state {"dependency_unavailable",
// "state"}.
//
// Threads: port calls come from router tasks, Values of the UI port from
// the shell at any time. Each port has its own mutex; callbacks run after
// it is released. The geo port's close waits for its lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "diag/event.h"
#include "geo/geo.h"
#include "pluginauthority/grants.h"
#include "pluginhost/plugin.h"
#include "pluginrouter/router.h"
#include "plugins/discover/discover.h"
#include "pluginstate/grants.h"
#include "pluginstate/manager.h"
#include "shell/pluginmgr/manifests.h"

namespace sonavel::shell {

inline const base::ErrorId ErrNoCatalogSnapshot{"shell: no catalog snapshot"};
inline const base::ErrorId ErrPopularQueryFailed{"shell: popular query failed"};
inline const base::ErrorId ErrUnknownDataID{"shell: unknown data id"};
inline const base::ErrorId ErrBadBlock{"shell: bad block"};
inline const base::ErrorId ErrBadBlockRevision{"shell: bad block revision"};

inline const pluginauthority::Principal kDiscoverPrincipal{"sonavel-bundled", "sonavel.discover"};

// "catalog.query", "geo.resolve", "locale.read", "state.own", "ui.publish".
const std::vector<std::string>& wasmGrantPermissions();

// The manifest of the bundled discover module with exactly this digest.
class bundledManifest final : public pluginstate::ManifestSource {
 public:
  explicit bundledManifest(std::string digest) : digest_(std::move(digest)) {}
  base::Result<pluginauthority::Manifest> Manifest(const pluginauthority::Principal& p,
                                                   std::string_view digest) override;

 private:
  const std::string digest_;
};

// The locale port: system facts read at most hourly (or when forced), the
// manual choices from the popular settings.
class wasmLocale final : public pluginrouter::Locale {
 public:
  wasmLocale(geo::Facts* facts, plugins::discover::Settings* settings, base::Clock* now);
  pluginrouter::LocaleFacts Facts(const pluginauthority::Principal& p) override;
  void refresh(bool force);
  struct snap {
    std::string region, lang, zone;
  };
  snap snapshot();

 private:
  geo::Facts* facts_;                      // immutable; may be null
  plugins::discover::Settings* settings_;  // immutable; may be null
  base::Clock& now_;
  std::mutex mu_;
  bool have_ = false;    // guarded by mu_
  base::MonoTime at_{};  // guarded by mu_
  snap s_;               // guarded by mu_
};

// geo::Facts over a locale port's cached snapshot.
class loneFacts final : public geo::Facts {
 public:
  explicit loneFacts(wasmLocale& loc) : loc_(loc) {}
  base::Result<std::string> Region() override { return loc_.snapshot().region; }
  base::Result<std::string> TimeZone() override { return loc_.snapshot().zone; }
  base::Result<std::string> UILanguage() override { return loc_.snapshot().lang; }

 private:
  wasmLocale& loc_;
};

// A country client that remembers the error of its last call.
class obsClient final : public geo::CountryClient {
 public:
  explicit obsClient(geo::CountryClient* inner) : inner_(inner) {}
  base::Result<std::string> Country(const base::Context& ctx) override;
  base::Error failure();

 private:
  geo::CountryClient* inner_;
  std::mutex mu_;
  base::Error err_;  // guarded by mu_
};

// geo::Settings over the discover plugin's settings.
class geoSettings final : public geo::Settings {
 public:
  explicit geoSettings(plugins::discover::Settings* s) : s_(s) {}
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override;
  std::optional<std::string> Setting(std::string_view key) override;

 private:
  plugins::discover::Settings* s_;
};

// The geo port: the cached server answer at once, else at most one
// lookup per (region, zone) for the life of the port; the plugin hears of
// an answer through `answered`.
class wasmGeo final : public pluginrouter::Geo {
 public:
  wasmGeo(wasmLocale& loc, plugins::discover::Settings* settings, geo::CountryClient* client,
          std::function<bool()> online, base::Clock* now, std::function<void()> answered);
  ~wasmGeo() override;
  base::Result<std::string> Country(const pluginauthority::Principal& p) override;
  // Ends every lookup and waits for them; later calls answer "cancelled".
  void close();
  // Lookups started so far (for tests and diagnostics).
  int lookups();

 private:
  enum : int { kPending = 1, kNoAnswer = 2, kFailed = 3 };
  using key = std::pair<std::string, std::string>;
  void fetch(key k);

  wasmLocale& loc_;
  std::function<bool()> online_;
  std::function<void()> answered_;
  loneFacts facts_;
  geoSettings settings_;
  obsClient obs_;
  base::Clock& now_;
  geo::Resolver cached_;
  std::unique_ptr<geo::Resolver> live_;  // only with a client
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::map<key, int> state_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  int lookups_ = 0;           // guarded by mu_
};

class wasmUI;

// The catalog port: popular rows of the catalog, aliased, deduplicated,
// known and valid, at most `limit`.
class wasmCatalog final : public pluginrouter::Catalog {
 public:
  wasmCatalog(plugins::discover::Query* query, plugins::discover::Stations* stations, wasmUI* ui,
              std::function<void(diag::Event)> emit, std::string revision);
  base::Result<pluginrouter::Popular> Popular(const pluginauthority::Principal& p,
                                              std::string_view country, std::string_view language,
                                              int limit) override;

 private:
  plugins::discover::Query* query_;
  plugins::discover::Stations* stations_;
  wasmUI* ui_;
  std::function<void(diag::Event)> emit_;
  const std::string revision_;
};

// The UI port: the one published popular block ("discovery.state/1").
class wasmUI final : public pluginrouter::UIPublisher {
 public:
  wasmUI(plugins::discover::Stations* stations, std::function<void()> changed);
  std::optional<std::string> DataType(const pluginauthority::Principal& p,
                                      std::string_view id) override;
  base::Result<void> Publish(const pluginauthority::Principal& p, std::string_view id,
                             uint64_t revision, std::string_view value) override;
  // The popular block's data values.
  pluginhost::ValueMap Values();
  void reset();
  void noteTiers(const std::vector<pluginrouter::PopularRow>& rows);

  struct block {
    std::vector<contracts::stations::StationRef> stations;
    int64_t tier = 0;
    std::optional<std::string> country, language;
    std::string source, manualCountry, manualLanguage;
    bool pending = false, attribution = false;
    std::string revision;
  };

 private:
  plugins::discover::Stations* stations_;
  std::function<void()> changed_;
  std::mutex mu_;
  std::optional<block> blk_;          // guarded by mu_
  uint64_t rev_ = 0;                  // guarded by mu_
  std::map<std::string, int> tiers_;  // guarded by mu_
};

// The state port: read-only plugin state of the discover plugin.
class wasmState final : public pluginrouter::StateStore {
 public:
  explicit wasmState(pluginstate::Manager* m) : m_(m) {}
  base::Result<Value> Get(const pluginauthority::Principal& p, std::string_view key) override;
  base::Result<uint64_t> CAS(const pluginauthority::Principal& p, std::string_view key,
                             uint64_t expected, std::string_view value,
                             std::string_view request) override;
  base::Result<uint64_t> Delete(const pluginauthority::Principal& p, std::string_view key,
                                uint64_t expected, std::string_view request) override;

 private:
  pluginstate::Manager* m_;  // may be null
};

}  // namespace sonavel::shell
