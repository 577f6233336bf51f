// The App's construction, its ports, the station list and the favorites.

#include "app/app.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "app/adapters.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "library/store.h"

namespace sonavel::app {

namespace {

std::shared_ptr<const AliasMap> EmptyAliases() {
  static const auto empty = std::make_shared<const AliasMap>();
  return empty;
}

std::shared_ptr<const TakenDownMap> EmptyTakedown() {
  static const auto empty = std::make_shared<const TakenDownMap>();
  return empty;
}

// The library port of last resort, when not even an in-memory store opens:
// reads are empty and writes fail, as a broken database would behave.
class noLibrary final : public Library {
 public:
  base::Result<void> AddSearch(std::string_view) override { return ErrNoLibrary; }
  base::Result<library::Preview> ApplyImport(const library::ImportPlan&) override {
    return ErrNoLibrary;
  }
  base::Result<void> DeleteSetting(std::string_view) override { return ErrNoLibrary; }
  base::Result<std::string> Export(const library::ExportOptions&) override { return ErrNoLibrary; }
  std::vector<std::string> Favorites() override { return {}; }
  std::vector<std::string> History() override { return {}; }
  base::Result<void> MoveFavorite(std::string_view, int64_t) override { return ErrNoLibrary; }
  library::Preview PreviewImport(const library::ImportPlan&) override { return {}; }
  base::Result<void> SetSetting(std::string_view, std::string_view) override {
    return ErrNoLibrary;
  }
  std::optional<std::string> Setting(std::string_view) override { return std::nullopt; }
  base::Result<bool> ToggleFavorite(std::string_view) override { return ErrNoLibrary; }
};

// A library port that owns an in-memory store.
std::shared_ptr<Library> InMemoryLibrary() {
  library::Opened opened = library::Open("");
  if (!opened.store) return std::make_shared<noLibrary>();
  return std::make_shared<StoreLibrary>(std::shared_ptr<library::Store>(std::move(opened.store)));
}

}  // namespace

std::unique_ptr<App> App::New(std::vector<catalog::Station> stations,
                              std::shared_ptr<app::Player> player, base::Clock* clock) {
  std::unique_ptr<App> a(
      new App(std::move(stations), std::move(player), clock ? *clock : base::SystemClock()));
  if (auto* setter = dynamic_cast<admissionSetter*>(a->player_.get())) {
    setter->SetAdmission([down = a->downIDs_](const std::string& id) { return Admits(*down, id); });
  }
  return a;
}

App::App(std::vector<catalog::Station> stations, std::shared_ptr<app::Player> player,
         base::Clock& clock)
    : clock_(clock),
      player_(std::move(player)),
      stations_(std::move(stations)),
      aliases_(EmptyAliases()),
      takedown_(EmptyTakedown()),
      shownDown_(EmptyTakedown()) {
  volume_ = player_->Snapshot().Volume;
  lan_.model.store(std::make_shared<const LANModel>());
  lanSettings_.model.store(std::make_shared<const app::LANSettings>());
  settings_ =
      std::make_unique<settingWriter>([this](const std::string& key, const std::string& value) {
        return library()->SetSetting(key, value);
      });
}

App::~App() {
  {
    std::scoped_lock lock(life_->mu);
    life_->alive = false;
  }
  if (auto* setter = dynamic_cast<admissionSetter*>(player_.get())) setter->SetAdmission(nullptr);
  popLatest_.Cancel();
  lan_.fetch.Cancel();
  popLatest_.Wait();
  lan_.fetch.Wait();
}

// ---- ports ----

void App::SetLibrary(std::shared_ptr<Library> lib) {
  if (!lib) return;
  {
    std::scoped_lock lock(mu_);
    lib_ = lib;
    dropCacheLocked();
  }
  if (std::optional<std::string> v = lib->Setting("playbackVolume")) {
    double x = 0;
    const char* end = v->data() + v->size();
    auto [p, ec] = std::from_chars(v->data(), end, x);
    if (ec == std::errc() && p == end && !std::isnan(x) && x >= 0 && x <= 1) SetVolume(x);
  }
  primeCatalogFavorites();
}

void App::SetStations(std::vector<catalog::Station> stations, AliasMap aliases) {
  std::scoped_lock lock(mu_);
  setStationsLocked(std::move(stations));
  aliases_ = std::make_shared<const AliasMap>(std::move(aliases));
  reader_ = nullptr;
  ++catalogEpoch_;
  resetCacheLocked();
}

void App::SetCatalog(std::vector<catalog::Station> stations, AliasMap aliases,
                     std::shared_ptr<DetailSource> details, TakenDownMap takedown) {
  std::scoped_lock lock(mu_);
  setStationsLocked(std::move(stations));
  aliases_ = std::make_shared<const AliasMap>(std::move(aliases));
  details_ = std::move(details);
  reader_ = nullptr;
  ++catalogEpoch_;
  installTakedownLocked(std::move(takedown));
  resetCacheLocked();
}

void App::SetDetails(std::shared_ptr<DetailSource> details) {
  std::scoped_lock lock(mu_);
  details_ = std::move(details);
  resetCacheLocked();
}

void App::SetTakedown(TakenDownMap takedown) {
  std::scoped_lock lock(mu_);
  installTakedownLocked(std::move(takedown));
  dropCacheLocked();
}

void App::installTakedownLocked(TakenDownMap takedown) {
  auto all = std::make_shared<const TakenDownMap>(std::move(takedown));
  auto shown = std::make_shared<TakenDownMap>();
  for (const auto& [id, down] : *all) {
    if (down && !IsCustomID(id)) shown->emplace(id, true);
  }
  takedown_ = all;
  shownDown_ = std::move(shown);
  listsChangedLocked();
  downIDs_->store(all);
}

void App::SetFavorites(std::shared_ptr<app::Favorites> fav) {
  std::scoped_lock lock(mu_);
  fav_ = std::move(fav);
  dropCacheLocked();
}

void App::SetHistoryRecorder(HistoryRecorder rec) {
  std::scoped_lock lock(mu_);
  histRec_ = std::move(rec);
}

void App::SetTransfer(std::shared_ptr<app::Transfer> transfer) {
  {
    std::scoped_lock lock(mu_);
    ie_.transfer = transfer;
  }
  // The port may outlive the App and notify afterwards.
  if (transfer) {
    transfer->OnChange([this, life = life_] {
      std::scoped_lock lock(life->mu);
      if (life->alive) importChanged();
    });
  }
}

std::shared_ptr<Library> App::library() const {
  std::scoped_lock lock(mu_);
  return libLocked();
}

const std::shared_ptr<Library>& App::libLocked() const {
  if (!lib_) lib_ = InMemoryLibrary();
  return lib_;
}

// ---- admission and the station list ----

bool App::Admits(const std::atomic<std::shared_ptr<const TakenDownMap>>& downIDs,
                 const std::string& id) {
  if (IsCustomID(id)) return true;
  std::shared_ptr<const TakenDownMap> down = downIDs.load();
  if (!down) return true;
  auto it = down->find(id);
  return it == down->end() || !it->second;
}

bool App::IsTakenDown(const std::string& id) const { return !admits(id); }

bool App::playable(const std::optional<catalog::Station>& st) const { return st && admits(st->ID); }

catalog::Station App::withDetail(DetailSource* details, catalog::Station st) {
  if (!details || !st.StreamURL.empty()) return st;
  if (std::optional<catalog::Detail> d = details->Lookup(st.ID)) return st.WithDetail(*d);
  return st;
}

std::optional<catalog::Station> App::FullStation(const std::string& id) {
  SharedList<catalog::Station> list;
  const catalog::Station* at = nullptr;
  std::shared_ptr<DetailSource> details;
  std::shared_ptr<CatalogReader> reader;
  uint64_t epoch;
  std::function<std::optional<catalog::Station>(const std::string&)> one;
  {
    std::unique_lock lock(mu_);
    // A custom station not read yet is read alone, or is there once the
    // load has ended.
    if (loadHead_ && IsCustomID(id) && !idsLocked().contains(id)) {
      if (loadOne_) {
        one = loadOne_;
      } else {
        awaitStationLoadLocked(lock);
      }
    }
  }
  if (one) {
    std::optional<catalog::Station> st = one(id);
    if (!st) return std::nullopt;
    bool missing = false;
    {
      std::scoped_lock lock(mu_);
      missing = !idsLocked().contains(id);
    }
    // The load's end keeps the one put in now (one of its stations the
    // list holds already is not made again).
    if (missing) AddStations(1, [&st](size_t) { return *st; });
  }
  {
    std::unique_lock lock(mu_);
    list = stations_;  // keeps `at` alive once the lock is let go
    if (auto it = idsLocked().find(id); it != ids_->end()) at = &stations_[it->second.first];
    details = details_;
    reader = reader_;
    epoch = catalogEpoch_;
  }
  if (at) return withDetail(details.get(), *at);
  if (!reader || id.empty()) return std::nullopt;
  std::optional<catalog::Station> found = reader->Station(id);
  {
    std::scoped_lock lock(mu_);
    if (catalogEpoch_ != epoch) return std::nullopt;
  }
  if (!found) return std::nullopt;
  rememberCatalogRows({*found}, epoch);
  return withDetail(details.get(), std::move(*found));
}

std::optional<catalog::Detail> App::StationDetail(const std::string& id) {
  std::shared_ptr<DetailSource> details;
  bool hasReader;
  {
    std::scoped_lock lock(mu_);
    details = details_;
    hasReader = reader_ != nullptr;
  }
  if (hasReader) {
    std::optional<catalog::Station> st = FullStation(id);
    if (!st) return std::nullopt;
    return st->DetailOf();
  }
  if (details) return details->Lookup(id);
  return std::nullopt;
}

app::CatalogState App::CatalogState() const {
  std::scoped_lock lock(mu_);
  return {stations_, aliases_, takedown_};
}

void App::setStationsLocked(std::vector<catalog::Station> stations) {
  stations_ = SharedList<catalog::Station>(std::move(stations));
  ids_ = nullptr;
  listsChangedLocked();
}

const App::IDIndex& App::idsLocked() {
  if (!ids_) {
    auto index = std::make_shared<IDIndex>();
    index->reserve(stations_.size());
    for (size_t i = 0; i < stations_.size(); ++i) {
      auto [it, fresh] = index->try_emplace(stations_[i].ID, idPlace{i, i});
      if (!fresh) it->second.last = i;
    }
    ids_ = std::move(index);
  }
  return *ids_;
}

App::stationsView App::stationsNowLocked() {
  idsLocked();
  return {stations_, ids_};
}

const catalog::Station* App::stationsView::find(const std::string& id) const {
  if (!ids) return nullptr;
  auto it = ids->find(id);
  return it == ids->end() ? nullptr : &list[it->second.first];
}

void App::addStationLocked(catalog::Station st, size_t spare) {
  idsLocked();
  if (auto it = ids_->find(st.ID); it != ids_->end()) {
    // A replacement keeps every place, so the index stays as it is.
    std::vector<catalog::Station> next;
    next.reserve(stations_.size() + spare);
    next.assign(stations_.begin(), stations_.end());
    next[it->second.last] = std::move(st);
    stations_ = SharedList<catalog::Station>(std::move(next));
    return;
  }
  // A reader still holding the index keeps the one it took.
  if (ids_.use_count() > 1) ids_ = std::make_shared<IDIndex>(*ids_);
  size_t at = stations_.size();
  ids_->try_emplace(st.ID, idPlace{at, at});
  // A new station goes into the list's spare room; a copy (with room for
  // `spare` more) only when there is none.
  stations_ = stations_.Append(std::move(st), spare);
}

void App::AddStation(catalog::Station st) {
  std::scoped_lock lock(mu_);
  resetCacheLocked();
  addStationLocked(std::move(st), 32);
}

void App::AddStations(size_t n, const std::function<catalog::Station(size_t)>& make) {
  if (n == 0) return;
  std::scoped_lock lock(mu_);
  resetCacheLocked();
  // One new list for the lot, as AddStation would leave it after each of
  // them in turn: a replacement keeps its place, a new station goes at the
  // end. The list is copied once, not once per replacement.
  idsLocked();
  // A reader still holding the index keeps the one it took.
  if (ids_.use_count() > 1) ids_ = std::make_shared<IDIndex>(*ids_);
  ids_->reserve(ids_->size() + n);
  std::vector<catalog::Station> next;
  next.reserve(stations_.size() + n + 32);
  next.assign(stations_.begin(), stations_.end());
  for (size_t i = 0; i < n; ++i) {
    catalog::Station st = make(i);
    const size_t at = next.size();
    auto [it, fresh] = ids_->try_emplace(st.ID, idPlace{at, at});
    if (fresh) {
      next.push_back(std::move(st));
    } else {
      next[it->second.last] = std::move(st);
    }
  }
  stations_ = SharedList<catalog::Station>(std::move(next));
}

void App::BeginStationLoad(
    std::function<std::vector<std::string>()> head, std::function<void()> hurry,
    std::function<std::optional<catalog::Station>(const std::string& id)> one) {
  std::scoped_lock lock(mu_);
  loadHead_ = std::move(head);
  loadHurry_ = std::move(hurry);
  loadOne_ = std::move(one);
  dropCacheLocked();
}

void App::EndStationLoad(size_t n, const std::function<catalog::Station(size_t)>& make,
                         const std::function<void(const app::Model&)>& ready) {
  // Everything that grows with the library is made here, on the caller's
  // thread and without the mutex: the new list with its index, then the
  // favourites of the whole library over it with their set and places,
  // and, through `ready`, what the caller makes of those. The frames
  // meanwhile draw the first page, and the join is one swap under the
  // mutex. The list is made again when it changed in between (a station put
  // in), the favourites when anything they are made of changed (a
  // favourite toggled); after a few such rounds the favourites are left to
  // the next Model, as any change leaves them.
  constexpr int kRounds = 3;
  SharedList<catalog::Station> from;  // the list `made` was made of
  SharedList<catalog::Station> made;
  std::shared_ptr<IDIndex> madeIDs;
  bool joined = false;
  for (int round = 0; n > 0 && !joined; ++round) {
    SharedList<catalog::Station> base;
    std::shared_ptr<IDIndex> baseIDs;
    favoritesSource src;
    uint64_t gen = 0;
    {
      std::scoped_lock lock(mu_);
      idsLocked();
      base = stations_;
      baseIDs = ids_;
      gen = listsGen_.load(std::memory_order_acquire);
      src = {.fav = fav_, .lib = libLocked(), .aliases = aliases_, .shownDown = shownDown_};
    }
    const bool sameBase =
        madeIDs && from.Items().data() == base.Items().data() && from.size() == base.size();
    if (!sameBase) {
      auto ids = std::make_shared<IDIndex>(*baseIDs);
      ids->reserve(ids->size() + n);
      std::vector<catalog::Station> next;
      next.reserve(base.size() + n + 32);
      next.assign(base.begin(), base.end());
      for (size_t i = 0; i < n; ++i) {
        catalog::Station st = make(i);
        const size_t at = next.size();
        // One the list holds came in before the load ended and is newer.
        if (ids->try_emplace(st.ID, idPlace{at, at}).second) next.push_back(std::move(st));
      }
      from = base;
      made = SharedList<catalog::Station>(std::move(next));
      madeIDs = std::move(ids);
    }
    const bool withFavorites = round < kRounds;
    modelCache cache;
    if (withFavorites) {
      src.stations = made;
      src.ids = madeIDs;
      makeFavorites(src, cache);
      if (ready) {
        app::Model m;
        m.Stations = made;
        m.Favorites = cache.favorites;
        m.History = cache.history;
        m.favoriteSet_ = cache.favoriteSet;
        m.favoritePlaces_ = cache.favoritePlaces;
        m.stationIndex_ = madeIDs;
        ready(m);
      }
    }
    std::scoped_lock lock(mu_);
    if (ids_ != baseIDs || stations_.Items().data() != base.Items().data() ||
        stations_.size() != base.size()) {
      continue;
    }
    if (withFavorites && listsGen_.load(std::memory_order_acquire) != gen) continue;
    stations_ = made;
    ids_ = madeIDs;
    cache_ = std::move(cache);
    listsChangedLocked();
    endStationLoadLocked();
    joined = true;
  }
  if (joined) return;
  std::scoped_lock lock(mu_);
  resetCacheLocked();
  endStationLoadLocked();
}

void App::endStationLoadLocked() {
  loadHead_ = nullptr;
  loadHurry_ = nullptr;
  loadOne_ = nullptr;
  loadEnded_.notify_all();
}

void App::awaitStationLoadLocked(std::unique_lock<std::mutex>& lock) {
  if (loadHead_ && loadHurry_) loadHurry_();
  loadEnded_.wait(lock, [this] { return !loadHead_; });
}

void App::RemoveStation(const std::string& id) {
  std::scoped_lock lock(mu_);
  std::span<const catalog::Station> cur = stations_.Items();
  for (size_t i = cur.size(); i-- > 0;) {
    if (cur[i].ID != id) continue;
    std::vector<catalog::Station> next;
    next.reserve(cur.size() + 31);
    next.insert(next.end(), cur.begin(), cur.begin() + static_cast<ptrdiff_t>(i));
    next.insert(next.end(), cur.begin() + static_cast<ptrdiff_t>(i) + 1, cur.end());
    setStationsLocked(std::move(next));
    resetCacheLocked();
    return;
  }
}

// ---- favorites and history ----

// The port may ask the view while it holds its own lock, and a Model holding
// the App's mutex may be waiting for that lock in List: so the view works on
// what it took here (the station list and the catalog reader) and never
// takes the App's mutex. Rows it reads are not remembered; the favorites'
// rows are loaded after every favorite command anyway.
FavoritesView App::favoritesView() {
  stationsView stations;
  std::shared_ptr<CatalogReader> reader;
  FavoritesView view;
  {
    std::scoped_lock lock(mu_);
    stations = stationsNowLocked();
    reader = reader_;
    view.Aliases = aliases_;
    view.TakenDown = shownDown_;
  }
  view.Has = [stations = std::move(stations), reader](const std::string& id) {
    if (stations.find(id)) return true;
    return reader && !id.empty() && reader->Station(id).has_value();
  };
  return view;
}

App::favoriteWriters App::favoriteWritersNow() {
  std::scoped_lock lock(mu_);
  return {fav_, libLocked()};
}

void App::ToggleFavorite(const std::string& id) {
  if (!FullStation(id)) return;
  auto [fav, lib] = favoriteWritersNow();
  base::Error err;
  if (fav) {
    if (auto r = fav->Toggle(id, favoritesView()); !r) err = r.error();
  } else if (auto r = lib->ToggleFavorite(id); !r) {
    err = r.error();
  }
  libraryWritten(err);
}

void App::MoveFavorite(const std::string& id, int index) {
  {
    // The index is a place in the favourites shown; while the stations are
    // read those are the first part of the whole list, so the place is the
    // same in it once they are all there.
    std::unique_lock lock(mu_);
    awaitStationLoadLocked(lock);
  }
  auto [fav, lib] = favoriteWritersNow();
  base::Error err;
  if (fav) {
    if (auto r = fav->Move(id, index, favoritesView()); !r) err = r.error();
  } else {
    int64_t target = index;
    app::Model m = Model();
    if (index >= 0 && static_cast<size_t>(index) < m.Favorites.size()) {
      const std::string& shown = m.Favorites[static_cast<size_t>(index)];
      std::vector<std::string> stored = lib->Favorites();
      for (size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == shown) {
          target = static_cast<int64_t>(i);
          break;
        }
      }
    }
    if (auto r = lib->MoveFavorite(id, target); !r) err = r.error();
  }
  libraryWritten(err);
}

void App::RecordSearch(const std::string& query) {
  HistoryRecorder rec;
  std::shared_ptr<Library> lib;
  {
    std::scoped_lock lock(mu_);
    rec = histRec_;
    lib = libLocked();
  }
  base::Error err;
  if (rec) {
    if (auto r = rec(query); !r) err = r.error();
  } else if (auto r = lib->AddSearch(query); !r) {
    err = r.error();
  }
  libraryWritten(err);
}

void App::LibraryChanged() { libraryChanged(); }

void App::libraryChanged() {
  {
    std::scoped_lock lock(mu_);
    dropCacheLocked();
  }
  primeCatalogFavorites();
}

// A failed write refreshes the view too, so that what shows is what the
// store holds.
void App::libraryWritten(const base::Error& err) {
  libraryChanged();
  if (err) libraryFault(err);
}

void App::libraryFault(const base::Error& err) {
  diag::Emit(diag::Fault({.Code = "internal", .Component = "library", .Err = err}));
}

}  // namespace sonavel::app
