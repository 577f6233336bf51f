/*
 * Keeps the recent stations and the display names of the favourites, and hands edits of the
 * favourites as jobs to env_.writes. An edit job calls the store first, then updates the shared
 * state under mu_, and after a change announces it through namesChanged and refresh. Name lists
 * are built outside mu_ and stamped with a generation, so a change during a build makes the result
 * count as out of date. Where both are needed, buildMu_ is taken before mu_.
 */
#include "shell/content/favorites.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "library/errors.h"
#include "shell/core/fault.h"

namespace sonavel::shell {

using playback::State;

void favorites::refresh() {
  if (env_.changed) env_.changed();
}

// Reads the stored list at most once. The flag is set before the read, so a missing or malformed
// value leaves the list empty and is not tried again.
void favorites::loadRecent() {
  {
    std::scoped_lock lock(mu_);
    if (loaded_) return;
    loaded_ = true;
  }
  if (!env_.store) return;
  auto settings = env_.store->Settings();
  auto it = settings.find("recentStations");
  if (it == settings.end()) return;
  // With exceptions turned off, damaged text comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(it->second, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return;
  std::vector<std::string> ids;
  for (const auto& v : doc) {
    // One entry that is not a string rejects the whole list, even when it lies past the limit,
    // because the loop still checks entries it no longer keeps.
    if (!v.is_string()) return;
    if (ids.size() < kMaxRecent) ids.push_back(v.get<std::string>());
  }
  std::scoped_lock lock(mu_);
  // A reset or a play that came meanwhile wins over the stored list.
  if (recent_.empty()) recent_ = std::move(ids);
}

std::vector<std::string> favorites::recentIDs() {
  loadRecent();
  std::scoped_lock lock(mu_);
  return recent_;
}

std::vector<std::string> favorites::recentFor(const app::Model& m) {
  // Taken before recentMu_, so this lock and mu_ are never held together here.
  std::vector<std::string> ids = recentIDs();
  if (ids.empty()) return {};
  std::scoped_lock lock(recentMu_);
  // Every frame asks: the list is looked through once per station list and
  // set of recent stations.
  if (recentOK_ && recentList_.SameAs(m.Stations) && recentIn_ == ids) return recentOut_;
  // The views in want point into ids, so ids may be moved away only after the lookups below are
  // done.
  std::unordered_set<std::string_view> want(ids.begin(), ids.end()), found;
  for (const catalog::Station& st : m.Stations) {
    if (want.contains(st.ID)) found.insert(st.ID);
  }
  recentOut_.clear();
  // Walks the recents, not the stations, to keep the latest first: recents c, a, x against
  // stations a, b, c give c, a.
  for (const std::string& id : ids) {
    if (found.contains(id)) recentOut_.push_back(id);
  }
  recentIn_ = std::move(ids);
  recentList_ = m.Stations;
  recentOK_ = true;
  return recentOut_;
}

void favorites::noteRecent(const playback::Snapshot& s) {
  // Local tracks and idle or failed states do not count as a play, so a station that fails does
  // not enter the list through that snapshot.
  if (s.StationID.empty() || s.Local || s.State == State::kIdle || s.State == State::kFailed) {
    return;
  }
  // Must come before the insert: loadRecent fills only an empty list, so a play added first would
  // make it drop the stored stations, and the save below would overwrite them.
  loadRecent();
  std::vector<std::string> copy;
  {
    std::scoped_lock lock(mu_);
    // Further snapshots of the station already in front end here, without another save.
    if (!recent_.empty() && recent_.front() == s.StationID) return;
    // Erasing first keeps each identifier once: a, b, c becomes c, a, b when c plays.
    std::erase(recent_, s.StationID);
    recent_.insert(recent_.begin(), s.StationID);
    if (recent_.size() > kMaxRecent) recent_.resize(kMaxRecent);
    copy = recent_;
  }
  std::string text = nlohmann::json(copy).dump();
  if (env_.app != nullptr && env_.app->DatabaseCatalog()) {
    app::App* a = env_.app;
    auto changed = env_.changed;
    // The job holds copies and the App pointer but not this object, so it needs no lock on the
    // recents.
    std::function<void()> job = [a, copy, changed] {
      a->KeepCatalogRows(copy);
      if (changed) changed();
    };
    if (env_.start) {
      env_.start("catalog.recentRows", std::move(job));
    } else {
      tasks_.Start("catalog.recentRows", std::move(job));
    }
  }
  if (env_.store && env_.writes != nullptr) {
    auto store = env_.store;
    env_.writes->Do([store, text] {
      auto r = store->SetSetting("recentStations", text);
      if (!r) fault("recent.save", "internal", r.error());
    });
  }
}

void favorites::PrimeRecentStations() {
  if (env_.app != nullptr) env_.app->KeepCatalogRows(recentIDs());
}

// Clearing the flag drops the finished list; raising the generation also outdates a list still
// being built or made ahead. The lock is released before the App is told.
void favorites::namesChanged() {
  {
    std::scoped_lock lock(mu_);
    namesOK_ = false;
    ++namesGen_;
  }
  if (env_.app != nullptr) env_.app->LibraryChanged();
}

std::string favorites::renameError() {
  std::scoped_lock lock(mu_);
  return renameErr_;
}

std::optional<library::Favorite> favorites::removed() {
  std::scoped_lock lock(mu_);
  return removed_;
}

namespace {

// The display names of the model's favourites: one pass over the stations,
// one read of the names the user gave.
app::SharedMap<std::string, app::FavoriteName> namesOf(const app::Model& m, favoriteStore& fs) {
  // A model of the App comes with its index of the stations (the first
  // with an identifier wins there too); another one is indexed here.
  std::unordered_map<std::string_view, std::string_view> byID;
  if (!m.HasStationIndex()) {
    byID.reserve(m.Stations.size());
    // Runs from the end so that the first station wins: with one identifier at 2 and 7, the name
    // at 7 is written first and then replaced by the one at 2.
    for (size_t i = m.Stations.size(); i-- > 0;) byID[m.Stations[i].ID] = m.Stations[i].Name;
  }
  auto stationName = [&](size_t i) -> std::optional<std::string_view> {
    if (m.HasStationIndex()) {
      const catalog::Station* st = m.FavoriteStation(i);
      if (st == nullptr) return std::nullopt;
      return std::string_view(st->Name);
    }
    auto it = byID.find(m.Favorites[i]);
    if (it == byID.end()) return std::nullopt;
    return it->second;
  };
  const std::unordered_map<std::string, std::string> given = fs.GivenNames();
  std::map<std::string, app::FavoriteName> out;
  for (size_t i = 0; i < m.Favorites.size(); ++i) {
    const std::string& id = m.Favorites[i];
    std::optional<std::string_view> found = stationName(i);
    // A favourite whose station is not in the model gets no entry at all.
    if (!found) continue;
    const std::string catalogName(*found);
    auto g = given.find(id);
    if (g != given.end()) {
      // The catalog name is kept beside the given one, and the flag tells that the user chose the
      // name.
      out[id] = {g->second, catalogName, true};
    } else {
      out[id] = {catalogName, catalogName, false};
    }
  }
  return app::SharedMap<std::string, app::FavoriteName>(std::move(out));
}

// The App hands out one list until its favourites change: the same list
// answers without a walk through thousands of identifiers.
bool sameFavorites(const app::SharedList<std::string>& a, const app::SharedList<std::string>& b) {
  return a.SameAs(b) || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

app::SharedMap<std::string, app::FavoriteName> favorites::displayNames(const app::Model& m) {
  favoriteStore* fs = favStore();
  if (fs == nullptr || m.Favorites.size() == 0) return {};
  // The UI thread and the now-playing thread ask at the same moments (a
  // change, the start): one of them builds, the other takes its list.
  std::scoped_lock building(buildMu_);
  uint64_t gen = 0;
  {
    std::scoped_lock lock(mu_);
    gen = namesGen_;
    if (namesOK_ && namesCat_ == m.Stations.size() && sameFavorites(namesFavs_, m.Favorites)) {
      // Keeps the caller's list even when only the contents matched, so the next call with it is
      // answered by SameAs without comparing identifiers.
      namesFavs_ = m.Favorites;
      return names_;
    }
    // Made ahead for this very list, and no name changed since.
    if (prepared_ && prepared_->gen == gen && prepared_->stations == m.Stations.size() &&
        prepared_->favorites.SameAs(m.Favorites)) {
      // The prepared list is used up here; later calls are answered from names_.
      names_ = std::move(prepared_->names);
      prepared_.reset();
      namesFavs_ = m.Favorites;
      namesCat_ = m.Stations.size();
      namesOK_ = true;
      return names_;
    }
  }
  // Walked once per change of the favourites or the stations, not per frame.
  app::SharedMap<std::string, app::FavoriteName> names = namesOf(m, *fs);
  std::scoped_lock lock(mu_);
  names_ = names;
  namesFavs_ = m.Favorites;
  namesCat_ = m.Stations.size();
  // A rename meanwhile: the next call reads the names again.
  namesOK_ = gen == namesGen_;
  return names;
}

void favorites::PrepareNames(const app::Model& m) {
  favoriteStore* fs = favStore();
  if (fs == nullptr || m.Favorites.size() == 0) return;
  uint64_t gen = 0;
  {
    std::scoped_lock lock(mu_);
    // Read before the walk, so a name changed during it leaves the prepared list with an old
    // generation, and displayNames will not take it.
    gen = namesGen_;
  }
  // Without buildMu_: the names of the model shown meanwhile never wait.
  app::SharedMap<std::string, app::FavoriteName> names = namesOf(m, *fs);
  std::scoped_lock lock(mu_);
  prepared_ = preparedNames{std::move(names), m.Favorites, m.Stations.size(), gen};
}

void favorites::RenameFavorite(const std::string& stationID, const std::string& name) {
  {
    std::scoped_lock lock(mu_);
    // Cleared at once, before the job runs, so the message of an earlier attempt does not stay
    // beside a new one.
    renameErr_.clear();
  }
  if (favStore() == nullptr || env_.writes == nullptr) return;
  env_.writes->Do([this, stationID, name] {
    auto r = favStore()->RenameFavorite(stationID, name);
    // Stays empty on success and also on an internal failure, which is recorded as a fault; only
    // the two name errors get a kind.
    std::string kind;
    if (!r) {
      if (base::Is(r.error(), library::ErrNameTooLong)) {
        kind = "too_long";
      } else if (base::Is(r.error(), library::ErrNameCharacter)) {
        kind = "invalid";
      } else {
        fault("favorite.rename", "internal", r.error());
      }
    }
    {
      std::scoped_lock lock(mu_);
      renameErr_ = kind;
    }
    // Runs after a failure too, so the error kind is announced as well. It takes mu_ itself, so
    // the block above must have ended.
    namesChanged();
    refresh();
  });
}

void favorites::RemoveFavorite(const std::string& stationID) {
  if (favStore() == nullptr || env_.writes == nullptr) return;
  env_.writes->Do([this, stationID] {
    auto r = favStore()->RemoveFavorite(stationID);
    if (!r) {
      // Removing something that is no longer a favourite, such as a repeated command, is not a
      // fault, and it leaves the earlier undo record in place.
      if (!base::Is(r.error(), library::ErrNotFavorite)) {
        fault("favorite.remove", "internal", r.error());
      }
      return;
    }
    {
      std::scoped_lock lock(mu_);
      // Only the latest removal can be undone; its record replaces the one before.
      removed_ = std::move(*r);
    }
    namesChanged();
    if (env_.featureUsed) env_.featureUsed("favorites");
    if (env_.favoriteChanged) env_.favoriteChanged(stationID, false);
    refresh();
  });
}

void favorites::UndoRemoveFavorite(const std::string& stationID) {
  if (favStore() == nullptr || env_.writes == nullptr) return;
  env_.writes->Do([this, stationID] {
    std::optional<library::Favorite> rec;
    {
      std::scoped_lock lock(mu_);
      // After removing A and then B, an undo for A finds B's record and does nothing.
      if (!removed_ || removed_->StationID != stationID) return;
      rec = std::move(removed_);
      // Moving from an optional leaves it holding a moved-from value, so it is emptied explicitly;
      // a second undo then finds nothing.
      removed_.reset();
    }
    auto r = favStore()->RestoreFavorite(*rec);
    if (!r) {
      fault("favorite.restore", "internal", r.error());
      return;
    }
    if (env_.favoriteChanged) env_.favoriteChanged(stationID, true);
    namesChanged();
    refresh();
  });
}

void favorites::ToastClosed(const std::string& kind) {
  if (env_.writes == nullptr) return;
  env_.writes->Do([this, kind] {
    // Closing this toast ends the chance to undo, so the kept record is dropped.
    if (kind == "unfav") {
      std::scoped_lock lock(mu_);
      removed_.reset();
    } else if (kind == "histclear" && env_.clearHistoryUndo) {
      env_.clearHistoryUndo();
    }
  });
}

void favorites::DismissShortcutHint() {
  if (env_.hintSeen) env_.hintSeen();
}

void favorites::resetDeviceHistory() {
  {
    std::scoped_lock lock(mu_);
    recent_.clear();
    // Marks the list as loaded so that loadRecent cannot bring the stored stations back before the
    // job below has cleared them.
    loaded_ = true;
    removed_.reset();
  }
  if (env_.clearHistoryUndo) env_.clearHistoryUndo();
  if (env_.clearLastPlayed) env_.clearLastPlayed();
  if (!env_.store) return;
  auto store = env_.store;
  auto job = [store] {
    base::Result<void> r;
    // A store that can delete removes the setting; another one has its value overwritten.
    if (auto* d = dynamic_cast<settingDeleter*>(store.get())) {
      r = d->DeleteSetting("recentStations");
    } else {
      r = store->SetSetting("recentStations", "");
    }
    if (!r) fault("recent.clear", "internal", r.error());
  };
  if (env_.writes != nullptr) {
    env_.writes->Do(job);
  } else {
    // Without a write queue the job runs on the caller's thread, and the reset returns when it is
    // done.
    job();
  }
}

}  // namespace sonavel::shell
