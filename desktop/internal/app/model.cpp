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
  idsLocked();
  favoritesSource src{
      .fav = fav_,
      .lib = libLocked(),
      .head = loadHead_ ? &loadHead_ : nullptr,
      .aliases = aliases_,
      .shownDown = shownDown_,
      .stations = stations_,
      .ids = ids_,
  };
  makeFavorites(src, cache_);
}

void App::makeFavorites(const favoritesSource& src, modelCache& out) {
  out.history = SharedList<std::string>(src.lib->History());
  std::vector<std::string> favorites;
  const IDIndex& ids = *src.ids;
  if (src.fav && !src.head) {
    std::shared_ptr<const IDIndex> index = src.ids;
    FavoritesView view{
        .Has = [index](const std::string& id) { return index->contains(id); },
        .Aliases = src.aliases,
        .TakenDown = src.shownDown,
    };
    favorites = src.fav->List(view);
  } else {
    // The port's rule, over the first stored favourites while the stations
    // are read (they are the first part of the whole list then).
    std::unordered_set<std::string> seen;
    for (std::string id : src.head ? (*src.head)() : src.lib->Favorites()) {
      if (auto a = src.aliases->find(id); a != src.aliases->end()) id = a->second;
      if (!ids.contains(id) || seen.contains(id)) continue;
      if (auto d = src.shownDown->find(id); d != src.shownDown->end() && d->second) continue;
      seen.insert(id);
      favorites.push_back(std::move(id));
    }
  }
  out.favoriteSet =
      std::make_shared<const std::unordered_set<std::string>>(favorites.begin(), favorites.end());
  // Each favourite's station, found once per rebuild: the favourites'
  // names and rows read it from here instead of looking each one up again.
  auto places = std::make_shared<std::vector<size_t>>();
  places->reserve(favorites.size());
  for (const std::string& id : favorites) {
    auto it = ids.find(id);
    places->push_back(it == ids.end() ? app::Model::kNoPlace : it->second.first);
  }
  out.favoritePlaces = std::move(places);
  out.placesOf = src.stations;
  out.favorites = SharedList<std::string>(std::move(favorites));
  out.valid = true;
  out.popValid = false;
}

}  // namespace sonavel::app
