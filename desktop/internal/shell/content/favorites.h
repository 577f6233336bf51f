// Recent stations, the favourite commands that need the library store, and
// the display names of favourites in the model.
//
//   favorites fav({.app = &app, .store = shell.Store, .writes = &shell.writes(),
//                  .changed = [&] { shell.Changed(); }});
//   fav.noteRecent(snapshot);                     // every refresh
//   m.Recent = fav.recentFor(m);                  // the model's enrichment
//   m.FavoriteNames = fav.displayNames(m);
//   fav.RenameFavorite(id, "Morning");            // renameErr: "", "too_long", "invalid"
//   fav.RemoveFavorite(id); fav.UndoRemoveFavorite(id); fav.ToastClosed("unfav");
//
// Recents: the last five stations played (not local tracks, not idle or
// failed), newest first, stored as the setting "recentStations" (a JSON
// array of texts) through the serial write queue; read once per process.
// Favourite commands run on the write queue in the order asked, so an undo
// always sees the removal asked before it. Store failures are faults
// ("recent.save", "recent.clear", "favorite.rename", "favorite.remove",
// "favorite.restore", code "internal"); the two rename refusals become the
// model's RenameError; "not a favorite" is ignored.
//
// Display names are cached: a frame with the same favourites list (or an
// equal one) and station count costs a comparison under the lock and no
// query, and hands back the very map of the frame before.
//
// Threads: noteRecent on the UI thread; recentFor and displayNames wherever
// the model is enriched; the commands from the UI thread (their work on the
// queue). `mu` is never held across a store call or a task start. The
// queued jobs hold this object: it must outlive the write queue's jobs (the
// quit sequence flushes the queue; the Shell keeps its bridges to the end).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/sync.h"
#include "library/records.h"
#include "playback/types.h"
#include "shell/content/store_caps.h"
#include "shell/core/settings.h"
#include "shell/core/write_queue.h"

namespace sonavel::shell {

inline constexpr size_t kMaxRecent = 5;

struct favoritesEnv {
  app::App* app = nullptr;
  std::shared_ptr<Store> store;
  writeQueue* writes = nullptr;
  // Pokes the refresh throttle and wakes now playing (Shell::Changed).
  std::function<void()> changed;
  // The usage events (may be empty).
  std::function<void(const std::string& feature)> featureUsed;
  std::function<void(const std::string& id, bool added)> favoriteChanged;
  // The undo of a cleared search history, emptied by "histclear" and the
  // device history reset (may be empty).
  std::function<void()> clearHistoryUndo;
  // Empties the last played list (the device history reset).
  std::function<void()> clearLastPlayed;
  // The bool setting "shortcutHintSeen" (may be empty).
  std::function<void()> hintSeen;
  // Starts a task that its owner ends before the App and what `changed`
  // reaches go (the Shell's own tasks). Empty: the task is these
  // favourites' own, and they end it when they go.
  std::function<void(std::string name, std::function<void()> fn)> start;
};

class favorites {
 public:
  explicit favorites(favoritesEnv env) : env_(std::move(env)) {}
  // Ends the catalog rows' task under way (of the own tasks) first.
  ~favorites() { tasks_.Close(); }
  favorites(const favorites&) = delete;
  favorites& operator=(const favorites&) = delete;

  void noteRecent(const playback::Snapshot& s);
  std::vector<std::string> recentIDs();
  std::vector<std::string> recentFor(const app::Model& m);
  void PrimeRecentStations();

  void RenameFavorite(const std::string& stationID, const std::string& name);
  void RemoveFavorite(const std::string& stationID);
  void UndoRemoveFavorite(const std::string& stationID);
  void ToastClosed(const std::string& kind);
  void DismissShortcutHint();
  void resetDeviceHistory();

  app::SharedMap<std::string, app::FavoriteName> displayNames(const app::Model& m);
  // Makes the display names of a model not shown yet (a long library's
  // whole list before it joins), away from the threads that draw: the
  // first displayNames of a model with that very favourites list and
  // station count takes them as they are, unless a name changed since.
  void PrepareNames(const app::Model& m);
  std::string renameError();
  // Clears the name cache and tells the App its library changed.
  void namesChanged();

  // The removed favourite kept for undo (tests and the toast).
  std::optional<library::Favorite> removed();

 private:
  void loadRecent();
  favoriteStore* favStore() const { return dynamic_cast<favoriteStore*>(env_.store.get()); }
  void refresh();

  const favoritesEnv env_;
  std::mutex buildMu_;  // held while the display names are built; before mu_
  std::mutex mu_;
  std::optional<library::Favorite> removed_;              // guarded by mu_
  std::string renameErr_;                                 // guarded by mu_
  std::vector<std::string> recent_;                       // guarded by mu_
  bool loaded_ = false;                                   // guarded by mu_
  app::SharedMap<std::string, app::FavoriteName> names_;  // guarded by mu_
  app::SharedList<std::string> namesFavs_;                // guarded by mu_
  size_t namesCat_ = 0;                                   // guarded by mu_
  bool namesOK_ = false;                                  // guarded by mu_
  uint64_t namesGen_ = 0;                                 // guarded by mu_; counts the renames
  // The names PrepareNames made, with what they were made of.
  struct preparedNames {
    app::SharedMap<std::string, app::FavoriteName> names;
    app::SharedList<std::string> favorites;
    size_t stations = 0;
    uint64_t gen = 0;  // namesGen_ when they were begun
  };
  std::optional<preparedNames> prepared_;  // guarded by mu_
  std::mutex recentMu_;                    // guards the four below: recentFor's last answer
  app::SharedList<catalog::Station> recentList_;
  std::vector<std::string> recentIn_, recentOut_;
  bool recentOK_ = false;
  // The catalog rows' tasks without a starter of the owner's.
  base::TaskScope tasks_;
};

}  // namespace sonavel::shell
