// The composition root of the in-process plugin framework. The shell
// creates one Adapter per run; it
//
//   1. builds the plugin Registry of the 15 core plugins: for every core
//      manifest the resources carry it calls that plugin's builder, overlays
//      the manifest's version, revision, dependencies, contributions and
//      aliases, registers the whole set at once and checks its dependency
//      graph;
//   2. owns the three core plugins whose data is read on every frame
//      (player, stream info, diagnostics) and turns the application model
//      plus the value sources the shell attaches (now playing, discover,
//      sandboxed plugins) into one data Snapshot per call;
//   3. hands the command ports (ports.h) to the player and library plugins,
//      and the shell's Host to the plugins that open pages and windows.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<composition::Adapter> adapter,
//                            composition::Adapter::New(composition::NewAppBridge(app)));
//   adapter->SetHost(shellHost);                     // before the plugins start
//   pluginhost::CommandRouter router(adapter->Registry());
//   router.SetSnapshot([a = adapter.get()] { return a->Snapshot(); });
//   adapter->SetNowPlaying(nowPlayingValues);
//
// The Snapshot's keys: the adapter's own 11 ("station.present",
// "station.favorite", "ui.*", "surface.*"), the player plugin's ten
// playback and volume keys, "stream.codec" and "stream.contentType", the
// two diagnostics keys, then the now-playing and discover sources' keys
// (later ones win), then the external source's "ext." keys that no earlier
// key holds. The revision starts at 1 and grows by one whenever the values
// differ from the previous snapshot's.
//
// Errors of New, unchanged from their source: "load core plugin manifests:
// %w", "no host adapter for bundled plugin %s", "parse manifest for %s:
// %w", "bundled plugin directory %s has manifest ID %s", "builder of bundled
// plugin %s returns ID %s", the Registry's own, "resolve bundled plugins:
// %w", SetLifecycle's. No adapter exists after a failure.
//
// Threads: Snapshot may be called from any thread (the UI thread, command
// tasks); one mutex (snapMu_) makes whole snapshots sequential, so revisions
// follow call order. A second mutex (mu_) guards the preferences, the value
// sources, the last values and the revision; it is never held while the
// application or a source is read, so a setter never waits for a source.
// The host is stored atomically and looked up on every use. The Adapter
// must outlive the registry's use of the hooks and descriptors it made (it
// owns the registry).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginhost/plugin.h"
#include "pluginhost/registry.h"
#include "plugins/diagnostics/diagnostics.h"
#include "plugins/library/library.h"
#include "plugins/player/player.h"
#include "plugins/streaminfo/streaminfo.h"
#include "shell/composition/application.h"

namespace sonavel::shell::composition {

// UI and surface preferences behind the "ui." and "surface." keys.
struct Preferences {
  std::string Locale = "en";
  bool Dark = false;
  bool HighContrast = false;
  bool ReduceMotion = false;
  bool ReduceTransparency = false;
  double TextScale = 1.0;
  double SurfaceWidth = 0;
  double SurfaceHeight = 0;
  bool SurfaceCompact = false;
};

// The shell's host object. The adapter hands it to the player plugin as its
// navigator when it is also a plugins::player::Navigator, and to the
// appearance plugin when it is also a plugins::appearance::Host (the method
// signatures match, so one override serves both).
class Host {
 public:
  virtual ~Host() = default;
  virtual void Back() = 0;
  virtual void CloseWindow(std::string_view windowID) = 0;
  virtual void OpenPage(std::string_view pageID) = 0;
  virtual void OpenWindow(std::string_view windowID) = 0;
  virtual void ResetOwnLayout() = 0;
  virtual void SetOwnSetting(std::string_view pluginID, std::string_view key,
                             const pluginhost::Value& value) = 0;
};

// A source of data values merged into every snapshot. Called outside the
// adapter's value lock; an empty map contributes nothing.
class NowPlaying {
 public:
  virtual ~NowPlaying() = default;
  virtual pluginhost::ValueMap Values() = 0;
};
class Discover {
 public:
  virtual ~Discover() = default;
  virtual pluginhost::ValueMap Values() = 0;
};
// The sandboxed plugins' values; only "ext." keys are taken.
class External {
 public:
  virtual ~External() = default;
  virtual pluginhost::ValueMap Values() = 0;
};
// Optional on an External: the value type of an "ext." key, for the
// registry's data lookups.
class ExternalTypes {
 public:
  virtual ~ExternalTypes() = default;
  virtual std::optional<pluginhost::ValueType> KeyType(std::string_view key) = 0;
};

// An optional argument of New.
struct Option {
  std::string id;
  pluginhost::Lifecycle hooks;
};
// Sets the lifecycle of the plugin `id` after the core plugins registered.
Option WithLifecycle(std::string id, pluginhost::Lifecycle hooks);

// A core plugin's descriptor builder.
using Builder = std::function<pluginhost::Plugin()>;

// The core plugins from their manifests (plugin ID → manifest bytes) and
// builders, in ascending ID order: each builder's descriptor with the
// manifest's version, revision, dependencies (after the builder's), pages,
// windows, themes and icons (qualified "<plugin ID>.<entry>") and aliases,
// Bundled and Active set. A builder without a manifest is never called. The
// first failure ends it (errors as listed above).
base::Result<std::vector<pluginhost::Plugin>> buildCorePlugins(
    const std::map<std::string, std::string>& manifests,
    const std::map<std::string, Builder>& builders);

// "sonavel.data" 1.0.0, active: the 11 keys the adapter writes itself.
pluginhost::Plugin dataPlugin();

class Adapter {
 public:
  // Builds the registry of the core plugins the resources carry, with the
  // stream info and diagnostics lifecycles, then each option's.
  static base::Result<std::unique_ptr<Adapter>> New(std::shared_ptr<Application> app,
                                                    std::vector<Option> opts = {});
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The registry's SetLifecycle.
  base::Result<void> SetLifecycle(std::string_view pluginID, pluginhost::Lifecycle hooks);
  pluginhost::Registry& Registry() { return registry_; }

  // The shell's host; null clears it. Seen by the next command.
  void SetHost(std::shared_ptr<Host> host);
  void SetNowPlaying(std::shared_ptr<NowPlaying> src);
  void SetDiscover(std::shared_ptr<Discover> src);
  // Also installs (or, without ExternalTypes, removes) the registry's
  // resolver of "ext." keys.
  void SetExternal(std::shared_ptr<External> src);
  // A TextScale of 0 or below is stored as 1.
  void SetPreferences(Preferences p);

  pluginhost::Snapshot Snapshot();

 private:
  explicit Adapter(std::shared_ptr<Application> app);
  std::map<std::string, Builder> coreBuilders();

  const std::shared_ptr<Application> app_;  // immutable; never null
  std::atomic<std::shared_ptr<Host>> host_;
  pluginhost::Registry registry_;
  plugins::streaminfo::Plugin streamInfo_;
  plugins::diagnostics::Plugin diagnostics_;
  plugins::player::Plugin player_;
  const std::shared_ptr<plugins::library::Commands> libraryCommands_;

  std::mutex snapMu_;  // held for whole snapshots; taken before mu_
  std::mutex mu_;
  Preferences prefs_;                         // guarded by mu_
  std::optional<pluginhost::ValueMap> last_;  // guarded by mu_
  uint64_t revision_ = 0;                     // guarded by mu_
  std::shared_ptr<NowPlaying> nowPlaying_;    // guarded by mu_
  std::shared_ptr<Discover> discover_;        // guarded by mu_
  std::shared_ptr<External> external_;        // guarded by mu_
};

}  // namespace sonavel::shell::composition
