// One frame of the panel: the model, the scene rule, the palette and hero
// art, the rows of the scene, and the composition of the cover view.
#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/unicode/props.h"
#include "base/utf8.h"
#include "features/features.h"
#include "ui/discover_shelves.h"
#include "ui/genre_art.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

bool oneOf(int scene, std::initializer_list<int> scenes) {
  return std::find(scenes.begin(), scenes.end(), scene) != scenes.end();
}

// How long until the sleep timer's countdown shows another time: it is
// rounded to the nearest second, so the text changes whenever the time left
// passes a half second.
tk::Duration untilCountdownChanges(base::Duration left) {
  using namespace std::chrono_literals;
  return std::chrono::duration_cast<tk::Duration>((left + 500ms) % 1s + 1ms);
}

// The full hero height at a scale: 166 at 1, 250.6 at 2.
float fullHero(float k) {
  return std::max(166.0f, 40 + 24 * k + std::max(40.0f, 28 * k) + 53.3f * k);
}

}  // namespace

// ---- the frame's derived values ----

float frame::pinnedTabsH() const {
  float h = 0;
  if (!welcomePhase() && oneOf(scene, {sceneHome, sceneMy, sceneStart, sceneLocal, sceneLibrary})) {
    h = 28 * k;
    if ((scene == sceneMy || scene == sceneLocal) && myChips) h += 40 * k;
    if (scene == sceneLibrary) h += 60 * k;
  }
  if (favCount > 0 && scene == sceneMy && (seg == 0 || seg == 1)) h += 28 * k;
  if (scene == sceneLocal && !local.empty()) h += 28 * k + 6;
  return h;
}

bool frame::stationPlaying() const {
  using playback::ContentKind;
  ContentKind kind = m.Playback.Kind;
  return m.Current && !m.Playback.Local && kind != ContentKind::kEpisode &&
         kind != ContentKind::kLanTrack && kind != ContentKind::kLanChannel;
}

std::string frame::nameOf(const catalog::Station& st) const {
  if (auto it = m.FavoriteNames.find(st.ID);
      it != m.FavoriteNames.end() && it->second.Custom && !it->second.Name.empty()) {
    return it->second.Name;
  }
  return st.NameFor(s.lang);
}

bool frame::heroCollapsed() const {
  return scene == sceneSearch || scene == sceneResults || (!m.Current && ws.Seen);
}

int nonBlankRunes(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::DecodeRune(s.substr(i));
    i += d.width == 0 ? 1 : d.width;
    if (d.rune != ' ' && d.rune != '\t') ++n;
  }
  return n;
}

// ---- entry points ----

Panel::~Panel() = default;

void Panel::View(tk::Ctx& c) {
  cur = nullptr;
  viewMain(c);
  cur = nullptr;
}

void Panel::Dismiss() {
  volCtl = {};
  speedCtl = {};
}

float Panel::WantedHeight() const {
  if (wantH != 0) return wantH + pullH;
  if (pullH != 0) return 620 + pullH;
  return 0;
}

void Panel::ShowPlaylistTab() {
  query.clear();
  scope = scopeAll;
  filters = {};
  picking = 0;
  pickQuery.clear();
  tab = tabMy;
  mySeg = 3;
}

void Panel::ShowPodcasts() {
  tab = tabMy;
  mySeg = 2;
  scroll.offset = {};
}

void Panel::ShowDownloads() {
  ShowPodcasts();
  openDLNext = true;
}

bool Panel::podcastsOn() const {
  if (Podcasts) return Podcasts();
  return features::Podcasts();
}

bool Panel::sourceCategoriesOn() const {
  if (SourceCategories) return SourceCategories();
  return features::SourceCategories();
}

// ---- the scene rule ----

int Panel::contentCount(const frame& f) const {
  int n = int(f.m.Favorites.size() + f.m.LocalFavorites.size());
  if (f.stationPlaying()) n = std::max(n, 1);
  return n;
}

void Panel::chooseScene(frame& f) {
  int n = contentCount(f);
  if (tab == tabNone && !tabInit) {
    tabInit = true;
    if (n == 0 && !f.ws.Seen) tab = tabStart;
  }
  bool focused = searchFocused || f.c.FocusedKey() == "q";
  auto rule = [&](bool mine) {
    if (nonBlankRunes(query) >= 2 || filters.any()) return int(sceneResults);
    if (focused) return int(sceneSearch);
    if (tab == tabStart) return int(sceneStart);
    if (mine) return int(sceneMy);
    return int(sceneHome);
  };
  int sc = rule(tab == tabMy || (tab == tabNone && n > 0));
  f.welcome = sc == sceneStart && !f.ws.Seen;
  f.welcomeKnown = bool(Welcome);
  f.podcasts = podcastsOn();
  f.srcCats = sourceCategoriesOn();
  if (n == 0 && f.ws.Seen && sc == sceneHome && tab == tabNone) sc = sceneMy;

  // The local files: a file that starts playing the first time rows
  // appear shows the Files segment.
  screens->localFrame(*this, f);
  int count = int(f.local.size());
  if (localN == 0 && count > 0 && f.now >= keepTabUntil &&
      std::any_of(f.local.begin(), f.local.end(), [](const localRow& r) { return r.Playing; })) {
    tab = tabMy;
    mySeg = 3;
  }
  localN = count;

  // The My tab's segment.
  lan.offline = lan.on && Offline && Offline();
  f.myChips = f.podcasts || f.hasLocal || lan.on;
  if (f.myChips) {
    int seg = mySeg;
    if ((seg == 2 && !f.podcasts) || (seg == 3 && !f.hasLocal) || (seg == 4 && !lan.on) ||
        ((seg == 1 || seg == 2) && lan.offline)) {
      seg = 0;
    }
    f.seg = seg;
  } else {
    f.seg = 1;
  }
  if (sc == sceneMy) {
    f.podSeg = f.podcasts && f.seg == 2;
    if (f.seg == 3) sc = sceneLocal;
  }

  // The LAN library.
  if (lan.on && lan.offline && (tab == tabStart || (tab == tabNone && !lanTabDone_))) {
    lanTabDone_ = true;
    tab = tabLibrary;
    if (oneOf(sc, {sceneHome, sceneMy, sceneStart, sceneLocal})) sc = sceneHome;
  }
  if (tab == tabLibrary && sc == sceneHome) sc = sceneLibrary;
  if (!lan.on && tab == tabLibrary) {
    tab = tabNone;
    sc = rule(f.m.Favorites.size() + f.m.LocalFavorites.size() > 0);
  }

  if (!(n > 0 && sc == sceneMy && (f.seg == 0 || f.seg == 1))) edit = false;
  f.scene = sc;
}

// ---- the station index ----

stationIndex& Panel::frameIndex(const frame& f) {
  listKey key{f.m.Stations};
  if (!idx || !(idx->key == key)) idx = std::make_unique<stationIndex>(key);
  if (f.m.Catalog) idx->takeFacets(*f.m.Catalog);
  return *idx;
}

const catalog::Station* Panel::stationByID(const frame& f, const std::string& id) {
  // The App's own index of the model's list, when the model has it: no
  // second one over a long list.
  if (f.m.HasStationIndex()) return f.m.StationByID(id);
  stationIndex& ix = frameIndex(f);
  std::span<const catalog::Station> all = itemsOf(ix.key.list);
  // A station added to the list goes into its spare room: the same items,
  // one more of them; the map is made again then too, or the new station
  // (one just added by its address) would have no row.
  if (byIDOf_ != all.data() || byIDSize_ != all.size()) {
    byID_.clear();
    byID_.reserve(all.size());
    // The first station with an identifier wins, as the App's lookup.
    for (const catalog::Station& s : all) byID_.emplace(s.ID, &s);
    byIDOf_ = all.data();
    byIDSize_ = all.size();
  }
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

// ---- rows of the scene ----

Panel::favoriteRows& Panel::favoriteRowsOf(frame& f) {
  const std::string current = f.stationPlaying() ? f.m.Current->ID : std::string();
  if (favRows_) {
    const favoriteRows& k = *favRows_;
    bool same = k.favorites.SameAs(f.m.Favorites) && k.stations == listKey{f.m.Stations} &&
                k.seg == (f.seg != 1) && k.edit == edit && k.sort == favSort &&
                k.lang == f.s.lang && k.current == current && k.locals.SameAs(f.m.LocalFavorites) &&
                k.order.SameAs(f.m.FavoriteOrder) && k.recent == f.m.Recent &&
                k.names == f.m.FavoriteNames;
    if (same) return *favRows_;
  }

  // Walked once per change of what the rows are made of, not per frame.
  auto fresh = std::make_shared<favoriteRows>();
  favoriteRows& k = *fresh;
  k.favorites = f.m.Favorites;
  k.stations = listKey{f.m.Stations};
  k.locals = f.m.LocalFavorites;
  k.order = f.m.FavoriteOrder;
  k.recent = f.m.Recent;
  k.names = f.m.FavoriteNames;
  k.lang = f.s.lang;
  k.current = current;
  k.sort = favSort;
  k.seg = f.seg != 1;
  k.edit = edit;

  rowList favs;
  favs.reserve(f.m.Favorites.size());
  for (size_t i = 0; i < f.m.Favorites.size(); ++i) {
    const catalog::Station* s =
        f.m.HasStationIndex() ? f.m.FavoriteStation(i) : stationByID(f, f.m.Favorites[i]);
    if (s != nullptr) favs.push_back(s);
  }
  // Without local files and a common order the merge only drops repeated
  // stations, and the App's list repeats none.
  if (f.seg != 1 &&
      !(f.m.LocalFavorites.empty() && f.m.FavoriteOrder.empty() && f.m.FavoritesDistinct())) {
    favs = mergedFavorites(favs, f.m.LocalFavorites, f.m.FavoriteOrder, k.made);
  }
  if (!edit) {
    auto name = [&f](const catalog::Station& s) {
      if (f.localFavs.contains(s.ID)) return s.Name;
      return f.nameOf(s);
    };
    favs = sortFavorites(favs, favSort, f.m.Recent, name);
    if (favSort == sortGenre) {
      auto isLocal = [&f](const catalog::Station& s) { return f.localFavs.contains(s.ID); };
      favs = groupByGenre(favs, f.s.lang, f.s.t("genreOther"), isLocal, k.made);
    }
  }
  k.hasCurrent =
      !current.empty() && std::any_of(favs.begin(), favs.end(),
                                      [&](const catalog::Station* s) { return s->ID == current; });
  // Every row but a genre's heading is a favourite: a station of the
  // favourites list (found by its own identifier) or a local file of the
  // common order.
  k.favIDs.reserve(favs.size());
  for (const catalog::Station* r : favs) {
    if (r->ID.starts_with("genre:")) continue;
    ++k.count;
    k.favIDs.push_back(r->ID);
  }
  k.rows = std::move(favs);
  // The merge drops repeated identifiers; unmerged, the App's list has none
  // (a model made otherwise is looked through, once per change).
  k.distinct = f.seg != 1 || f.m.FavoritesDistinct() || [&k] {
    std::unordered_set<std::string_view> seen;
    seen.reserve(k.rows.size());
    for (const catalog::Station* r : k.rows) {
      if (!seen.insert(r->ID).second) return false;
    }
    return true;
  }();
  favRows_ = std::move(fresh);
  return k;
}

namespace {

int firstWith(const rowList& rows, std::string_view id) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]->ID == id) return int(i);
  }
  return -1;
}

}  // namespace

int Panel::rowIndex(const rowList& rows, std::string_view id) {
  favoriteRows* k = favShown_.get();
  if (k == nullptr || (&rows != &k->rows && &rows != &k->withCurrent)) {
    return firstWith(rows, id);
  }
  // Places in the kept rows; the slot in front holds the current station,
  // whose identifier is that of the rows' own current station.
  const int lead = &rows == &k->withCurrent ? 1 : 0;
  if (lead == 1 && rows[0]->ID == id) return 0;
  auto it = k->places.find(id);
  if (it == k->places.end()) {
    // A handful of identifiers are asked for; a long stretch of keyboard
    // steps starts over rather than growing without end.
    if (k->places.size() >= 64) k->places.clear();
    it = k->places.emplace(std::string(id), firstWith(k->rows, id)).first;
  }
  return it->second < 0 ? -1 : it->second + lead;
}

void Panel::rowPlace(const rowList& rows, int index) {
  favoriteRows* k = favShown_.get();
  if (k == nullptr || index < 0 || size_t(index) >= rows.size()) return;
  if (&rows != &k->rows && &rows != &k->withCurrent) return;
  const int lead = &rows == &k->withCurrent ? 1 : 0;
  if (index < lead) return;
  // Rows that bear each identifier once: the row is the first with its own.
  if (!k->distinct) return;
  const std::string& id = rows[size_t(index)]->ID;
  if (k->places.size() >= 64) k->places.clear();
  k->places.emplace(id, index - lead);
}

localFavIndex::localFavIndex(app::SharedList<app::LocalFavorite> list) {
  if (list.empty()) return;
  // Walked once per list, not per frame.
  auto d = std::make_shared<data>();
  d->list = std::move(list);
  d->byID.reserve(d->list.size());
  for (const app::LocalFavorite& l : d->list) {
    d->byID.emplace(l.ID, &l);  // the first with an identifier, as the merge
    if (l.Current) d->current.push_back(&l);
  }
  d_ = std::move(d);
}

const app::LocalFavorite* localFavIndex::find(std::string_view id) const {
  if (!d_) return nullptr;
  auto it = d_->byID.find(id);
  return it == d_->byID.end() ? nullptr : it->second;
}

std::span<const app::LocalFavorite* const> localFavIndex::current() const {
  if (!d_) return {};
  return d_->current;
}

bool localFavIndex::of(const app::SharedList<app::LocalFavorite>& list) const {
  return d_ ? d_->list.SameAs(list) : list.empty();
}

const rowList* Panel::frameRows(frame& f, rowList& rows, rowList& hits) {
  rows.clear();
  hits.clear();
  favShown_.reset();
  if (f.scene == sceneMy) {
    if (f.seg != 1) {
      if (!localFavs_.of(f.m.LocalFavorites)) localFavs_ = localFavIndex(f.m.LocalFavorites);
      f.localFavs = localFavs_;
    }
    // The favourites' lookup keeps the frame's index current (its facets
    // included) also on frames that reuse the kept rows.
    if (!f.m.Favorites.empty()) frameIndex(f);
    favoriteRows& k = favoriteRowsOf(f);
    favShown_ = favRows_;
    f.favKept = true;
    f.favCurrent = !edit && f.stationPlaying() && !k.hasCurrent;
    // The kept rows themselves, not a copy: a frame's work stays with the
    // rows it shows however many favourites there are.
    if (!f.favCurrent) return &k.rows;
    if (k.withCurrent.size() != k.rows.size() + 1) {
      k.withCurrent.reserve(k.rows.size() + 1);
      k.withCurrent.push_back(nullptr);
      k.withCurrent.insert(k.withCurrent.end(), k.rows.begin(), k.rows.end());
    }
    k.withCurrent[0] = &*f.m.Current;  // this frame's own station record
    return &k.withCurrent;
  } else if (f.scene == sceneResults && !(scope == scopeLibrary && lan.on)) {
    screens::pluginAnswer a =
        PluginSearch ? screens->pluginHits(*this, f) : screens::pluginAnswer{};
    if (a.answered) {
      rows = a.rows;
      hits = a.rows;
    } else {
      frameIndex(f);
      screens->rankFiltered(*this, f, rows, hits);
    }
  }
  return &rows;
}

bool Panel::sheetShowing(const frame& f) const {
  return f.m.Playback.State == playback::State::kFailed && f.m.Current &&
         !(sheetClosed == failureKey{f.m.Playback.Gen, f.m.Playback.StationID});
}

void Panel::spaceKey(frame& f) {
  // Taken whenever it reaches the window, so that it never also scrolls.
  if (!f.c.KeyPressed(tk::key::Space)) return;
  if (!query.empty() || searchFocused || f.c.FocusedKey() == "q") return;
  if (sheetShowing(f)) return;
  toggle(f.m.Playback.Gen);
}

void Panel::announce(frame& f) {
  if (volSay) {
    const double shown = f.m.Muted ? 0 : f.m.Volume;
    if (std::abs(shown - volSaid) > 1e-9) {
      f.c.Announce(fmt::format("{} {}%", f.s.volume, std::lround(shown * 100)));
      volSay = false;
    }
  }
  // An episode that starts is said by its title, once: its badge alone
  // ("Podcast") would not tell which one plays.
  const std::optional<FileNow> file = fileNow(f);
  const bool episode = file && file->Kind == fileEpisode;
  if (episode && !file->Title.empty()) {
    if (std::string track = "episode\n" + file->ID; track != lastTrack) {
      f.c.Announce(file->Title);
      lastTrack = std::move(track);
    }
  }
  if (!f.m.Current) {
    lastBadge.clear();
    if (!episode) lastTrack.clear();
    return;
  }
  // A new title of the stream is said once, politely; a title that only
  // went away for a moment (a reconnect) is not said again.
  if (const std::string& title = f.m.Playback.Title; !episode && !title.empty()) {
    std::string track = f.m.Current->ID + '\n' + title;
    if (track != lastTrack) {
      f.c.Announce(title);
      lastTrack = std::move(track);
    }
  }
  const std::string& badge = f.st.Badge;
  if (badge == lastBadge) return;
  if (!lastBadge.empty() && !badge.empty()) f.c.Announce(badge);
  lastBadge = badge;
}

// The search results, said as they change: typing narrows them while the
// keyboard stays in the field, where nothing else tells of it. They are
// told as the list shows them: the station count (or the
// empty card, or the failure) and the podcasts found below them, each part
// when it changes. Nothing is said while the stations are still searched,
// nor, with no station to tell of, while the directory has not answered
// the text: what shows meanwhile (an older answer, the empty card before
// the search went out) is not the result. While the text is being typed
// nothing is said: each key would tell a result the next key replaces, so
// the results are told once the text has rested as long as the podcast
// directory's request waits. An empty text has no results to tell.
void Panel::announceResults(frame& f) {
  std::string q(base::unicode::TrimWhiteSpace(query));
  if (q != resultsQ) {
    resultsQ = q;
    resultsQAt = f.now;
  }
  if (f.scene != sceneResults || q.empty()) {
    resultsSaid.clear();
    podcastsSaid.clear();
    return;
  }
  if (const tk::Time due = resultsQAt + kSearchSettle; f.now < due) {
    f.c.RequestFrameAt(due);
    return;
  }
  const frame::resultsShown& r = f.shown;
  if (!r.on || form != 0 || r.waiting) return;
  if (r.podWaiting && (r.stations.empty() || r.emptyCard)) return;
  std::string say;
  auto add = [&say](const std::string& part) { say += (say.empty() ? "" : ", ") + part; };
  if (!r.stations.empty() && r.stations != resultsSaid) add(r.stations);
  // The podcasts again when the stations went and they are all that shows.
  if (!r.podWaiting && !r.podcasts.empty() &&
      (r.podcasts != podcastsSaid || (r.stations.empty() && !resultsSaid.empty()))) {
    add(r.podcasts);
  }
  resultsSaid = r.stations;
  if (!r.podWaiting) podcastsSaid = r.podcasts;
  if (!say.empty()) f.c.Announce(say);
}

// ---- the frame ----

void Panel::frameStatus(frame& f) {
  f.info = Info ? Info() : ui::Info{};
  f.st = screens->statusOf(*this, f);
  f.st.Sleep.clear();
  // Nothing else may repaint the panel while the timer runs (a paused
  // station changes nothing): the countdown asks for the frame that shows
  // its next second.
  if (base::Duration left = f.m.Playback.SleepIn; left > base::Duration::zero()) {
    f.c.RequestFrameAfter(untilCountdownChanges(left));
  }
  if (!PluginSnapshot) return;
  std::optional<pluginhost::Value> v = PluginSnapshot().Value("playback.sleepCountdown");
  if (v && v->Type == pluginhost::ValueString && !v->String.empty()) {
    f.st.Sleep = fill(f.s.x().sleepIn, {"t", v->String});
  }
}

void Panel::heroCoverStep(frame& f) {
  f.img = Cover ? Cover() : artwork::Image{};
  f.heroSkip = f.scene == sceneSearch || f.scene == sceneResults || (!f.m.Current && f.ws.Seen);
  // A cover the store's badge belongs to stays away while the hero is
  // skipped (the skip flag is heroCover's hide flag).
  f.cover = heroCover(f.heroSkip, f.img);
  if (!f.heroSkip) {
    if (!f.cover) f.cover = screens->episodeCover(*this, f);
    if (!f.cover) f.cover = screens->lanTrackCover(*this, f);
  }
}

void Panel::heroArtStep(frame& f) {
  f.art = genreOf("custom");
  f.art.glyph = "radio";
  if (!f.m.Current) return;
  const catalog::Station& st = *f.m.Current;
  f.art = artOf(st);
  f.logo = logoBitmap(st);
  int kind = heroKindOf(f.logo.has_value(), st);
  if (kind == 1) f.sceneBM = sceneFull(sceneOf(st));
  if (kind == 3) f.appArt = true;
}

void Panel::countFavoriteRows(frame& f, const rowList& rows) {
  if (rows.empty()) return;
  if (f.favKept) {
    // The kept rows were counted when they were made; only the current
    // station put in front of them is this frame's own.
    favoriteRows& k = *favShown_;
    f.favCount = k.count;
    f.favRows = k.favIDs;
    if (f.favCurrent) {
      const std::string& id = f.m.Current->ID;
      if (!id.starts_with("genre:")) ++f.favCount;
      if (f.localFavs.contains(id) || f.m.IsFavorite(id)) {
        // Made once per change: the kept rows are made for this very
        // current station, whose identifier they hold.
        if (k.favIDsWithCurrent.size() != k.favIDs.size() + 1) {
          k.favIDsWithCurrent.reserve(k.favIDs.size() + 1);
          k.favIDsWithCurrent.push_back(k.current);
          k.favIDsWithCurrent.insert(k.favIDsWithCurrent.end(), k.favIDs.begin(), k.favIDs.end());
        }
        f.favRows = k.favIDsWithCurrent;
      }
    }
    f.favLead = f.favCount - int(f.favRows.size());
    return;
  }
  std::unordered_set<std::string_view> favorite(f.m.Favorites.begin(), f.m.Favorites.end());
  for (const catalog::Station* r : rows) {
    if (r->ID.starts_with("genre:")) continue;
    ++f.favCount;
    if (f.localFavs.contains(r->ID) || favorite.contains(r->ID)) f.favRowsOwn.push_back(r->ID);
  }
  f.favRows = f.favRowsOwn;
  f.favLead = f.favCount - int(f.favRows.size());
}

void Panel::viewMain(tk::Ctx& c) {
  enterTaken_ = false;
  app::Model m = model ? model() : app::Model{};
  lanStandIn(m);
  bool list = PanelView && PanelView() == "list";
  inList = list;
  wantH = 0;
  frame f{.c = c,
          .w = c.Width() > 0 ? c.Width() : 360,
          .m = std::move(m),
          .s = stringsFor(c.Language()),
          .pal = {},
          .now = c.Now(),
          .k = textScale(c),
          .list = list,
          .compact = CompactList && CompactList()};
  frameStatus(f);
  f.ws = Welcome ? Welcome() : WelcomeState{};
  chooseScene(f);
  announce(f);
  heroCoverStep(f);
  screens->heroSteps(*this, f);
  f.pal = framePalette(c, f.m, list);
  cur = &f;
  heroArtStep(f);
  screens->coverFade(*this, f);

  rowList own, hits;
  const rowList* rows = frameRows(f, own, hits);
  formFocusReturn(f);
  spaceKey(f);
  if (form != 0) {
    searchFocused = false;
    own.clear();
    rows = &own;
    hits.clear();
  }
  if (f.scene == sceneLocal) screens->localKeys(*this, f);
  if (f.scene == sceneMy && (f.podSeg || f.seg == 4)) {
    own.clear();
    rows = &own;
  }
  if (f.scene == sceneMy) countFavoriteRows(f, *rows);
  keyboard(f, *rows);
  compose(f, *rows, hits);
  announceResults(f);
  endFrameHover();
  wantPrev_ = wantH;
}

// A form covers the whole panel, so closing it (Escape, Cancel, a save)
// takes away the element that had the focus: without a new one the next
// Tab would start over at the top and a screen reader would hear nothing.
// The element the form was opened from (a button, a row; the options
// button for its menu's entry, whose item is gone with the menu) takes it
// back; a form opened by a shortcut with nothing focused leaves nothing to
// return to. After a save whose opener is gone with it (the empty list's
// "Add by URL", which the new favourite replaces) or that had none, the
// new station's row takes the focus as soon as it is in the list.
void Panel::formFocusReturn(frame& f) {
  tk::Ctx& c = f.c;
  if (form != 0) {
    focusAdded_ = false;
  } else if (focusAdded_ && formWas_ == 0) {
    const std::string& now = c.FocusedKey();
    if (!addedID_.empty()) {
      // The frame after the new favourite came: its opener stayed (it
      // keeps the focus) or went with the empty list it was on.
      if (now.empty()) focusRowID = addedID_;
      focusAdded_ = false;
    } else if (!now.empty() && now != addedFrom_) {
      focusAdded_ = false;  // the user moved on
    } else {
      for (const std::string& id : f.m.Favorites) {
        if (favoritesAtSave_.contains(id)) continue;
        addedID_ = id;
        break;
      }
      if (!addedID_.empty() && now.empty()) {
        // The row focuses itself when it is drawn (an edit-mode row keeps
        // the request for later).
        focusRowID = addedID_;
        focusAdded_ = false;
      } else if (!addedID_.empty()) {
        c.RequestFrame();
      }
    }
    if (!focusAdded_) {
      favoritesAtSave_.clear();
      addedID_.clear();
      addedFrom_.clear();
    }
  }
  if (form == 0 && formWas_ != 0) {
    // The focus is still in the form when a press closed it (the form's
    // elements go at the end of this frame), or already gone with it.
    const bool lost = c.FocusedKey().empty() || c.Input().FocusWithin("form");
    if (lost && !formFrom_.empty()) c.Input().Focus(formFrom_);
    addedFrom_ = focusAdded_ ? formFrom_ : std::string();
    formFrom_.clear();
  } else if (form != 0 && formWas_ == 0 && formFrom_.empty()) {
    // A form opened by a key in the last frame already holds the focus.
    formFrom_ = c.Input().FocusWithin("form") ? focusOutside_ : c.FocusedKey();
  }
  if (form == 0) focusOutside_ = c.FocusedKey();
  formWas_ = form;
}

void Panel::compose(frame& f, const rowList& rows, const rowList& hits) {
  tk::Ctx& c = f.c;
  // The panel's scroll views show no bars (they are also built without).
  tk::Theme theme = c.Theme();
  theme.scrollbar.width = 0;
  theme.scrollbar.thumbWidth = 0;
  c.WithTheme(theme, [&] {
    // The element the panel is drawn into: the window's root on its own,
    // the widget's place when a skin hosts it. Built into the window's root
    // from inside a skin, the panel would sit below the skin's page box,
    // which keeps its share of the height and squeezes the list.
    tk::El root = c.Current();
    root.Background(f.pal.PanelSolid).TextColor(f.pal.Text).FontSize(13 * f.k);
    if (Rounded) root.Radius(12).Clip();
    root.Children([&] {
      if (form != 0) {
        formScene(f);
        screens->renameDialog(*this, f);
        hoverSeen = false;
        hoverID.clear();
      } else if (f.list) {
        listLayout(f, rows, hits);
        overlays(f);
      } else {
        coverView(f, rows, hits);
        overlays(f);
      }
      closeButton(f);
      screens->pagesOverlay(*this, f);
    });
  });
}

// ---- the cover view ----

void Panel::coverView(frame& f, const rowList& rows, const rowList& hits) {
  tk::Ctx& c = f.c;
  float k = f.k;
  float H = fullHero(k);
  float x = screens->pagerOffset(*this, f);
  for (tk::Wheel& w : c.Wheels()) {
    if (w.consumed) continue;
    if (screens->pagerWheel(*this, f, w)) {
      w.consumed = true;
    } else if (!edit && screens->heroWheel(*this, f, w)) {
      w.consumed = true;
    }
  }
  float viewH = c.Height() > 0 ? c.Height() : 620 + pullH;

  // The list top before the scene's own rows (the list body adds those).
  float heroTarget =
      f.heroCollapsed()
          ? ((f.scene == sceneSearch || f.scene == sceneResults) && !f.m.Current ? 0.0f : 72.0f)
          : f.heroX + H + f.heroBand;
  f.listTop = heroTarget + 52 * k + 28 * k;

  tk::El view = c.Scroll("list", scroll, tk::Axis::Y, {.bars = false}).Grow(1).MinHeight(0);
  // The offset as the view applies it in this frame (wheel input included).
  float scrolled = std::clamp(scroll.offset.y, 0.0f, std::max(0.0f, scroll.max.y));
  float E = 0, D = 0;
  if (!f.heroSkip && !f.welcomePhase() &&
      oneOf(f.scene, {sceneHome, sceneMy, sceneStart, sceneLocal, sceneLibrary})) {
    E = H - 72;
    D = std::min(scrolled, E);
    f.shrink = D / E;
  }
  if (x > 0) view.Translate(-x, 0);
  if (x >= f.w - 0.5f || screens->pageCovers(*this, f)) view.Hidden();
  view.Children([&] {
    c.Column().Padding(framework::Insets{0, 0, 6, 0}).Shrink(0).Children([&] {
      float heroH = 0;
      // The slot itself moves with the offset and stays at the view's top
      // edge: a slot left at the content's top, or pushed up with the
      // collapsing hero, would lie outside the view, and the toolkit skips
      // what lies outside a clip, with its children.
      c.Box("stickslot").Absolute().Left(0).Top(scrolled).Width(f.w).Height(0).Z(1).Children([&] {
        c.Column("stick").Absolute().Left(0).Top(-D).Width(f.w).Children([&] {
          heroH = hero(f);
          header(f);
          tabsAndChips(f);
          stickMark(c);
        });
      });
      float spacer = 52 * k + heroH + f.pinnedTabsH();
      c.Box().Height(spacer).Shrink(0);
      if (E > 0) {
        c.Column("listbody").Shrink(0).MinHeight(viewH - spacer - 6 + E).Children([&] {
          list(f, rows, hits);
        });
      } else {
        list(f, rows, hits);
      }
      screens->libIndex(*this, f);
    });
  });

  if (x > 0) {
    c.Box("sideslot")
        .Absolute()
        .Left(0)
        .Top(0)
        .Size(f.w, viewH)
        .Translate(f.w - x, 0)
        .Children([&] { screens->sidePanel(*this, f); });
  } else {
    bottomFade(f, viewH);
  }
}

void Panel::tabsAndChips(frame& f) {
  tk::Ctx& c = f.c;
  if (!f.welcomePhase() &&
      oneOf(f.scene, {sceneHome, sceneMy, sceneStart, sceneLocal, sceneLibrary})) {
    c.Column("tabchips").Reversed().Shrink(0).Children([&] {
      c.Column("chipblock").Shrink(0).Children([&] { favHeadSticky(f); });
      tabs(f);
    });
    return;
  }
  favHeadSticky(f);
}

void Panel::bottomFade(frame& f, float /*height*/) {
  Color solid = f.pal.PanelSolid;
  f.c.Box("bfade").Absolute().Left(0).Bottom(0).Size(f.w, 14).PassThrough().Background(
      paint::Fill::Linear(180, {{0, withAlpha(solid, 0)}, {0.8f, solid}}));
}

void Panel::overlays(frame& f) {
  pullGrip(f);
  screens->errorSheet(*this, f);
  screens->lanSysSheet(*this, f);
  screens->renameDialog(*this, f);
  screens->infoSheet(*this, f);
}

void Panel::closeButton(frame& f) {
  if (!OnClose) return;
  tk::El b = iconButton(f.c, "x", f.s.x().close, f.pal.Muted, f.pal, "close-panel");
  b.Absolute().Top(6).Right(6).Z(2);
  if (!b.Hovered()) b.Background(f.pal.PanelSolid);
  if (b.Clicked()) OnClose();
}

}  // namespace sonavel::ui
