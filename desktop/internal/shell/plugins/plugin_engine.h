// The shell's plugin side: the composition adapter and command router the
// skins and built-in plugins share, the skin render engine that draws the
// panel from the active skin plan, the skin's own windows and tray menu
// entries, the actions skins may ask of their host, the audio analysis feed
// the meters read, the popular-stations switch and the library plugins, and
// the start and stop of the built-in plugins.
//
//   auto pe = std::make_shared<shell::PluginEngine>(*shell, app, {.Packages = packages});
//   // New of the shell: the discover switch and the library plugins are wired.
//   ...                                     // on the UI thread, inside ready:
//   pe->initPluginEngine(ports);            // engine, activator, saved skin
//   pe->startPlugins();                     // supervisor, or the legacy route
//   if (auto* e = pe->engine()) e->View(c); else panel.View(c);
//   ...                                     // the quit sequence:
//   pe->closeAnalysis();  app.Quit();  pe->stopPlugins();
//
// Every failure is a fault event; a shell without an engine draws the native
// panel, and its skin windows, pages and menu entries are absent.
//
// Threads: initPluginEngine, the windows, the menu entries, startPlugins and
// stopPlugins run on the UI thread. pluginAdapter and pluginRouter may run
// on any thread (a lock guards what they make); the host actions come from
// the engine (UI thread) and from plugin commands (any task) and post their
// window work. The object lives until the process ends.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"
#include "pluginhost/plugin.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "plugins/nowplaying/nowplaying.h"
#include "shell/analysis/feed.h"
#include "shell/composition/adapter.h"
#include "shell/core/shell.h"
#include "shell/exthost/host.h"
#include "shell/libplugins/libplugins.h"
#include "shell/popular/popular.h"
#include "shell/rolehost/rolehost.h"
#include "shell/skins/activation.h"
#include "shell/skins/import.h"
#include "shell/skins/storage.h"
#include "shell/tray/tray_menu.h"
#include "skin/expr.h"
#include "ui/engine/engine.h"
#include "ui/panel.h"

namespace sonavel::shell {

// The built-in plugins in start order: the core plugins the resources carry
// that the fixed list lacks, in byte order, then the listed ones present.
// Empty when the listing cannot be read.
std::vector<std::string> bundledPluginIDs();
// The same over a given listing (plugin ID → manifest bytes).
std::vector<std::string> bundledPluginIDsOf(const std::map<std::string, std::string>& core);
// The plugins started alone after the built-in plugins failed to start.
const std::vector<std::string>& legacyRestartIDs();

// A skin value as a host value: a boolean, number or text literal as such,
// another literal that reads as a number as that number, anything else none.
pluginhost::Value skinValueToHost(const skin::Value& v);

// The JSON a skin's own setting is stored as: a boolean, a number, a text
// (kinds 3 to 5), else null.
std::string ownSettingJSON(const pluginhost::Value& v);

// What the plugin side needs of start-up; every member may stay empty.
struct PluginEngineConfig {
  // The built-in discover plugin (none: the App's popular block serves).
  std::shared_ptr<builtInDiscover> Discover;
  // The four library composition plugins.
  libPlugins Library;
  // Where imported UI packages are stored (none: no saved skin is restored).
  std::shared_ptr<PackageStorage> Packages;
  // Lifecycles of plugins other parts of the shell own, set on their IDs
  // before the plugins start ("sonavel.localMusic", "sonavel.artwork");
  // each absent when that part is.
  std::optional<pluginhost::Lifecycle> LocalMusic, Artwork;
  // The equalizer's ("sonavel.equalizer"), asked when the plugins start:
  // its controller comes with the settings inside the ready sequence. None
  // (or an empty function) while there is no controller.
  std::function<std::optional<pluginhost::Lifecycle>()> Equalizer;
  // The now-playing plugin (37.201's), its values merged into every data
  // snapshot and its lifecycle set on "sonavel.nowPlaying".
  plugins::nowplaying::Plugin* NowPlaying = nullptr;
  // The core plugin listing (empty: the embedded resources').
  std::function<std::vector<std::string>()> PluginIDs;
  // The built-in skin package "current" (empty: the embedded one).
  std::function<base::Result<std::string>()> DefaultSkin;
  // The deadline of stopPlugins and the clock it runs on.
  base::Duration StopDeadline = std::chrono::milliseconds(300);
  base::Clock* Clock = nullptr;
  // The runtime hosts of sandboxed plugins, each absent when start-up made
  // none: the installed plugins' host and its port sources, the bundled
  // role modules, and the WASM discover runner's factory (failover in,
  // runner out; the runner starts with the plugins).
  std::shared_ptr<ExternalHost> External;
  std::optional<ExternalPortSources> ExternalPorts;
  std::shared_ptr<RoleHost> Roles;
  std::function<base::Result<std::shared_ptr<wasmDiscover>>(std::function<void()> failover)>
      NewWasm;
};

// What the window side gives initPluginEngine; every member may stay empty.
struct PluginEnginePorts {
  framework::app::Application* App = nullptr;  // skin windows need it
  ui::Panel* Panel = nullptr;                  // the native panel widgets
  std::function<void()> InvalidatePanel;       // the panel window redraws
  std::function<std::string()> Locale;         // the shown locale; "en" when empty
  std::function<std::optional<bool>()> Dark;   // the tray's appearance; none without a tray
  std::function<std::optional<framework::Size>()> PanelSize;  // none without a panel window
  std::function<bool()> CompactList;
  std::function<bool()> Quitting;
  std::function<void(std::function<void()>)> Post;  // runs work on the UI thread
  std::function<void()> FocusApp;
  // The settings, equalizer and About windows ("sonavel.settings",
  // "sonavel.equalizer", "sonavel.about"): open and hide; absent windows are
  // ignored.
  std::function<bool(std::string_view windowID)> OpenBuiltIn;
  std::function<void(std::string_view windowID)> CloseBuiltIn;
  // The file dialog and message boxes of the UI package import (none: no
  // import).
  std::shared_ptr<framework::dialogs::Dialogs> Dialogs;
  // Starts the import's tasks, which post and ask through these ports: the
  // owner of the ports ends them before they go (empty: base::StartTask).
  std::function<void(std::string name, std::function<void()> fn)> StartTask;
};

class PluginEngine {
 public:
  // Wires the popular switch into the adapter and the App, then the library
  // plugins into the App (both only on the registry route). The Shell and
  // App must outlive it.
  PluginEngine(Shell& s, app::App& a, PluginEngineConfig cfg);
  ~PluginEngine();
  PluginEngine(const PluginEngine&) = delete;
  PluginEngine& operator=(const PluginEngine&) = delete;

  // The registry route's adapter, else a private one over the App made once.
  base::Result<std::shared_ptr<composition::Adapter>> pluginAdapter();
  // The registry route's router, else a private one over the adapter's
  // registry made once.
  std::shared_ptr<pluginhost::CommandRouter> pluginRouter(composition::Adapter& adapter);
  // The registry route is in use: the facade offers an adapter.
  bool registryRoute();
  // The built-in plugins' data snapshot (the settings window reads the
  // diagnostics plugin's flags from it): the registry route's adapter's,
  // else the private adapter's once made; empty before either exists.
  pluginhost::Snapshot pluginSnapshot();

  // ---- the skin engine (UI thread) ----

  void initPluginEngine(PluginEnginePorts ports);
  composition::Preferences renderPreferences();
  // Null until initPluginEngine succeeded.
  ui::engine::Engine* engine() { return engine_.get(); }
  Activator* activator() { return activator_.get(); }
  ActivationStore* activationStore() { return actStore_.get(); }
  const std::string& defaultSkin() const { return defaultSkin_; }
  analysisFeed* analysis() { return analysis_.get(); }

  // The host of the adapter and the engine.
  void Back();
  void CloseWindow(std::string_view windowID);
  void OpenPage(std::string_view pageID);
  void OpenWindow(std::string_view windowID);
  void ResetOwnLayout() {}
  void SetOwnSetting(std::string_view packageID, std::string_view key,
                     const pluginhost::Value& value);
  // True when the identifier names a window surface of the active plan.
  bool openPluginWindow(std::string_view windowID);
  framework::app::Window* pluginWindow(std::string_view windowID);

  // The active skin's tray menu entries.
  std::vector<menuEntry> pluginMenuEntries();
  bool evalMenuBool(const std::string& expr, const pluginhost::Snapshot& snap);

  // ---- UI packages (UI thread) ----

  // An engine, a package folder and dialogs exist.
  bool importAvailable() const { return skinImport_ != nullptr; }
  // Asks for a package file and installs it; nothing when unavailable.
  void ImportPackage();
  // Back to the built-in skin.
  void ResetSkin();

  // ---- the popular block and the panel's plugins ----

  PopularWiring& popularWiring() { return *popular_; }
  LibraryWiring& libraryWiring() { return *library_; }
  // The panel's plugin snapshot source, or empty.
  std::function<pluginhost::Snapshot()> popularSnapshot();
  app::PopularBlock popularBlock();
  // The panel's plugin search, option matcher and unavailable favourites.
  void wirePanelPlugins(ui::Panel& panel);
  // The active popular provider's locale, else the App's popular block's.
  base::Result<void> SetPopularLocale(const std::string& country, const std::string& language);
  // The panel opened: the active provider refreshes, else the App's block.
  void refreshPopular();
  // The history was cleared: the library's search plugin forgets its last
  // query. Any thread.
  void resetSearchHistory();

  // ---- the built-in plugins ----

  base::Result<void> setInjectedHooks(composition::Adapter& adapter);
  void startPlugins();
  void restartLegacyPlugins();
  // Stops the supervisor within the stop deadline. The library store stays
  // open: account sync and LAN still use it until start-up closes it last.
  void stopPlugins();
  pluginhost::Supervisor* supervisor() { return supervisor_.get(); }
  // The quit's step: no analysis from now on, the tap off.
  void closeAnalysis();

  // ---- the runtime hosts (plugin_hosts.cpp) ----

  // The external plugins' ports over the port sources, the App's popular
  // settings and stations standing in for missing ones.
  void preparePorts();
  // The saved skin again, once plugins declared new key types.
  void retrySavedSkin();
  // Ports, the runner's start, the external reconciliation and the roles.
  void startHosts(composition::Adapter& adapter);
  // Every host's stop at once, each waited for until `ctx` ends.
  void stopHosts(const base::Context& ctx);
  // The hosts of the configuration, else of the shell's options.
  std::shared_ptr<ExternalHost> externalHost();
  std::shared_ptr<RoleHost> roleHost();

 private:
  class hostProxy;
  class hostActions;
  class nowPlayingValues;

  std::string locale();
  void post(std::function<void()> fn);

  Shell& shell_;
  app::App& app_;
  PluginEngineConfig cfg_;
  std::unique_ptr<PopularWiring> popular_;
  std::unique_ptr<LibraryWiring> library_;

  std::mutex mu_;
  std::shared_ptr<composition::Adapter> pluginAd_;       // guarded by mu_
  std::shared_ptr<pluginhost::CommandRouter> pluginRt_;  // guarded by mu_
  std::shared_ptr<hostProxy> host_;

  // UI thread.
  PluginEnginePorts ports_;
  std::shared_ptr<composition::Adapter> adapter_;
  std::unique_ptr<ui::engine::Engine> engine_;
  std::unique_ptr<analysisFeed> analysis_;
  std::unique_ptr<ActivationStore> actStore_;
  std::unique_ptr<Activator> activator_;
  std::string defaultSkin_;
  std::map<std::string, framework::app::Window*, std::less<>> pluginWindows_;
  std::map<std::string, skin::ExpressionPtr, std::less<>> menuExprCache_;
  std::unique_ptr<SkinImport> skinImport_;
  std::shared_ptr<composition::SearchPlugin> localSearch_;
  std::unique_ptr<pluginhost::Supervisor> supervisor_;
  bool started_ = false;
  bool stopped_ = false;
  // What the external ports read; kept alive here (UI thread, set once).
  std::shared_ptr<plugins::discover::Settings> portSettings_;
  std::shared_ptr<plugins::discover::Stations> portStations_;
};

}  // namespace sonavel::shell
