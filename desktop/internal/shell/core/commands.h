// The command facade: the one route of every playback and library command
// the user gives in the shell (a station click, the tray menu, a global
// shortcut, a media key, a deep link), so that the same command can be
// carried out two ways. The registry route, the default, invokes commands by
// identifier through the plugin command router under a fixed caller
// ("sonavel.player"), so the built-in plugins carry them out with the
// router's capability, argument and generation checks; the legacy route
// calls the App directly.
//
//   std::string route = shell::RouteFromEnv(getenv);       // SONAVEL_COMMAND_ROUTE
//   auto facade = shell::NewCommandFacade(app, route);      // registry: composition New
//   if (!facade) { fault(...); facade = shell::NewCommandFacade(app, "legacy"); }
//   auto sw = std::make_shared<shell::switchFacade>(*facade, shell::legacyFacade(app));
//   sw->Select("st_1a2b");                                  // "playback.select"
//   sw->Degrade();                                          // the built-in plugins failed
//   sw->Select("st_1a2b");                                  // App::Select from now on
//
// Operations return nothing: a command the router refuses is reported as
// one fault event "command." plus its identifier (code "internal") and the
// caller learns nothing; nothing is retried. Numbers are limited before
// they are sent: a volume to 0..1 (not a number: nothing), a favourite
// index to 0..100000, a sleep timer to 0..86400 s.
//
// Optional capabilities of a facade, tested at run time: adapterProvider
// and routerProvider (the registry route's composition Adapter and command
// router, for the code that builds more plugins on the same registry), and
// generationToggler (a toggle refused for a stale playback generation).
//
// facadeRemote is what the now-playing component drives (media keys, the
// desktop media controls), with its own optional operations.
//
// Thread safety: operations run on the caller's thread (the UI thread, the
// now-playing task, the catalog media step) and may run concurrently; the
// router and the App are safe for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "pluginhost/router.h"
#include "shell/composition/adapter.h"
#include "shell/core/system_monitor.h"
#include "shell/tray/tray_menu.h"

namespace sonavel::shell {

class CommandFacade : public Pauser {
 public:
  virtual void MoveFavorite(const std::string& stationID, int index) = 0;
  // PauseIfPlaying: Pauser's.
  virtual void RecordSearch(const std::string& query) = 0;
  virtual void Select(const std::string& stationID) = 0;
  virtual void SetSleepTimer(base::Duration d) = 0;
  virtual void SetVolume(double volume) = 0;
  virtual void SkipToLive() = 0;
  virtual void Toggle() = 0;
  virtual void ToggleFavorite(const std::string& stationID) = 0;
  virtual void ToggleMute() = 0;
};

// Optional on a facade: the composition Adapter of its route (null: none).
class adapterProvider {
 public:
  virtual ~adapterProvider() = default;
  virtual std::shared_ptr<composition::Adapter> Adapter() = 0;
};
// Optional on a facade: the command router of its route (null: none).
class routerProvider {
 public:
  virtual ~routerProvider() = default;
  virtual std::shared_ptr<pluginhost::CommandRouter> Router() = 0;
};
// Optional on a facade: play, pause or resume for one playback generation.
class generationToggler {
 public:
  virtual ~generationToggler() = default;
  virtual base::Error ToggleAt(uint64_t gen) = 0;
};

// The legacy route: each operation is the App's of the same name.
class legacyCommands final : public CommandFacade, public generationToggler {
 public:
  // The App must outlive the facade.
  explicit legacyCommands(app::App& a) : App(a) {}
  void MoveFavorite(const std::string& id, int index) override { App.MoveFavorite(id, index); }
  void PauseIfPlaying() override { App.PauseIfPlaying(); }
  void RecordSearch(const std::string& q) override { App.RecordSearch(q); }
  void Select(const std::string& id) override { App.Select(id); }
  void SetSleepTimer(base::Duration d) override { App.SetSleepTimer(d); }
  void SetVolume(double v) override { App.SetVolume(v); }
  void SkipToLive() override { App.SkipToLive(); }
  void Toggle() override { App.Toggle(); }
  void ToggleFavorite(const std::string& id) override { App.ToggleFavorite(id); }
  void ToggleMute() override { App.ToggleMute(); }
  // Errors: playback::ErrStaleGeneration, the player's.
  base::Error ToggleAt(uint64_t gen) override { return App.ToggleAt(gen); }

  app::App& App;
};

std::shared_ptr<CommandFacade> legacyFacade(app::App& a);

// The registry route.
class registryCommands final : public CommandFacade,
                               public adapterProvider,
                               public routerProvider,
                               public generationToggler {
 public:
  // The caller every command is invoked as.
  static const pluginhost::Caller& FixedCaller();

  // Over a router and the adapter that owns its registry (null in tests that
  // build a registry of their own). The App must outlive the facade.
  registryCommands(app::App& a, std::shared_ptr<composition::Adapter> adapter,
                   std::shared_ptr<pluginhost::CommandRouter> router);

  void MoveFavorite(const std::string& id, int index) override;
  void PauseIfPlaying() override;
  void RecordSearch(const std::string& q) override;
  void Select(const std::string& id) override;
  void SetSleepTimer(base::Duration d) override;
  void SetVolume(double v) override;
  void SkipToLive() override;
  // Nothing before anything played (generation 0).
  void Toggle() override;
  void ToggleFavorite(const std::string& id) override;
  void ToggleMute() override;
  // "playback.toggle" for `gen`; nothing for 0. Errors: the router's
  // refusal (also reported as a fault).
  base::Error ToggleAt(uint64_t gen) override;

  std::shared_ptr<composition::Adapter> Adapter() override { return adapter_; }
  std::shared_ptr<pluginhost::CommandRouter> Router() override { return router_; }

 private:
  base::Error invoke(std::string_view id, pluginhost::ValueMap args, uint64_t gen);
  uint64_t generation();

  app::App& app_;
  const std::shared_ptr<composition::Adapter> adapter_;
  const std::shared_ptr<pluginhost::CommandRouter> router_;
};

// Builds the registry route: the composition adapter over the App, a
// command router over its registry with the adapter's snapshot as source.
// Errors: the composition's.
base::Result<std::shared_ptr<registryCommands>> newRegistryCommands(app::App& a);

// The facade the shell holds: the route chosen at start-up, and the legacy
// route over the same App once the built-in plugins failed to start.
// Every forwarding operation reads the flag once and makes one call.
class switchFacade final : public CommandFacade,
                           public adapterProvider,
                           public routerProvider,
                           public generationToggler {
 public:
  switchFacade(std::shared_ptr<CommandFacade> primary, std::shared_ptr<CommandFacade> fallback);

  // From now on every command takes the fallback; never undone.
  void Degrade() { degraded_.store(true, std::memory_order_release); }
  bool Degraded() const { return degraded_.load(std::memory_order_acquire); }

  void MoveFavorite(const std::string& id, int index) override { pick().MoveFavorite(id, index); }
  void PauseIfPlaying() override { pick().PauseIfPlaying(); }
  void RecordSearch(const std::string& q) override { pick().RecordSearch(q); }
  void Select(const std::string& id) override { pick().Select(id); }
  void SetSleepTimer(base::Duration d) override { pick().SetSleepTimer(d); }
  void SetVolume(double v) override { pick().SetVolume(v); }
  void SkipToLive() override { pick().SkipToLive(); }
  void Toggle() override { pick().Toggle(); }
  void ToggleFavorite(const std::string& id) override { pick().ToggleFavorite(id); }
  void ToggleMute() override { pick().ToggleMute(); }
  // toggleAt on the facade in use.
  base::Error ToggleAt(uint64_t gen) override;
  // The primary's, whatever the flag says.
  std::shared_ptr<composition::Adapter> Adapter() override;
  std::shared_ptr<pluginhost::CommandRouter> Router() override;

 private:
  CommandFacade& pick() { return Degraded() ? *fallback_ : *primary_; }

  const std::shared_ptr<CommandFacade> primary_;
  const std::shared_ptr<CommandFacade> fallback_;
  std::atomic<bool> degraded_{false};
};

// The generation-checked toggle of a facade: its ToggleAt when it offers
// one (the error dropped), else its plain Toggle.
void toggleAt(CommandFacade& f, uint64_t gen);

// "legacy" when SONAVEL_COMMAND_ROUTE, trimmed of white space, is "legacy"
// in any letter case; "registry" otherwise (unset included).
std::string RouteFromEnv(const std::function<std::string(std::string_view)>& getenv);

// The facade of a route: "legacy" (exactly) never fails; any other route is
// the registry route. Errors: the composition's.
base::Result<std::shared_ptr<CommandFacade>> NewCommandFacade(app::App& a, std::string_view route);

// ---- the remote the now-playing component drives ----

class Remote {
 public:
  virtual ~Remote() = default;
  virtual app::Model Model() = 0;
  virtual void PauseIfPlaying() = 0;
  virtual void Select(const std::string& stationID) = 0;
  virtual void Toggle() = 0;
};
// Optional on a remote: the LAN queue's steps (lanStepper, with the tray
// menu that steps through them).
// Optional on a remote: seeking in an episode.
class episodeSeeker {
 public:
  virtual ~episodeSeeker() = default;
  virtual base::Error SkipBackAt(uint64_t gen) = 0;
  virtual base::Error SkipForwardAt(uint64_t gen) = 0;
  virtual base::Error SeekAt(uint64_t gen, base::Duration pos) = 0;
};
// Optional on a remote: media next and previous through the catalog.
class catalogStepper {
 public:
  virtual ~catalogStepper() = default;
  virtual bool StepCatalog(int step) = 0;
};

class facadeRemote final : public Remote,
                           public lanStepper,
                           public episodeSeeker,
                           public catalogStepper {
 public:
  // The App must outlive the remote: its catalog steps end with it.
  facadeRemote(std::shared_ptr<CommandFacade> facade, app::App& a);
  // closeTasks().
  ~facadeRemote() override { closeTasks(); }

  app::Model Model() override { return a_.Model(); }
  void PauseIfPlaying() override { facade_->PauseIfPlaying(); }
  void Select(const std::string& id) override { facade_->Select(id); }
  void Toggle() override { facade_->Toggle(); }
  void LANNext() override { a_.LANNext(); }
  void LANPrevious() override { a_.LANPrevious(); }
  base::Error SkipBackAt(uint64_t gen) override { return a_.SkipBackAt(gen); }
  base::Error SkipForwardAt(uint64_t gen) override { return a_.SkipForwardAt(gen); }
  // Errors: playback::ErrNotSeekable without a seeking player, the player's.
  base::Error SeekAt(uint64_t gen, base::Duration pos) override { return a_.SeekAt(gen, pos); }
  // Without a catalog, or with the current station among two or more
  // favourites (the caller steps through them itself): false. Otherwise
  // starts "catalog.mediaStep", which selects the station `step` places
  // away in the catalog unless playback moved to another generation in the
  // meantime, and answers true.
  bool StepCatalog(int step) override;
  // Refuses later catalog steps, cancels those under way and waits until
  // they ended: the owner of the App calls it (or drops the remote) before
  // the App goes, whoever else still holds the remote. Never from a step.
  void closeTasks() { tasks_.Close(); }

 private:
  const std::shared_ptr<CommandFacade> facade_;
  app::App& a_;
  base::TaskScope tasks_;  // the catalog steps
};

}  // namespace sonavel::shell
