/*
 * Serves the local files list, the local favourites and the parts of the model that depend on the
 * playing file. Queries run on each frame, so rows, favourites and their order are cached under
 * mu_ and rebuilt only when their keys or flags say so. Commands copy what they need and start a
 * task or queue a write. After a change to the favourites localFavChanged drops the caches, and
 * the next query reads the store again. The controller is asked outside mu_, while the store's
 * favourites are read under it.
 */
#include "shell/content/local_music.h"

#include <set>

#include "diag/task.h"
#include "framework/links/links.h"
#include "shell/core/fault.h"
#include "ui/texts.h"

namespace sonavel::shell {

using playback::State;
using plugins::localmusic::Row;
using plugins::localmusic::Track;

// Both kinds of separator count on any platform: "/home/u/Music/" and "C:\Music\" both give
// "Music". A path made only of separators gives an empty text.
std::string folderName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// There are three outcomes: an error if the dialog failed, nullopt inside a good result if nothing
// was chosen, else the first path.
base::Result<std::optional<std::string>> ChooseMusicFolder(framework::dialogs::Dialogs& d,
                                                           std::string_view lang) {
  auto paths =
      d.OpenFiles({.title = ui::Translate(lang, "Choose music folder", "Выберите папку с музыкой"),
                   .directory = true});
  if (!paths) return paths.error();
  if (paths->empty()) return std::optional<std::string>();
  return std::optional<std::string>(paths->front());
}

localMusic::localMusic(localMusicEnv env, std::shared_ptr<Controller> ctl)
    : env_(std::move(env)), ctl_(std::move(ctl)) {}

void localMusic::startTask(std::string_view name, std::function<void()> fn) {
  if (env_.start) {
    env_.start(name, std::move(fn));
  } else {
    diag::StartTask(name, std::move(fn));
  }
}

app::SharedList<Row> localMusic::LocalRows() {
  if (!ctl_) return {};
  // Every frame asks: a folder of ten thousand tracks is copied, and its
  // rows made, only when something they show changed; each frame in between
  // gets the very same list.
  const Controller::RowsKey key = ctl_->RowsVersion();
  std::string folder = ctl_->Folder();
  {
    std::scoped_lock lock(mu_);
    (void)recordsLocked();
    if (rowsOK_ && key == rowsKey_ && folder == rowsFolder_) return rows_;
  }
  auto snap = ctl_->Snapshot();
  std::vector<Row> rows = plugins::localmusic::Rows(snap);
  std::scoped_lock lock(mu_);
  std::set<std::string> names;
  if (!rows.empty()) {
    for (const library::LocalFavorite& f : recordsLocked()) {
      // Only favourites of the open folder count, because rows are matched by file name alone: a
      // favourite "a.mp3" from another folder must not mark this folder's "a.mp3".
      if (f.Dir == folder) names.insert(f.Name);
    }
  }
  for (Row& r : rows) {
    // A row's index points into the tracks of the same snapshot; a row whose index is out of range
    // stays unmarked.
    if (!names.empty() && r.Index >= 0 && r.Index < int(snap.Tracks.size()) &&
        names.contains(snap.Tracks[size_t(r.Index)].Name)) {
      r.Favorite = true;
    }
  }
  // The snapshot may be newer than the key: the next frame makes the rows
  // again, which is only once more.
  rows_ = app::SharedList<Row>(std::move(rows));
  rowsKey_ = key;
  rowsFolder_ = std::move(folder);
  rowsOK_ = true;
  return rows_;
}

std::string localMusic::LocalFolderName() { return ctl_ ? folderName(ctl_->Folder()) : ""; }

void localMusic::RevealLocalFolder() {
  if (!ctl_) return;
  std::string folder = ctl_->Folder();
  if (folder.empty()) return;
  // The opener is copied so that the task doesn't need this object.
  auto open = env_.openPath;
  startTask("localmusic.reveal", [open, folder] {
    base::Result<void> r;
    if (open) {
      r = open(folder);
    } else {
      r = framework::links::NewDesktopOpener()->OpenPath(folder);
    }
    if (!r) fault("localmusic", "internal", r.error());
  });
}

bool localMusic::LocalShuffle() { return ctl_ && ctl_->Shuffle(); }

void localMusic::SetLocalShuffle(bool on) {
  if (!ctl_) return;
  // The task holds its own reference to the controller and not this object, so the controller
  // stays alive until the task is done. The other controller commands do the same.
  auto c = ctl_;
  startTask("localmusic.shuffle", [c, on] { c->SetShuffle(on); });
}

void localMusic::LocalSelect(int index) {
  if (!ctl_) return;
  auto c = ctl_;
  startTask("localmusic.select", [c, index] { (void)c->Select(index); });
}

void localMusic::OpenMusicFolder() {
  if (!ctl_) return;
  auto c = ctl_;
  startTask("localmusic.choose", [c] { (void)c->Choose(); });
}

void localMusic::OpenPlaylist() {
  if (env_.openPlaylist) env_.openPlaylist();
}

std::pair<bool, bool> localMusic::LocalNav() {
  if (!ctl_) return {false, false};
  auto s = ctl_->Snapshot();
  int n = int(s.Tracks.size());
  bool prev = s.Current > 0;
  // In order, the last track has no next one; with shuffle any list of two or more has. With three
  // tracks and the third playing, next is true only under shuffle.
  bool next = (s.Current >= 0 && s.Current < n - 1) || (s.Shuffle && n > 1);
  return {prev, next};
}

void localMusic::StepLocal(int direction) {
  if (!ctl_) return;
  auto c = ctl_;
  startTask("localmusic.step", [c, direction] {
    // Zero counts as a step back.
    if (direction <= 0) {
      (void)c->Previous();
    } else {
      (void)c->Next();
    }
  });
}

// Drops the cached data without reading anything, so it can be called from a task; the next query
// does the reading.
void localMusic::localFavChanged() {
  {
    std::scoped_lock lock(mu_);
    ok_ = false;
    orderOK_ = false;
    modelOK_ = false;
    rowsOK_ = false;
  }
  // Called after the lock is released: mu_ is not recursive, so a callback that queries this
  // object on the same thread would otherwise block on it.
  if (env_.changed) env_.changed();
}

// The reference is valid only while mu_ is held, so callers that go on without the lock use
// localFavRecords, which copies. Without the store capability the list stays empty. A fresh read
// also invalidates the model and the rows, since both are made from these records.
const std::vector<library::LocalFavorite>& localMusic::recordsLocked() {
  auto* lf = dynamic_cast<localFavStore*>(env_.store.get());
  if (!ok_ && lf != nullptr) {
    recs_ = lf->LocalFavorites();
    ok_ = true;
    modelOK_ = false;
    rowsOK_ = false;
  }
  return recs_;
}

std::vector<library::LocalFavorite> localMusic::localFavRecords() {
  std::scoped_lock lock(mu_);
  return recordsLocked();
}

void localMusic::ToggleLocalFavorite(int index) {
  auto* lf = dynamic_cast<localFavStore*>(env_.store.get());
  if (!ctl_ || lf == nullptr) return;
  auto snap = ctl_->Snapshot();
  std::string folder = ctl_->Folder();
  if (index < 0 || index >= int(snap.Tracks.size()) || folder.empty()) return;
  // Track and folder are copied before the task starts: by the time it runs, the same index may
  // mean another track or the folder may have changed.
  Track t = snap.Tracks[size_t(index)];
  std::vector<library::LocalFavorite> cached = localFavRecords();
  // lf is a raw pointer into the store, so the task also captures the shared pointer to keep the
  // store alive.
  auto store = env_.store;
  startTask("localfav.toggle", [this, store, lf, t, folder, cached] {
    std::string id = library::LocalFavoriteID(folder, t.Name);
    // Whether to add or remove is decided from the records as they were when the command was
    // given, matched by the identifier made from folder and name.
    bool known = std::any_of(cached.begin(), cached.end(),
                             [&](const library::LocalFavorite& f) { return f.ID == id; });
    base::Error err;
    if (known) {
      auto r = lf->RemoveLocalFavorite(id);
      if (!r) err = r.error();
    } else {
      auto r = lf->AddLocalFavorite(
          {.Dir = folder, .Name = t.Name, .Title = t.Title, .Artist = t.Artist, .Album = t.Album});
      if (!r) err = r.error();
    }
    if (err) fault("localfav.toggle", "internal", err);
    localFavChanged();
  });
}

void localMusic::RemoveLocalFavorite(const std::string& id) {
  auto* lf = dynamic_cast<localFavStore*>(env_.store.get());
  if (lf == nullptr) return;
  auto store = env_.store;
  startTask("localfav.remove", [this, store, lf, id] {
    auto r = lf->RemoveLocalFavorite(id);
    if (!r) fault("localfav.remove", "internal", r.error());
    localFavChanged();
  });
}

void localMusic::PlayLocalFavorite(const std::string& id) {
  if (!ctl_) return;
  for (const library::LocalFavorite& f : localFavRecords()) {
    if (f.ID != id) continue;
    auto c = ctl_;
    // The record is captured by value, because the list being walked is a temporary copy that is
    // gone once this method returns.
    startTask("localfav.play", [c, f] { (void)c->PlayFile(f.Dir, f.Name); });
    return;
  }
}

void localMusic::MoveFavoriteBefore(const std::string& id, const std::string& beforeID) {
  auto* fo = dynamic_cast<favoriteOrderStore*>(env_.store.get());
  if (fo == nullptr || env_.writes == nullptr) return;
  auto store = env_.store;
  env_.writes->Do([this, store, fo, id, beforeID] {
    auto r = fo->MoveFavoriteBefore(id, beforeID);
    if (!r) {
      fault("favorite.move", "internal", r.error());
      return;
    }
    // The caches are dropped before the App is told, so an order or a model requested because of
    // that call is read anew. A failed move returns earlier and leaves them as they are.
    localFavChanged();
    if (env_.app != nullptr) env_.app->LibraryChanged();
    if (env_.changed) env_.changed();
  });
}

app::SharedList<app::LocalFavorite> localMusic::localFavModel() {
  // The file playing, by folder and name: its favourite's identifier is
  // hashed only when it changes.
  std::string folder, name, playing;
  if (std::optional<std::string> n = ctl_ ? ctl_->ActiveName() : std::nullopt) {
    folder = ctl_->Folder();
    name = std::move(*n);
    // A zero byte can't occur in a path, so the joined key is unambiguous: folder "/a" with name
    // "bc" and folder "/ab" with name "c" give different keys.
    if (!folder.empty()) playing = folder + std::string(1, '\0') + name;
  }
  std::scoped_lock lock(mu_);
  const std::vector<library::LocalFavorite>& recs = recordsLocked();
  if (recs.empty()) return {};
  // Every frame asks; the records are walked and their display strings made
  // once per change of the favourites or of the file playing, and each frame
  // in between gets the very same list.
  if (modelOK_ && playing == modelPlaying_) return model_;
  const std::string cur = playing.empty() ? "" : library::LocalFavoriteID(folder, name);
  std::vector<app::LocalFavorite> out;
  out.reserve(recs.size());
  for (const library::LocalFavorite& f : recs) {
    // The fields are given by position, so their order must match the struct; the last one marks
    // the favourite that is playing.
    out.push_back({f.ID, f.Display(), f.Album, f.SortTitle(), !cur.empty() && cur == f.ID});
  }
  model_ = app::SharedList<app::LocalFavorite>(std::move(out));
  modelPlaying_ = std::move(playing);
  modelOK_ = true;
  return model_;
}

app::SharedList<std::string> localMusic::favoriteOrder(const app::Model& m) {
  auto* fo = dynamic_cast<favoriteOrderStore*>(env_.store.get());
  // The common order is needed only when there are local favourites; without them the store isn't
  // asked.
  if (m.LocalFavorites.empty() || fo == nullptr) return {};
  std::scoped_lock lock(mu_);
  // The App hands every model the same favourites list until they change,
  // so a frame answers by identity. A new list of the same identifiers is
  // compared once, when it comes, and kept in place of the old.
  if (orderOK_ &&
      (orderFavs_.SameAs(m.Favorites) ||
       std::equal(orderFavs_.begin(), orderFavs_.end(), m.Favorites.begin(), m.Favorites.end()))) {
    orderFavs_ = m.Favorites;
    return order_;
  }
  // Reached after localFavChanged or when the station favourites differ, since the order covers
  // both kinds.
  order_ = app::SharedList<std::string>(fo->FavoriteOrder());
  orderFavs_ = m.Favorites;
  orderOK_ = true;
  return order_;
}

void localMusic::syncEQLocal(const app::Model& m, eqGenre& eq) {
  std::string key;
  std::string genre;
  const playback::Snapshot& s = m.Playback;
  if (ctl_ && s.Local && s.State != State::kIdle && s.State != State::kFailed) {
    auto [t, ok] = ctl_->Playing();
    // The model and the controller are read at different moments. While they name different tracks
    // the key stays empty, and a genre set before is cleared until they agree.
    if (ok && t.ID == s.StationID) {
      // The genre is part of the key, so a change of genre on the same track is passed on too. A
      // playing track without a genre still has a key and sets an empty genre rather than clearing
      // it.
      key = t.ID + std::string(1, '\0') + t.Genre;
      genre = t.Genre;
    }
  }
  if (key == eqLocalKey_) return;
  eqLocalKey_ = key;
  if (!key.empty()) {
    eq.SetPlayingGenre(genre);
  } else {
    eq.ClearPlayingGenre();
  }
}

std::optional<catalog::Station> localMusic::localCurrent(const app::Model& m) {
  if (m.Current) return m.Current;
  if (!m.Playback.Local || !ctl_) return std::nullopt;
  auto [t, ok] = ctl_->Playing();
  // A station is made only if the controller's track is the one the model shows, so the name and
  // genre of another track never appear under it.
  if (!ok || t.ID != m.Playback.StationID) return std::nullopt;
  catalog::Station st;
  st.ID = t.ID;
  st.Name = t.Album;
  st.Genre = t.Genre;
  return st;
}

std::optional<lastPlayedRecord> localMusic::playingFileRecord() {
  if (!ctl_) return std::nullopt;
  auto s = ctl_->Snapshot();
  std::string folder = ctl_->Folder();
  if (!s.Active || s.Current < 0 || s.Current >= int(s.Tracks.size()) || folder.empty()) {
    return std::nullopt;
  }
  const Track& t = s.Tracks[size_t(s.Current)];
  lastPlayedRecord r;
  // Time and length are left at 0: the list sets the time when the record is noted, and
  // lastRecordOf fills in the length. Folder and name are stored beside the key because
  // PlayLastFile needs them to open the file again.
  r.Kind = "file";
  r.Key = library::LocalFavoriteID(folder, t.Name);
  r.Title = t.Title.empty() ? t.Display() : t.Title;
  r.Sub = t.Artist;
  r.Dir = folder;
  r.Name = t.Name;
  return r;
}

void localMusic::PlayLastFile(const std::vector<lastPlayedRecord>& recs, const std::string& key) {
  if (!ctl_) return;
  for (const lastPlayedRecord& r : recs) {
    // The kind is compared as well, since keys are unique only together with their kind.
    if (r.Kind != "file" || r.Key != key) continue;
    auto c = ctl_;
    startTask("lastplayed.playFile", [c, r] { (void)c->PlayFile(r.Dir, r.Name); });
    return;
  }
}

}  // namespace sonavel::shell
