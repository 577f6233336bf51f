// The shell's side of local music: the commands of the panel's local files
// list and the tray's playlist entries, the local favourites (single music
// files kept in the library beside the station favourites, in one common
// order), the equalizer's genre for the playing file, the synthetic current
// station of a local track, and the record of the file now playing for the
// last played list.
//
//   localMusic lm({.app = &app, .store = shell.Store, .writes = &shell.writes(),
//                  .changed = [&] { shell.Changed(); }}, controller);
//   auto rows = lm.LocalRows();                  // Favorite marked per row
//   lm.ToggleLocalFavorite(2);                   // task "localfav.toggle"
//   m.LocalFavorites = lm.localFavModel();       // the model's enrichment
//   lm.syncEQLocal(m, eq);                       // every refresh
//
// A missing controller or capability makes a command do nothing and a
// query answer empty. Commands run in named tasks ("localmusic.*",
// "localfav.*"; MoveFavoriteBefore on the serial write queue so moves apply
// in order); controller failures are not reported (the controller shows
// its own error state); store failures are faults ("localfav.toggle",
// "localfav.remove", "favorite.move", code "internal"), a failed reveal the
// fault "localmusic".
//
// Threads: the queries on the UI thread; the cache mutex guards the
// favourites and the common order and is held while the store reads them.
// The favourite tasks and queued moves hold this object: it lives as long
// as the Shell that runs them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "framework/dialogs/dialogs.h"
#include "library/records.h"
#include "plugins/localmusic/controller.h"
#include "shell/content/eq_controller.h"
#include "shell/content/lastplayed.h"
#include "shell/content/store_caps.h"
#include "shell/core/settings.h"
#include "shell/core/shell.h"
#include "shell/core/write_queue.h"

namespace sonavel::shell {

struct localMusicEnv {
  app::App* app = nullptr;
  std::shared_ptr<Store> store;
  writeQueue* writes = nullptr;
  std::function<void()> changed;  // Shell::Changed
  // Opens a folder in the file manager (empty: the framework's opener).
  std::function<base::Result<void>(const std::string& path)> openPath;
  // Shows the panel on its playlist tab and invalidates it.
  std::function<void()> openPlaylist;
  // Starts a named task (empty: diag::StartTask).
  std::function<void(std::string_view name, std::function<void()> fn)> start;
};

class localMusic {
 public:
  using Controller = plugins::localmusic::Controller;
  // `ctl` may be null: no local music.
  localMusic(localMusicEnv env, std::shared_ptr<Controller> ctl);

  Controller* controller() const { return ctl_.get(); }

  // ---- the list and the tray ----
  // The same list on every frame until the tracks, the current one, its
  // playing, the folder or the favourites change.
  app::SharedList<plugins::localmusic::Row> LocalRows();
  std::string LocalFolderName();
  void RevealLocalFolder();
  bool LocalShuffle();
  void SetLocalShuffle(bool on);
  void LocalSelect(int index);
  void OpenMusicFolder();
  bool PlaylistAvailable() const { return ctl_ != nullptr; }
  void OpenPlaylist();
  // (has previous, has next).
  std::pair<bool, bool> LocalNav();
  void StepLocal(int direction);

  // ---- local favourites ----
  void ToggleLocalFavorite(int index);
  void RemoveLocalFavorite(const std::string& id);
  void PlayLocalFavorite(const std::string& id);
  void MoveFavoriteBefore(const std::string& id, const std::string& beforeID);
  void localFavChanged();
  std::vector<library::LocalFavorite> localFavRecords();
  // The same list on every frame until the favourites or the file playing
  // change.
  app::SharedList<app::LocalFavorite> localFavModel();
  // The same list on every frame until the order or the favourites change.
  app::SharedList<std::string> favoriteOrder(const app::Model& m);

  // ---- what the refresh and the model need ----
  // SetPlayingGenre/ClearPlayingGenre once per change of the local track key.
  void syncEQLocal(const app::Model& m, eqGenre& eq);
  // The model's current station, else a station for the local track that
  // plays (identifier the track's, name its album, genre its genre).
  std::optional<catalog::Station> localCurrent(const app::Model& m);
  // The record of the local file now playing (last played list).
  std::optional<lastPlayedRecord> playingFileRecord();
  // Replays a "file" record in the task "lastplayed.playFile".
  void PlayLastFile(const std::vector<lastPlayedRecord>& recs, const std::string& key);

 private:
  void startTask(std::string_view name, std::function<void()> fn);
  // The stored favourites, read when they changed; mu_ held.
  const std::vector<library::LocalFavorite>& recordsLocked();

  const localMusicEnv env_;
  const std::shared_ptr<Controller> ctl_;

  std::mutex mu_;                             // the favourites cache
  bool ok_ = false;                           // guarded by mu_
  std::vector<library::LocalFavorite> recs_;  // guarded by mu_
  app::SharedList<std::string> order_;        // guarded by mu_
  app::SharedList<std::string> orderFavs_;    // guarded by mu_
  bool orderOK_ = false;                      // guarded by mu_
  // The model's list made of recs_, with the file then playing (its folder,
  // a zero byte and its name; empty for none).
  app::SharedList<app::LocalFavorite> model_;  // guarded by mu_
  std::string modelPlaying_;                   // guarded by mu_
  bool modelOK_ = false;                       // guarded by mu_
  // The list's rows made of the controller's list at rowsKey_ in the folder
  // rowsFolder_, with the favourites of recs_ marked.
  app::SharedList<plugins::localmusic::Row> rows_;  // guarded by mu_
  Controller::RowsKey rowsKey_;                     // guarded by mu_
  std::string rowsFolder_;                          // guarded by mu_
  bool rowsOK_ = false;                             // guarded by mu_

  std::string eqLocalKey_;  // UI thread
};

// What the refresh drives of the equalizer (Shell::SetEqualizer): the
// genre of the playing local file, then the station change. Both parts
// must outlive it; `local` may be null (no local music).
class equalizerRefresh final : public EqualizerPort {
 public:
  equalizerRefresh(EQController& eq, localMusic* local) : eq_(eq), local_(local) {}
  void SyncLocal(const app::Model& m) override {
    if (local_ != nullptr) local_->syncEQLocal(m, eq_);
  }
  void StationChanged(const std::string&) override { eq_.StationChanged(); }

 private:
  EQController& eq_;
  localMusic* const local_;
};

// The last path element after trailing separators are trimmed; the whole
// text without a separator.
std::string folderName(std::string_view path);

// The framework's folder dialog titled "Choose music folder"; nullopt when
// cancelled. Blocks; never on the UI thread.
base::Result<std::optional<std::string>> ChooseMusicFolder(framework::dialogs::Dialogs& d,
                                                           std::string_view lang);

}  // namespace sonavel::shell
