// The external plugin host: runs the signed WebAssembly plugin packages the
// user installed (every installed package whose publisher key is not
// "sonavel-bundled") in the plugin host program, one run per principal.
// It plans each package from its activation record, approved grant,
// installed files, manifest and contract (which services it may call, which
// data it publishes, whether it draws a visualizer or has a window), makes
// the runs match the installed set, remembers why a package could not run
// (its block reason) and reports each such fault as a diagnostic event.
//
//   auto host = shell::NewExternalHost(pluginManager, {.HelperPath = helper,
//                                                      .Pool = pool, .Lazy = true});
//   host->FollowPartitions(&store);     // a partition switch re-reconciles
//   host->SetPorts(changed, sources);   // before the first reconciliation
//   host->Start();                      // "shell.externalStart": Reconcile
//   ...
//   host->stopAsync()->wait();          // quit: every run stops in parallel
//
// A run binds its principal at its authority and begins a router session
// each time the supervisor reports its process ready; in lazy mode the
// process starts only on demand (a user action, the plugin's window, a
// visual frame, Refresh when the panel opens). A trapping or failing
// plugin is quarantined once ("external-quarantine"); the next Apply (the
// user enables it again) or a Retry starts it afresh.
//
// Faults: "error" events, code "internal", component "plugin.shell", kinds
// "external-list", "external-launch", "external-quarantine" and
// "external-" + a block reason ("records", "grant-digest", "verify",
// "manifest", "role-missing", "shape", "service", "permission", "role").
//
// Threads: every public operation from any thread. applyMu_ serialises
// Apply (planning, launches and stops); mu_ guards the tables and hooks and
// is never held while a run starts or stops, files are read or a callback
// runs. Lock order: applyMu_, then mu_, then a run's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "diag/event.h"
#include "library/plugins.h"
#include "pluginauthority/grants.h"
#include "pluginhost/plugin.h"
#include "pluginpkg/verify.h"
#include "pluginrouter/router.h"
#include "pluginruntime/role.h"
#include "pluginstate/manager.h"
#include "pluginsupervisor/pool.h"
#include "pluginsupervisor/supervisor.h"
#include "shell/extui/host_types.h"
#include "shell/extui/ui_data.h"
#include "shell/pluginmgr/extwindow.h"
#include "shell/pluginmgr/plugin_manager.h"
#include "shell/wasmdiscover/ports.h"
#include "shell/wasmdiscover/queue.h"

namespace sonavel::library {
class Store;
}

namespace sonavel::shell {

using pluginauthority::Principal;

// Given by start-up; copied into the host.
struct ExternalHostConfig {
  std::string HelperPath;                          // the plugin host program
  pluginrouter::ProviderSink* Provider = nullptr;  // handed to every router
  pluginsupervisor::Limits Limits;                 // all zero: the host's defaults
  base::Clock* Clock = nullptr;                    // null: the system clock
  std::vector<std::string> HelperArgs;             // for a dedicated host process
  std::function<void(diag::Event)> Emit;           // empty: diag::Emit
  int VisualStartRate = 0;                         // start-up passes 20
  std::shared_ptr<pluginsupervisor::Pool> Pool;    // runs share its process when set
  bool Lazy = false;                               // processes start on demand
  base::Duration IdleRelease{0};
  // Builds the plugin UI data of the ports with the ports' changed
  // callback (the plugin windows' side provides it); empty: the ports
  // publish nothing to the interface and "sonavel.ui" stays unserved.
  std::function<std::shared_ptr<extUIData>(std::function<void()> changed)> UIData;
};

// What the sandboxed run executes: the installed code and the grant it runs
// under. A run whose key equals a new plan's needs no restart.
struct runKey {
  std::string digest;
  uint64_t grantRev = 0;
  bool operator==(const runKey&) const = default;
};

// What planning reads of "manifest.json" and the contract.
struct extManifest {
  std::map<std::string, int> requires_;
  std::map<std::string, int> optional;
  std::vector<std::string> permissions;
  std::vector<std::string> roles;  // distinct, first-seen order
  bool hasWindow = false;
  int endpoints = 0;
  std::vector<pluginruntime::ProviderShape> providers;
  int dataCount = 0;
  int settingsCount = 0;
};

// The plan of one principal.
struct extPlan {
  runKey key;
  std::string module;
  std::map<std::string, int> services;
  std::map<std::string, std::string> data;  // data id -> type
  bool visual = false;
  std::vector<std::string> providers;  // visualizer providers, contract order
  bool window = false;
  ExtWindow win;
  mediaPolicy media;
};

// The manifest summary ("services", "permissions", "endpoints",
// "contributions"). Errors: the lenient decoding's.
base::Result<extManifest> parseExtManifest(std::string_view manifest);
// Adds the contract's providers, data and settings counts. Errors: the
// decoding's; the summary is left unchanged then.
base::Result<void> applyDescriptors(extManifest& m, std::string_view contract);
// The contract's data table (id -> type), in list order. Errors: the
// decoding's; ErrDuplicateDataID.
inline const base::ErrorId ErrDuplicateDataID{"shell: duplicate data id"};
base::Result<std::map<std::string, std::string>> contributionData(std::string_view contract);
// The services a package may use, or a block reason ("role-missing",
// "shape", "service", "permission", "role") when it may not run.
struct servicePlan {
  std::map<std::string, int> services;
  std::string reason;
};
servicePlan externalPlan(const std::vector<std::string>& granted, bool ports, const extManifest& m);

// Where start-up's port sources come from (kept by the shell until the
// plugins start).
struct ExternalPortSources {
  geo::Facts* Facts = nullptr;
  geo::CountryClient* Client = nullptr;
  std::function<bool()> Online;
  plugins::discover::Query* Query = nullptr;
  plugins::discover::Settings* Settings = nullptr;  // also the geo port's settings
  plugins::discover::Stations* Stations = nullptr;
  base::Clock* Now = nullptr;  // null: the system clock
  std::string CatalogRevision;
};

class extRun;
class extState;
class extWindowSet;
struct extPorts;

class ExternalHost : public std::enable_shared_from_this<ExternalHost> {
 public:
  ~ExternalHost();
  ExternalHost(const ExternalHost&) = delete;
  ExternalHost& operator=(const ExternalHost&) = delete;

  // Reconcile in the task "shell.externalStart"; returns at once.
  void Start();
  // Plans every installed external package; stops the runs and forgets the
  // blocks of packages no longer installed.
  void Reconcile();
  // Plans one principal and makes its run match the plan.
  void Apply(const Principal& p);
  // Asks every running non-visual run for its host process (panel open).
  void Refresh();
  // Registers Start as the store's partition-switch observer (when given).
  void FollowPartitions(library::Store* store);

  bool Quarantined(const Principal& p);
  bool Live(const Principal& p);
  // The supervisor state of the run as a number; 5 without a run.
  int State(const Principal& p);
  bool PackageOn(std::string_view packageID);
  // The principal's block reason; empty when it is not blocked.
  std::string Blocked(const Principal& p);

  // Stops every run (each in its own task) and closes the ports; the
  // returned signal closes when all have ended. Later calls return the
  // same signal and start nothing.
  std::shared_ptr<doneSignal> stopAsync();

  // The installed package of `digest` rebuilt and verified again.
  base::Result<pluginpkg::Verified> verifyInstalled(std::string_view digest);

  // ---- ports ----
  void SetPorts(std::function<void()> changed, ExternalPortSources sources);
  void SetKeyTypesChanged(std::function<void()> fn);
  // Runs after published values or views change (the plugin windows).
  void SetUIDataChanged(std::function<void()> fn);
  // Published values; nullopt without ports (or without UI data).
  std::optional<pluginhost::ValueMap> Values();
  std::optional<pluginhost::ValueType> KeyType(std::string_view key);
  // The UI data of the ports, or null (the plugin windows read views here).
  std::shared_ptr<extUIData> UIData();
  // A user action on a view of a package. Errors: pluginrouter::Error
  // {"invalid_output" | "dependency_unavailable", "ui"}, the UI data's.
  base::Result<void> UIAction(std::string_view packageID, std::string_view key, uint64_t epoch,
                              uint64_t revision, std::string_view target, std::string_view action,
                              std::string_view value);

  // ---- visual providers ----
  using VisualSink =
      std::function<void(const std::string& pkg, const pluginrouter::VisualOutcome&)>;
  void SetVisualSink(VisualSink sink);
  void SetVisualChanged(std::function<void()> fn);
  void SetPackagesChanged(std::function<void()> fn);
  std::vector<std::string> VisualPackages();
  std::optional<std::vector<std::string>> VisualProviders(std::string_view packageID);
  void SetVisualProvider(std::string_view packageID, std::string_view providerID);
  std::shared_ptr<visualRouter> VisualRouter(std::string_view packageID);
  void RetryVisualHelper(std::string_view packageID);
  base::Result<void> DisableVisual(std::string_view packageID);

  // ---- windows ----
  // Whether the package's window is open, as the window side last said
  // (kept across runs: a relaunched run starts with it).
  bool windowOpen(std::string_view packageID);
  // The plugin window of the package opened or closed: the open set
  // changes and the package's run hears {"kind":"window","state":...}
  // when live (an open of a run started on demand starts it). Errors
  // (pluginrouter::Error): {"invalid_output", "ui"} for two runs of the
  // package (nothing changes), {"dependency_unavailable", "no-run"},
  // {"invalid_output", "H4"} for a run without a window, the router's.
  base::Result<void> PostWindow(std::string_view packageID, bool open);
  // The window declaration of the package's run, quarantined or not.
  std::optional<ExtWindow> Window(std::string_view packageID);
  // One declaration per package whose run declares a window and is not
  // quarantined, in no fixed order.
  std::vector<ExtWindow> WindowItems();

  // Lifts a run's quarantine (the plugins page's Retry).
  void Retry(const Principal& p);

 private:
  friend base::Result<std::shared_ptr<ExternalHost>> NewExternalHost(PluginManager&,
                                                                     ExternalHostConfig);
  friend class extRun;
  ExternalHost(PluginManager& m, ExternalHostConfig cfg);

  struct planResult {
    std::optional<extPlan> plan;
    std::string reason;
  };
  planResult plan(const Principal& p);
  base::Result<std::shared_ptr<extRun>> launch(const Principal& p, const extPlan& plan);
  std::shared_ptr<extRun> run(const Principal& p);
  std::shared_ptr<extRun> visualRun(std::string_view packageID);
  void fault(std::string_view kind);
  void visualChanged();
  void keyTypesChanged();
  void uiDataChanged();
  void deliverVisual(const std::string& pkg, const pluginrouter::VisualOutcome& o);

  PluginManager& m_;
  ExternalHostConfig cfg_;
  std::function<void(diag::Event)> emit_;
  std::unique_ptr<extState> state_;
  std::mutex applyMu_;

  std::mutex mu_;
  std::map<Principal, std::shared_ptr<extRun>> runs_;  // guarded by mu_
  std::shared_ptr<extPorts> ports_;                    // guarded by mu_
  std::function<void()> keyTypesHook_;                 // guarded by mu_
  std::function<void()> uiDataHook_;                   // guarded by mu_
  std::map<Principal, std::string> blocked_;           // guarded by mu_
  VisualSink visualSink_;                              // guarded by mu_
  std::function<void()> visualHook_;                   // guarded by mu_
  std::function<void()> packagesHook_;                 // guarded by mu_
  const std::unique_ptr<extWindowSet> windows_;        // its own lock
  bool closed_ = false;                                // guarded by mu_
  // Refresh before the first Reconcile finished (the panel open at start)
  // found no runs to ask: the Reconcile asks them when it ends.
  bool reconciled_ = false;      // guarded by mu_
  bool refreshWaiting_ = false;  // guarded by mu_
  std::once_flag stopOnce_;
  std::shared_ptr<doneSignal> stopDone_;  // immutable
};

// Creates the host and installs its Quarantined and Apply as the plugin
// manager's hooks. The manager must outlive the host. Errors: none yet;
// the Result keeps room for a configuration check.
base::Result<std::shared_ptr<ExternalHost>> NewExternalHost(PluginManager& m,
                                                            ExternalHostConfig cfg);

// The router's state store for external plugins over the installed-package
// state manager. Errors are pluginrouter::Error with rule "state":
// "dependency_unavailable", "state_conflict", "quota_exceeded",
// "invalid_output".
class extState final : public pluginrouter::StateStore {
 public:
  explicit extState(pluginstate::Manager* m) : m_(m) {}
  base::Result<Value> Get(const Principal& p, std::string_view key) override;
  base::Result<uint64_t> CAS(const Principal& p, std::string_view key, uint64_t expected,
                             std::string_view value, std::string_view request) override;
  base::Result<uint64_t> Delete(const Principal& p, std::string_view key, uint64_t expected,
                                std::string_view request) override;

 private:
  base::Result<pluginstate::Session> session(const Principal& p);
  pluginstate::Manager* m_;  // immutable; may be null
};

}  // namespace sonavel::shell
