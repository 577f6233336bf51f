// `Model`: the one record the UI reads to draw a frame, built by
// `App::Model` on every frame of every window that shows application state.
//
//   app::Model m = app->Model();
//   for (const catalog::Station& s : m.Stations) row(s, m.IsFavorite(s.ID));
//   if (m.Current) header(m.Current->Name, playback::String(m.Playback.State));
//
// The expensive parts (the station list, favorites, history, popular rows,
// the LAN records) are shared, immutable lists and records: a Model costs a
// few reference counts, and a list handed out is never written afterwards.
// The shell fills the fields marked "shell" before the UI sees the record.
//
// Thread safety: a Model is a value; any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/lan.h"
#include "app/list.h"
#include "catalog/repository.h"
#include "catalog/station.h"
#include "playback/types.h"

namespace sonavel::artwork {
struct Tokens;  // the colour tokens of the art shown (artwork)
}  // namespace sonavel::artwork

namespace sonavel::app {

// Where an identifier stands in a station list: its first place (the
// lookups' answer) and its last (the one AddStation replaces).
struct StationPlace {
  size_t first = 0, last = 0;
};
using StationIndex = std::unordered_map<std::string, StationPlace>;

// One result of the system check.
struct SystemFinding {
  std::string Component;
  bool Important = false;
  bool Missing = false;  // the check found it missing
  bool Unknown = false;  // the check could not tell
  std::string Hint;
  bool operator==(const SystemFinding&) const = default;
};

struct FavoriteName {
  std::string Name;         // the name shown, a user's rename included
  std::string CatalogName;  // the catalog's name
  bool Custom = false;
  bool operator==(const FavoriteName&) const = default;
};

struct CustomStation {
  std::string InputURL;  // its stream address as entered
  bool HasLogin = false;
};

struct LocalFavorite {
  std::string ID, Display, Album, Title;
  bool Current = false;
  bool operator==(const LocalFavorite&) const = default;
};

// "manual", "os", "server", "timezone", or empty when no country is known.
using PopularSource = std::string;
// Always equal to the block's Tier: 1 country and language, 2 country only,
// 3 language only, 4 neither, 0 no rows.
using PopularHeader = int;

// The popular-stations block.
struct PopularBlock {
  SharedList<catalog::Station> Stations;  // at most 10
  int Tier = 0;
  PopularHeader Header = 0;
  std::string Country, Language;
  PopularSource Source;
  std::string ManualCountry, ManualLanguage;
  bool Pending = false;
};

struct Model {
  // Custom stations and the catalog rows in use; shared with the App.
  SharedList<catalog::Station> Stations;
  // The catalog's facets while a catalog database is attached; else null.
  std::shared_ptr<const catalog::Facets> Catalog;
  // The first catalog rows, for the tray menu, while a database is attached.
  SharedList<catalog::Station> CatalogMenu;
  // The station of the list that plays, with its details; the shell fills it
  // for a local track or an episode.
  std::optional<catalog::Station> Current;
  playback::Snapshot Playback;
  double Volume = 0;  // the user's volume, kept while muted
  bool Muted = false;
  // Favorite station identifiers as the user sees them, in the user's order.
  SharedList<std::string> Favorites;
  // Recent search queries, newest first.
  SharedList<std::string> History;
  SharedList<SystemFinding> System;
  std::shared_ptr<const artwork::Tokens> Colors;  // left empty by the App
  PopularBlock Popular;

  // ---- shell ----
  // The display name of each favourite; shared, as the lists above.
  SharedMap<std::string, FavoriteName> FavoriteNames;
  std::vector<std::string> Recent;
  std::string RenameError;
  bool PanelPinned = false;
  SharedMap<std::string, CustomStation> Custom;
  // The local-file favourites, one list per change of them or of the file
  // playing (the one marked Current).
  SharedList<LocalFavorite> LocalFavorites;
  // The common order of station and local-file favourites. Both are shared
  // as the lists above, so a frame copies and compares a reference, however
  // many favourites there are.
  SharedList<std::string> FavoriteOrder;

  // The last published LAN model and settings (never null; all zero when
  // none was published). OfflineStopSeq of the client settings includes the
  // App's count of offline refusals.
  std::shared_ptr<const LANModel> LAN;
  std::shared_ptr<const app::LANSettings> LANSettings;

  // True when Favorites is known to hold no identifier twice (the App's
  // list, which comes with its set); a model made otherwise may.
  bool FavoritesDistinct() const {
    return favoriteSet_ && favoriteSet_->size() == Favorites.size();
  }

  // The first station of Stations with the identifier, or null. A model of
  // the App answers from the App's index of that very list.
  const catalog::Station* StationByID(const std::string& id) const {
    if (!stationIndex_) return nullptr;
    auto it = stationIndex_->find(id);
    return it == stationIndex_->end() ? nullptr : &Stations[it->second.first];
  }
  // True when StationByID answers (a model of the App); a model made
  // otherwise has to look through Stations itself.
  bool HasStationIndex() const { return stationIndex_ != nullptr; }
  // The station of Favorites[i] (the first in Stations with its
  // identifier), or null: found when the App built the favourites, so a
  // walk through all of them costs no lookups.
  const catalog::Station* FavoriteStation(size_t i) const {
    if (favoritePlaces_ && i < favoritePlaces_->size()) {
      const size_t at = (*favoritePlaces_)[i];
      return at < Stations.size() ? &Stations[at] : nullptr;
    }
    return i < Favorites.size() ? StationByID(Favorites[i]) : nullptr;
  }
  static constexpr size_t kNoPlace = static_cast<size_t>(-1);

  // True when Favorites holds the identifier exactly (aliases not resolved).
  bool IsFavorite(const std::string& id) const {
    if (favoriteSet_) return favoriteSet_->contains(id);
    for (const std::string& f : Favorites) {
      if (f == id) return true;
    }
    return false;
  }

 private:
  friend class App;
  // The same identifiers as Favorites, for IsFavorite.
  std::shared_ptr<const std::unordered_set<std::string>> favoriteSet_;
  // The App's index of Stations, taken with the list: the App never writes
  // an index a model holds (it copies it first).
  std::shared_ptr<const StationIndex> stationIndex_;
  // The place of each favourite's station in Stations (kNoPlace: none), as
  // the App found them for this very list.
  std::shared_ptr<const std::vector<size_t>> favoritePlaces_;
};

}  // namespace sonavel::app
