// The model enrichment: what only the shell knows, added to the App's
// model before a view, the tray or now playing reads it.
//
//   auto enrich = std::make_shared<modelEnrich>(fav, logins, local, &shell.panelPinned);
//   shell.SetEnrich([enrich](app::Model& m) { enrich->enrich(m); });
//   auto remote = std::make_shared<remoteWithNames>(shell.remote(), [&](app::Model m) {
//     enrich->enrich(m); return m; });                  // now playing's remote
//
// Fields set, in this order: FavoriteNames (cached display names),
// RenameError, Recent (the recents present in the model), PanelPinned,
// Custom (address and login flag of each "cs" station; flags of stations
// no longer in the model are forgotten), Current (a synthetic station for a
// local track, else "episode:"+key named after the show while an episode
// plays), LocalFavorites and FavoriteOrder.
//
// Threads: enrich runs on the UI thread and on the now-playing task; each
// part takes its own lock only to read or write its cache.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/model.h"
#include "shell/content/favorites.h"
#include "shell/content/local_music.h"
#include "shell/content/station_logins.h"
#include "shell/core/commands.h"

namespace sonavel::shell {

class modelEnrich {
 public:
  // Every part may be null (its fields stay as the App left them).
  modelEnrich(std::shared_ptr<favorites> fav, std::shared_ptr<stationLogins> logins,
              std::shared_ptr<localMusic> local, const std::atomic<bool>* pinned)
      : fav_(std::move(fav)),
        logins_(std::move(logins)),
        local_(std::move(local)),
        pinned_(pinned) {}

  void enrich(app::Model& m);
  // The "cs" stations of the model with their login flags; prunes the flags.
  // Made once per station list and change of the flags (every frame asks).
  app::SharedMap<std::string, app::CustomStation> customData(const app::Model& m);
  // Makes the display names and the custom data of a model not shown yet
  // (a long library's whole list before it joins) on the caller's thread:
  // the first model with that very list takes them as they are (the custom
  // data unless a login flag moved since), so the thread that draws it
  // walks nothing.
  void prepare(const app::Model& m);

 private:
  struct customStation {
    std::string id, url;
  };
  // The "cs" stations of the model's list in its order, found once per
  // list: the App hands out the same list until it changes, and a walk
  // through a hundred thousand stations each frame costs more than the
  // frame's drawing.
  static std::vector<customStation> customOf(const app::Model& m);
  // Their map with the login flags; forgets the flags of stations not in
  // it. Takes the flags' lock.
  app::SharedMap<std::string, app::CustomStation> customMapOf(
      const std::vector<customStation>& custom);
  // What prepare made of a list.
  struct preparedCustom {
    app::SharedList<catalog::Station> list;
    std::vector<customStation> custom;
    app::SharedMap<std::string, app::CustomStation> map;
    uint64_t gen = 0;  // the flags' generation the map was made of
  };

  std::mutex customMu_;
  app::SharedList<catalog::Station> customList_;               // guarded by customMu_
  std::vector<customStation> custom_;                          // guarded by customMu_
  bool customValid_ = false;                                   // guarded by customMu_
  app::SharedMap<std::string, app::CustomStation> customMap_;  // guarded by customMu_
  bool customMapOK_ = false;                                   // guarded by customMu_
  uint64_t customGen_ = 0;                  // the flags' generation customMap_ was made of
  std::optional<preparedCustom> prepared_;  // guarded by customMu_

  const std::shared_ptr<favorites> fav_;
  const std::shared_ptr<stationLogins> logins_;
  const std::shared_ptr<localMusic> local_;
  const std::atomic<bool>* const pinned_;
};

// The remote of now playing: the wrapped remote with the enriched model;
// LAN steps, catalog steps and episode seeks pass through when the wrapped
// remote offers them (LAN steps do nothing, StepCatalog answers false,
// seeks answer an error otherwise).
class remoteWithNames final : public Remote,
                              public lanStepper,
                              public episodeSeeker,
                              public catalogStepper {
 public:
  remoteWithNames(std::shared_ptr<Remote> inner, std::function<app::Model(app::Model)> enrich)
      : inner_(std::move(inner)), enrich_(std::move(enrich)) {}

  app::Model Model() override;
  void PauseIfPlaying() override { inner_->PauseIfPlaying(); }
  void Select(const std::string& id) override { inner_->Select(id); }
  void Toggle() override { inner_->Toggle(); }
  void LANNext() override;
  void LANPrevious() override;
  bool StepCatalog(int step) override;
  base::Error SeekAt(uint64_t gen, base::Duration pos) override;
  base::Error SkipBackAt(uint64_t gen) override;
  base::Error SkipForwardAt(uint64_t gen) override;

 private:
  const std::shared_ptr<Remote> inner_;
  const std::function<app::Model(app::Model)> enrich_;
};

}  // namespace sonavel::shell
