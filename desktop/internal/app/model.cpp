// The per-frame Model and its cache.
//
// Steady state per call: one player snapshot, one mutex section, a few
// reference-counted copies and one map lookup for the current station. The
// favorites, the history, the identifier index and the popular rows are
// rebuilt only after an invalidation:
//   reset (everything): SetStations, SetCatalog, SetDetails, SetRepository,
//     AddStation, RemoveStation when it removed;
//   popular rows (the favorites too when a new row is a favorite): the
//     catalog row keeper;
// The identifier index of the station list (idsLocked) is made once per
// replacement of the whole list; AddStation keeps it current.
//   drop (favorites and history): SetLibrary, SetTakedown, SetFavorites,
//     library changes, a confirmed import, a prepared last station, the
//     start of a station load (its end resets everything).

#include "app/app.h"

namespace sonavel::app {

app::Model App::Model() {
  playback::Snapshot snap = player_->Snapshot();
  std::shared_ptr<const LANModel> lan = lan_.model.load();
  std::shared_ptr<const app::LANSettings> lanSettings = lanSettings_.model.load();
  uint64_t refused = lanSettings_.refused.load();

  std::scoped_lock lock(mu_);
  app::Model m;
  m.Stations = stations_;
  m.Playback = std::move(snap);
  m.Volume = volume_;
  m.Muted = muted_;
  m.System = system_;
  if (reader_) {
    m.Catalog = reader_->Facets();
    m.CatalogMenu = menuRows_;
  }
  if (!cache_.valid) rebuildFavoritesLocked();
  m.Favorites = cache_.favorites;
  m.favoriteSet_ = cache_.favoriteSet;
  if (cache_.placesOf.SameAs(stations_)) m.favoritePlaces_ = cache_.favoritePlaces;
  m.History = cache_.history;
  m.Popular = popularBlockLocked();
  m.LAN = std::move(lan);
  if (lanSettings != lanSettingsSource_ || refused != lanSettingsRefused_ || !lanSettingsShown_) {
    auto shown = std::make_shared<app::LANSettings>(*lanSettings);
    shown->Client.OfflineStopSeq += refused;
    lanSettingsShown_ = std::move(shown);
    lanSettingsSource_ = std::move(lanSettings);
    lanSettingsRefused_ = refused;
  }
  m.LANSettings = lanSettingsShown_;
  if (auto it = idsLocked().find(m.Playback.StationID); it != ids_->end()) {
    m.Current = withDetail(details_.get(), stations_[it->second.first]);
  }
  m.stationIndex_ = ids_;
  return m;
}

app::Model App::PlaybackModel() {
  playback::Snapshot snap = player_->Snapshot();
  std::scoped_lock lock(mu_);
  app::Model m;
  m.Playback = std::move(snap);
  if (auto it = idsLocked().find(m.Playback.StationID); it != ids_->end()) {
    m.Current = withDetail(details_.get(), stations_[it->second.first]);
  }
  return m;
}

void App::rebuildFavoritesLocked() {
  cache_.history = SharedList<std::string>(libLocked()->History());
  std::vector<std::string> favorites;
  if (fav_ && !loadHead_) {
    idsLocked();
    std::shared_ptr<const IDIndex> index = ids_;
    FavoritesView view{
        .Has = [index](const std::string& id) { return index->contains(id); },
        .Aliases = aliases_,
        .TakenDown = shownDown_,
    };
    favorites = fav_->List(view);
  } else {
    // The port's rule, over the first stored favourites while the stations
    // are read (they are the first part of the whole list then).
    std::unordered_set<std::string> seen;
    for (std::string id : loadHead_ ? loadHead_() : libLocked()->Favorites()) {
      if (auto a = aliases_->find(id); a != aliases_->end()) id = a->second;
      if (!idsLocked().contains(id) || seen.contains(id)) continue;
      if (auto d = shownDown_->find(id); d != shownDown_->end() && d->second) continue;
      seen.insert(id);
      favorites.push_back(std::move(id));
    }
  }
  cache_.favoriteSet =
      std::make_shared<const std::unordered_set<std::string>>(favorites.begin(), favorites.end());
  // Each favourite's station, found once per rebuild: the favourites'
  // names and rows read it from here instead of looking each one up again.
  auto places = std::make_shared<std::vector<size_t>>();
  places->reserve(favorites.size());
  const IDIndex& ids = idsLocked();
  for (const std::string& id : favorites) {
    auto it = ids.find(id);
    places->push_back(it == ids.end() ? app::Model::kNoPlace : it->second.first);
  }
  cache_.favoritePlaces = std::move(places);
  cache_.placesOf = stations_;
  cache_.favorites = SharedList<std::string>(std::move(favorites));
  cache_.valid = true;
  cache_.popValid = false;
}

}  // namespace sonavel::app
