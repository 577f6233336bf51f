// Start-up's plugin steps: where the plugin host program lives, the one
// shared host-process pool every sandboxed host uses, the plugin manager
// with the installed plugins' host, the role host of the bundled role
// modules, the built-in and WASM discover plugins and the shell options
// that hand them over.
//
//   auto dirs = startup::wasmHelperDirs(exe, startup::resourceDirOf(exe));
//   auto pinned = startup::pinHelper(getenv, dirs);       // once, a fault on error
//   auto rt = startup::newSharedRuntime(getenv, dirs);    // none: no plugin host
//   auto roles = startup::newRoleHost(rt.get(), emit);
//   auto pm = startup::pluginManagerOptions({.Store = lib.get(), .Dir = cfg / "plugins", ...});
//   opts.insert(opts.end(), pm.Options.begin(), pm.Options.end());
//   ...
//   rt->close();                                          // after the hosts stopped
//
// Without the plugin host program (not found, or SONAVEL_PLUGIN_RUNTIME
// "inproc") there is no pool, no role host, no external host and no WASM
// discover runner; the plugin manager still opens when there is a store.
//
// Threads: the start-up thread; the pool and hosts are then any thread's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "base/error.h"
#include "diag/event.h"
#include "geo/country_client.h"
#include "library/store.h"
#include "plugins/discover/discover.h"
#include "plugins/nowplaying/nowplaying.h"
#include "pluginstate/files.h"
#include "pluginstate/records.h"
#include "pluginsupervisor/pool.h"
#include "shell/core/commands.h"
#include "shell/exthost/host.h"
#include "shell/pluginmgr/plugin_manager.h"
#include "shell/popular/popular.h"
#include "shell/rolehost/rolehost.h"
#include "shell/core/shell.h"
#include "shell/wasmdiscover/runner.h"

namespace sonavel::startup {

using getenvFunc = std::function<std::string(std::string_view)>;
using emitFunc = std::function<void(diag::Event)>;

// The plugin host program's file name.
inline constexpr std::string_view kPluginHostName = "sonavel-plugin-host";

// This program's executable; none when the system cannot tell.
std::optional<std::filesystem::path> executablePath();
// The application's resources folder of an installed program: the
// executable's ../libexec/sonavel.
std::function<base::Result<std::filesystem::path>()> resourceDirOf(
    const std::filesystem::path& exe);

// The executable's folder, then the resources folder when `resourceDir`
// gives a non-empty one.
std::vector<std::filesystem::path> wasmHelperDirs(
    const std::filesystem::path& exe,
    const std::function<base::Result<std::filesystem::path>()>& resourceDir);

// The first regular file (links followed) named sonavel-plugin-host in the
// folders, skipping empty ones; none when either flag is false or
// SONAVEL_PLUGIN_RUNTIME is "inproc" (white space and case ignored).
std::optional<std::string> wasmRuntimeEnabled(const getenvFunc& getenv, bool enabled,
                                              bool registryRoute,
                                              const std::vector<std::filesystem::path>& dirs);

// Pins the found plugin host's file identity; an empty path and no error
// without one.
struct pinnedHelper {
  std::string path;
  base::Error err;
};
pinnedHelper pinHelper(const getenvFunc& getenv, const std::vector<std::filesystem::path>& dirs);

// SONAVEL_PLUGIN_IDLE when it parses and lies within 30 s … 24 h; else 5 min.
base::Duration pluginIdle(const getenvFunc& getenv);

// The one shared host-process pool.
struct sharedRuntime {
  std::string helper;
  std::shared_ptr<pluginsupervisor::Pool> pool;
  base::Duration idle{0};
  void close();
};
// The pool over the found plugin host with "-protocol=2" (no process
// starts here); none without a plugin host.
std::shared_ptr<sharedRuntime> newSharedRuntime(const getenvFunc& getenv,
                                                const std::vector<std::filesystem::path>& dirs);

// The role host through the shared pool, lazy; none without a pool.
std::shared_ptr<shell::RoleHost> newRoleHost(const sharedRuntime* rt, emitFunc emit);

// What pluginManagerOptions made; the manager must outlive the Shell and
// the external host.
struct pluginManagerWired {
  std::unique_ptr<shell::OwnedPluginManager> Manager;
  std::shared_ptr<shell::ExternalHost> External;
  std::vector<shell::Option> Options;
};
struct pluginManagerInputs {
  library::Store* Store = nullptr;  // none: no plugin manager
  std::filesystem::path Dir;        // the plugin folder; empty: no plugin manager
  std::string Version;
  std::string Helper;  // the plugin host; empty: no external host
  emitFunc Emit;
  std::shared_ptr<sharedRuntime> Runtime;  // may be null
};
// WithPluginManager, then (with a plugin host) WithExternalHost for an
// external host that follows the store's partition switches. A manager
// that cannot open is the fault "pluginmanager" and no option at all.
pluginManagerWired pluginManagerOptions(const pluginManagerInputs& in);

// The App's popular query as the discover plugins read it.
class discoverQuery final : public plugins::discover::Query {
 public:
  explicit discoverQuery(std::shared_ptr<app::PopularQuery> q) : q_(std::move(q)) {}
  base::Result<std::vector<plugins::discover::logic::Row>> Popular(std::string_view country,
                                                                   std::string_view language,
                                                                   int limit) override;

 private:
  std::shared_ptr<app::PopularQuery> q_;
};

// Where the popular stations come from; all must outlive the plugins.
struct discoverSources {
  geo::Facts* Facts = nullptr;
  geo::CountryClient* Client = nullptr;
  std::function<bool()> Online;
  plugins::discover::Query* Query = nullptr;
  base::Clock* Now = nullptr;  // null: the system clock
  std::function<void()> Changed;
};

// The built-in discover plugin on the registry route; none on the legacy
// route (the App's own popular block serves then).
std::shared_ptr<shell::builtInDiscover> discoverOption(app::App& a, shell::CommandFacade& facade,
                                                       const discoverSources& src);

// The WASM discover runner's factory and what it reads, kept for the run.
struct wasmDiscoverWired {
  shell::wasmFactory NewWasm;
  std::unique_ptr<pluginstate::StoreRecords> Records;
  std::unique_ptr<pluginstate::OSFS> StateFS;
};
struct wasmDiscoverInputs {
  getenvFunc Getenv;
  bool Enabled = true;
  shell::CommandFacade* Facade = nullptr;
  std::vector<std::filesystem::path> Dirs;
  library::Store* Store = nullptr;
  std::shared_ptr<sharedRuntime> Runtime;  // may be null
  discoverSources Sources;
  std::filesystem::path PluginDir;  // empty or not creatable: no state folder
  std::string CatalogRevision;
  emitFunc Emit;
  // The popular settings and stations the runner reads (the App's).
  std::shared_ptr<plugins::discover::Settings> Settings;
  std::shared_ptr<plugins::discover::Stations> Stations;
};
// None on the legacy route, without a plugin host or without a store.
std::optional<wasmDiscoverWired> wasmDiscoverOption(wasmDiscoverInputs in);

// The now-playing plugin's constructor (empty: the plugin's own) with the
// role host's title normaliser put into every configuration that has none.
using nowPlayingCtor =
    std::function<std::unique_ptr<plugins::nowplaying::Plugin>(plugins::nowplaying::Config)>;
nowPlayingCtor nowPlayingFactory(std::shared_ptr<plugins::nowplaying::Normalizer> normalizer,
                                 nowPlayingCtor ctor = {});

}  // namespace sonavel::startup
