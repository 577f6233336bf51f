#include "shell/content_bridges.h"

#include <chrono>

#include "accountsync/watchers.h"

namespace sonavel::shell {

contentBridges::contentBridges(Shell& shell, app::App& app, contentBridgesConfig cfg)
    : shell_(shell), app_(app), cfg_(std::move(cfg)) {
  auto changed = [&shell] { shell.Changed(); };
  // The bridges' tasks reach the App and end with a change notice (local
  // music's may ask in the folder dialog): they are the Shell's own, ended
  // before it frees what the notice reaches.
  auto shellTask = [&shell](std::string_view name, std::function<void()> fn) {
    shell.startTask(std::string(name), std::move(fn));
  };
  std::function<int64_t()> now = cfg_.now;
  if (!now) {
    now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }

  logins = std::make_shared<stationLogins>(cfg_.secrets);
  played = newLastPlayedAt(cfg_.stateDir, now);
  local = std::make_shared<localMusic>(localMusicEnv{.app = &app,
                                                     .store = shell.Store,
                                                     .writes = &shell.writes(),
                                                     .changed = changed,
                                                     .openPlaylist = cfg_.openPlaylist,
                                                     .start = shellTask},
                                       cfg_.localMusic);
  favs = std::make_shared<favorites>(favoritesEnv{
      .app = &app,
      .store = shell.Store,
      .writes = &shell.writes(),
      .changed = changed,
      .featureUsed = cfg_.featureUsed,
      .favoriteChanged = cfg_.favoriteChanged,
      .clearHistoryUndo = cfg_.clearHistoryUndo,
      .clearLastPlayed = [this] { clearLastPlayed(); },
      .hintSeen =
          [&shell] {
            if (shell.Settings) shell.Settings->SetBool("shortcutHintSeen", true);
          },
      .start = shellTask,
  });
  std::shared_ptr<favorites> f = favs;
  customs =
      std::make_shared<customStations>(customStationsEnv{.app = &app,
                                                         .store = shell.Store,
                                                         .writes = &shell.writes(),
                                                         .changed =
                                                             [f, &shell] {
                                                               f->namesChanged();
                                                               shell.Changed();
                                                             },
                                                         .loaded = [&shell] { shell.Changed(); },
                                                         .favoriteChanged = cfg_.favoriteChanged,
                                                         .clock = cfg_.clock,
                                                         .prepare =
                                                             [this](const app::Model& m) {
                                                               if (enrich) enrich->prepare(m);
                                                             }},
                                       logins);
  if (cfg_.covers) {
    covers = std::make_shared<coverCache>(cfg_.covers);
    thumbs = std::make_shared<localThumbs>(cfg_.covers, changed, shellTask);
  }
  if (auto* cos = dynamic_cast<continueObserverStore*>(shell.Store.get())) {
    std::shared_ptr<continueStore> store(shell.Store, cos);
    contSync = newContinueSync(
        {.Store = store,
         .List = played.get(),
         .Notify = cfg_.notifySync,
         .Changed = changed,
         .Do = [&shell](std::function<void()> fn) { shell.writes().Do(std::move(fn)); },
         .Now = now,
         .After = cfg_.clock != nullptr ? accountsync::ClockAfter(*cfg_.clock)
                                        : accountsync::AfterFunc{}});
    cos->SetContinueObserver(
        [weak = std::weak_ptr<continueSync>(contSync)](library::ContinueEvent e) {
          if (auto s = weak.lock()) s->onEvent(e);
        });
    shell.connectContinueShelf(contSync);
  }
  // The pool follows the discover feed once start-up has wired it (after
  // the bridges exist); the podcast side is the shell's podcasts bridge.
  categories = std::make_shared<categoryBridge>(categoryEnv{
      .app = &app,
      .changed = changed,
      .stations = [&shell](const base::Context& ctx)
          -> base::Result<std::optional<std::vector<contracts::discover::Station>>> {
        if (!shell.DiscoverFeed.Stations) return std::nullopt;
        SONAVEL_ASSIGN_OR_RETURN(auto got, shell.DiscoverFeed.Stations(ctx));
        return std::optional(std::move(got));
      },
      .podcasts = categoryPodcastsOf(shell.pod),
      .spawn =
          cfg_.categoryTasks
              ? cfg_.categoryTasks
              : [shellTask](
                    std::function<void()> fn) { shellTask("shell.categories", std::move(fn)); },
      .clock = cfg_.clock});
  if (shell.Settings) {
    eq = NewEQController(cfg_.eq, shell.Settings, shell.Store, shell.Store,
                         [&app] { return app.PlaybackModel().Current; });
    eqRefresh = std::make_shared<equalizerRefresh>(*eq, local.get());
  }
  enrich = std::make_shared<modelEnrich>(favs, logins, local, &shell.panelPinned);
}

void contentBridges::fillObservers(RefreshObservers& o) {
  std::shared_ptr<favorites> f = favs;
  o.recents = [f](const playback::Snapshot& s) { f->noteRecent(s); };
  lastPlayed* list = played.get();
  std::shared_ptr<localMusic> lm = local;
  lastPlayedFeeds feeds = cfg_.podcastFeeds;
  feeds.playingFile = [lm] { return lm->playingFileRecord(); };
  o.lastPlayed = [list, feeds](const playback::Snapshot& s) { noteLastPlayed(list, s, feeds); };
  if (contSync) {
    std::shared_ptr<continueSync> cs = contSync;
    o.contSync = [cs](const playback::Snapshot& s) { cs->observe(s); };
  }
}

std::vector<LastItem> contentBridges::lastItems() {
  return lastItemsOf(contSync ? contSync->shelf() : played->list(), cfg_.podcastFeeds.showArt);
}

void contentBridges::playLastFile(const std::string& key) {
  local->PlayLastFile(contSync ? contSync->shelf() : played->list(), key);
}

void contentBridges::clearLastPlayed() {
  if (contSync) {
    contSync->clear();
  } else {
    played->clearAt(0);
  }
}

void contentBridges::startEqualizer() {
  if (eq || !shell_.Settings) return;
  eq = NewEQController(cfg_.eq, shell_.Settings, shell_.Store, shell_.Store,
                       [&app = app_] { return app.PlaybackModel().Current; });
  eq->OnUse = [&sh = shell_] {
    if (sh.Telemetry) sh.Telemetry->FeatureUsed("eq");
  };
  eq->Load();
  eqRefresh = std::make_shared<equalizerRefresh>(*eq, local.get());
}

}  // namespace sonavel::shell
