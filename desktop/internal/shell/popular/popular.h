// Which component provides the popular-stations block and the discover data
// at each moment: the WASM discover runner while it is active, else the
// built-in discover plugin on the registry command route, else nobody (the
// App's own popular block serves). The switch is asked anew at every call,
// so a runner that fails hands over to the built-in plugin at the next call.
//
//   shell::PopularWiring pw({.Discover = builtIn, .RegistryRoute = [&] { ... },
//                            .Adapter = [&] { return pluginAdapter(); }, ...});
//   pw.wireDiscover(adapter, setHook);  // New of Shell
//   pw.prepareWasm();                   // startPlugins
//   if (auto* p = pw.popular()) p->Refresh(); else app.RefreshPopular();
//
// Thread safety: `popular` holds no lock of its own; the runner's Active
// takes the runner's lock. prepareWasm runs on the UI thread before plugins
// start; failoverDiscover on the runner's task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/model.h"
#include "base/context.h"
#include "base/error.h"
#include "diag/event.h"
#include "pluginhost/plugin.h"
#include "plugins/discover/discover.h"
#include "shell/composition/adapter.h"

namespace sonavel::shell {

// What a provider of popular stations offers.
class popularSource {
 public:
  virtual ~popularSource() = default;
  virtual void Refresh() = 0;
  virtual base::Result<void> SetLocale(std::string_view country, std::string_view language) = 0;
  virtual void SettingsChanged() = 0;
  virtual pluginhost::ValueMap Values() = 0;
};

// The built-in discover plugin as a provider, with its Start.
class builtInDiscover : public popularSource {
 public:
  virtual base::Result<void> Start(const base::Context& ctx) = 0;
  virtual base::Result<void> Stop(const base::Context& ctx) = 0;
};
std::shared_ptr<builtInDiscover> DiscoverPluginSource(std::shared_ptr<plugins::discover::Plugin> p);

// The WASM discover runner as a provider.
class wasmDiscover : public popularSource {
 public:
  // Neither failed nor stopped.
  virtual bool Active() = 0;
};

struct PopularConfig {
  std::shared_ptr<builtInDiscover> Discover;  // WithDiscover; may be null
  // The command facade offers an Adapter: the registry route is in use.
  std::function<bool()> RegistryRoute;
  // pluginAdapter of Shell; null when none can be had.
  std::function<composition::Adapter*()> Adapter;
  // A WASM discover configuration exists (its runtime is on).
  bool WasmConfigured = false;
  // newWasmDiscover over the configuration, with the failover callback.
  std::function<base::Result<std::shared_ptr<wasmDiscover>>(std::function<void()> failover)>
      NewWasm;
  // The configuration's event sink; the process-wide log when empty.
  std::function<void(diag::Event)> Emit;
  std::function<void()> Refresh;  // the refresh throttle's poke
  std::function<void()> Wake;     // the now-playing wake, never blocking
  // popularViewFromSnapshot: the block from a data snapshot and the model's stations.
  std::function<app::PopularBlock(const pluginhost::Snapshot&, const app::Model&)> BlockFrom;
};

class PopularWiring {
 public:
  explicit PopularWiring(PopularConfig cfg);

  // The built-in plugin while the registry route is in use.
  builtInDiscover* discoverPlugin();
  // The active provider, or null.
  popularSource* popular();
  void popularSettingsChanged();
  // Connects the switch and the App's settings hook (registry route only).
  // `setSettingsHook` is the App's SetPopularSettingsChanged.
  void wireDiscover(composition::Adapter& adapter,
                    const std::function<void(std::function<void()>)>& setSettingsHook);
  void prepareWasm();
  void failoverDiscover();
  // The discover plugin's Start and Stop on "sonavel.discover" (a step of
  // setInjectedHooks); while a WASM runner is active, Start succeeds without
  // starting the plugin. Nothing without a discover plugin. Errors:
  // SetLifecycle's.
  base::Result<void> discoverHooks(composition::Adapter& adapter);
  // The snapshot source of the popular block, or empty.
  std::function<pluginhost::Snapshot()> popularSnapshot();
  // `model` is the App's current Model.
  app::PopularBlock popularBlock(const app::Model& model);

  // The runner made by prepareWasm, or null.
  std::shared_ptr<wasmDiscover> wasm() const;

 private:
  PopularConfig cfg_;
  mutable std::mutex mu_;
  std::shared_ptr<wasmDiscover> wasm_;  // guarded by mu_; set once
};

}  // namespace sonavel::shell
