// The shell's content bridges made together and hooked into the Shell's
// refresh and model, for the ready sequence.
//
//   auto cb = std::make_shared<contentBridges>(shell, app, contentBridgesConfig{
//       .secrets = &partitionSecrets, .localMusic = controller,
//       .covers = [&](auto id) { ... host.Cover(id) ... }, .stateDir = podStateDir});
//   RefreshObservers o;              // with the other observers of the ready sequence
//   cb->fillObservers(o);            // recents, last played, continue sync
//   shell.SetRefreshObservers(o);
//   shell.SetEnrich([cb](app::Model& m) { cb->enrich->enrich(m); });
//   cb->customs->LoadCustomStations(store.CustomStations());
//
// Every member is made here; those a missing capability switches off stay
// null (continue sync without a continue-observer store, the equalizer
// without settings, local music without a controller). The account-sync
// port's wake (Notify), the podcast bridge's feeds and the telemetry
// events are hooks of the configuration that later parts fill.
//
// Threads: built on the start-up thread before the Shell runs; the members
// say their own rules.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app.h"
#include "dsp/eq.h"
#include "platform/secrets/secrets.h"
#include "plugins/localmusic/controller.h"
#include "shell/podcasts/categories.h"
#include "shell/content/continue_sync.h"
#include "shell/content/custom_stations.h"
#include "shell/content/enrich.h"
#include "shell/content/eq_controller.h"
#include "shell/content/favorites.h"
#include "shell/content/lastplayed.h"
#include "shell/content/lastplayed_bridge.h"
#include "shell/nowplaying/local_covers.h"
#include "shell/content/local_music.h"
#include "shell/core/shell.h"
#include "shell/content/station_logins.h"

namespace sonavel::shell {

struct contentBridgesConfig {
  platform::secrets::Store* secrets = nullptr;                  // the partition view; may be null
  std::shared_ptr<plugins::localmusic::Controller> localMusic;  // may be null
  coverReader covers;                                           // may be empty
  std::filesystem::path stateDir;  // "lastplayed.json"; empty: in memory
  dsp::EQ* eq = nullptr;           // the engine's filter; may be null
  // The account-sync engine's wake (lastStationSync's NotifyLocalChange).
  std::function<void()> notifySync;
  // The podcast bridge's feeds of the last played list.
  lastPlayedFeeds podcastFeeds;
  // Usage events (may be empty).
  std::function<void(const std::string&)> featureUsed;
  std::function<void(const std::string&, bool)> favoriteChanged;
  // The undo of a cleared search history is forgotten (may be empty).
  std::function<void()> clearHistoryUndo;
  // Shows the panel on its playlist tab (the tray's "Music folder"; may be
  // empty).
  std::function<void()> openPlaylist;
  std::function<int64_t()> now;  // Unix seconds; empty: the system clock
  base::Clock* clock = nullptr;  // timers and VerifiedAt; empty: the system clock
  // Starts the category bridge's work (empty: the task "shell.categories").
  std::function<void(std::function<void()>)> categoryTasks;
};

class contentBridges {
 public:
  // The Shell and the App outlive it; the Shell's Store and Settings are
  // read here (set them first).
  contentBridges(Shell& shell, app::App& app, contentBridgesConfig cfg);

  // Sets the recents, last played and continue-sync observers.
  void fillObservers(RefreshObservers& o);
  // The Continue shelf: the merged list with sync, else the local list.
  std::vector<LastItem> lastItems();
  // The device history's part of the last played list.
  void clearLastPlayed();
  // Plays the local file of the Continue shelf's card `key`. UI thread.
  void playLastFile(const std::string& key);
  // The equalizer controller and its refresh port over the Shell's
  // settings controller, once that exists (the ready sequence makes it
  // after the bridges); loads the stored curve into the filter. Nothing
  // without settings or when they exist already. UI thread.
  void startEqualizer();
  // The engine's equalizer filter; may be null.
  dsp::EQ* filter() const { return cfg_.eq; }

  std::shared_ptr<stationLogins> logins;
  std::shared_ptr<favorites> favs;
  std::shared_ptr<customStations> customs;
  std::shared_ptr<localMusic> local;
  std::shared_ptr<localThumbs> thumbs;
  std::shared_ptr<coverCache> covers;
  std::unique_ptr<lastPlayed> played;
  std::shared_ptr<continueSync> contSync;  // null without the store's support
  std::shared_ptr<categoryBridge> categories;
  std::unique_ptr<EQController> eq;             // null until there are settings
  std::shared_ptr<equalizerRefresh> eqRefresh;  // for Shell::SetEqualizer
  std::shared_ptr<modelEnrich> enrich;

 private:
  Shell& shell_;
  app::App& app_;
  const contentBridgesConfig cfg_;
};

}  // namespace sonavel::shell
