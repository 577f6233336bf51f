// The WASM discover runner: the popular-stations logic that ships with the
// program ("discover.wasm") run as a sandboxed plugin in the plugin host
// program; the shell's popular block is served from what it publishes for
// as long as it works. Its first failure hands the block back to the
// in-process discover plugin (the failure callback) and stops the runner.
//
//   auto w = shell::newWasmDiscover(settings, stations, cfg, shellChanged, failover);
//   if (!w) report(w.error());          // the in-process plugin stays
//   (*w)->start();                       // not lazy: the process starts now
//   (*w)->Refresh();                     // panel opened
//   (*w)->stopAsync()->wait();
//
// The plugin's grant is fixed by the program and written into the plugin
// records of the open library partition; because account sync switches the
// partition in place, every begin writes it again when it is missing (so a
// start after a sign-in finds it), before binding.
//
// Events carry a configuration revision that every change raises; the
// router refuses an outdated one as stale, so of quick changes only the
// newest reaches the plugin.
//
// Faults ("error", code "internal", component "plugin.shell"): "quarantine",
// "bind", "begin", "router-disabled" once at the failure; "post-" + rule for
// a refused event other than cancelled, stale or unavailable.
//
// Threads: every operation from any thread; all work that talks to the
// plugin runs on the loop task ("shell.wasmLoop") in queue order. mu_
// guards the flags and the session and is never held while posting,
// binding or calling a port, except that SetLocale writes the settings
// under it (so revisions follow the order of the writes).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "diag/event.h"
#include "geo/geo.h"
#include "pluginauthority/authority.h"
#include "plugins/discover/discover.h"
#include "pluginstate/grants.h"
#include "pluginstate/manager.h"
#include "pluginstate/records.h"
#include "pluginsupervisor/pool.h"
#include "pluginsupervisor/supervisor.h"
#include "shell/pluginmgr/manifests.h"
#include "shell/popular/popular.h"
#include "shell/wasmdiscover/ports.h"
#include "shell/wasmdiscover/queue.h"

namespace sonavel::pluginrouter {
class Router;
}

namespace sonavel::shell {

inline const base::ErrorId ErrWasmConfigIncomplete{"shell: wasm config incomplete"};

struct WasmDiscoverConfig {
  std::string HelperPath;                   // required
  std::string Module;                       // empty: the embedded "discover.wasm"
  pluginstate::Records* Records = nullptr;  // required
  pluginstate::FS* StateFS = nullptr;       // none: the plugin reads no state
  geo::Facts* Facts = nullptr;
  geo::CountryClient* Client = nullptr;
  std::function<bool()> Online;
  plugins::discover::Query* Query = nullptr;
  base::Clock* Now = nullptr;  // null: the system clock
  std::string CatalogRevision;
  pluginsupervisor::Limits Limits;  // all zero: the defaults, stop grace 200 ms
  base::Clock* Clock = nullptr;     // the supervisor's
  std::vector<std::string> HelperArgs;
  std::function<void(diag::Event)> Emit;  // empty: diag::Emit
  std::shared_ptr<pluginsupervisor::Pool> Pool;
  bool Lazy = false;
  base::Duration IdleRelease{0};
};

// Approves the discover plugin's fixed grant for `digest` unless the store
// holds exactly it (permissions compared as sorted sets). Errors: the
// store's.
base::Result<void> approveBundled(pluginstate::GrantStore& grants, std::string_view digest);

class wasmRunner final : public wasmDiscover, public std::enable_shared_from_this<wasmRunner> {
 public:
  ~wasmRunner() override;

  void start();
  bool Active() override;
  void Refresh() override;
  base::Result<void> SetLocale(std::string_view country, std::string_view language) override;
  void SettingsChanged() override;
  pluginhost::ValueMap Values() override;
  std::shared_ptr<doneSignal> stopAsync();
  // Starts the stop and waits for it or for `ctx`. Errors: the context's.
  base::Result<void> stop(const base::Context& ctx);

  // The geo port's lookups so far (diagnostics and tests).
  int geoLookups() { return geo_->lookups(); }
  bool live();

 private:
  friend base::Result<std::shared_ptr<wasmRunner>> newWasmDiscover(
      std::shared_ptr<plugins::discover::Settings>, std::shared_ptr<plugins::discover::Stations>,
      WasmDiscoverConfig, std::function<void()>, std::function<void()>);
  wasmRunner() = default;

  void onState(pluginsupervisor::State s);
  void handleState(pluginsupervisor::State s);
  void begin();
  void post(const std::string& body);
  void fail(std::string_view kind);
  void demand();
  uint64_t bumpLocked();
  void afterGeo();
  void configEvent(std::string_view kind, uint64_t rev, bool refresh);
  void emit(diag::Event e);

  WasmDiscoverConfig cfg_;
  std::string digest_;
  std::shared_ptr<plugins::discover::Settings> set_;
  std::shared_ptr<plugins::discover::Stations> stations_;
  std::function<void()> onFail_;
  std::unique_ptr<bundledManifest> bundled_;
  std::unique_ptr<InstalledManifests> installed_;
  std::unique_ptr<CompositeManifests> manifests_;
  std::unique_ptr<pluginstate::GrantStore> grants_;
  std::unique_ptr<pluginstate::Manager> stateMgr_;
  std::unique_ptr<pluginauthority::Authority> auth_;
  std::unique_ptr<wasmLocale> loc_;
  std::unique_ptr<wasmUI> ui_;
  std::unique_ptr<wasmCatalog> cat_;
  std::unique_ptr<wasmGeo> geo_;
  std::unique_ptr<wasmState> state_;
  std::unique_ptr<pluginsupervisor::Supervisor> sup_;
  std::unique_ptr<pluginrouter::Router> rt_;
  wasmQueue q_;
  doneSignal done_;
  bool loopStarted_ = false;  // set once before the loop starts

  std::mutex mu_;
  bool live_ = false;                               // guarded by mu_
  bool started_ = false;                            // guarded by mu_
  bool stopped_ = false;                            // guarded by mu_
  bool failed_ = false;                             // guarded by mu_
  std::shared_ptr<pluginauthority::Session> sess_;  // guarded by mu_
  std::once_flag stopOnce_;
  std::shared_ptr<doneSignal> stopDone_ = std::make_shared<doneSignal>();
};

// The runner over the App's popular settings and stations; `changed` runs
// when the plugin publishes, `onFail` once at its failure. The plugin does
// not start yet. Errors: ErrWasmConfigIncomplete, the module's, the grant
// approval's, the state manager's, the supervisor's.
base::Result<std::shared_ptr<wasmRunner>> newWasmDiscover(
    std::shared_ptr<plugins::discover::Settings> settings,
    std::shared_ptr<plugins::discover::Stations> stations, WasmDiscoverConfig cfg,
    std::function<void()> changed, std::function<void()> onFail);

// Start-up's form of the runner for the plugin engine (its NewWasm): each
// call makes a runner over `cfg` with the failover callback it is given.
using wasmFactory =
    std::function<base::Result<std::shared_ptr<wasmDiscover>>(std::function<void()> failover)>;
wasmFactory wasmDiscoverOption(WasmDiscoverConfig cfg,
                               std::shared_ptr<plugins::discover::Settings> settings,
                               std::shared_ptr<plugins::discover::Stations> stations,
                               std::function<void()> changed);

}  // namespace sonavel::shell
