// The App: the one object the shell, the UI, the control socket and the
// built-in plugins drive when they act on stations and playback. It holds
// the station list (custom stations and the catalog rows in use), the
// catalog's alias and taken-down sets, volume and mute, the system-check
// findings, the popular-stations block, the import state and the LAN play
// queue, and answers with one `Model` per frame. Everything else it reaches
// through ports (app/ports.h).
//
//   auto app = app::App::New(seedStations, player);     // an in-memory library until:
//   app->SetLibrary(library);
//   app->SetRepository(reader, aliases, takedown);       // a catalog database
//   app->Select("st_1a2b3c");                            // play, or toggle the current one
//   app::Model m = app->Model();                         // every frame
//   if (auto err = app->ToggleAt(m.Playback.Gen)) ...    // playback::ErrStaleGeneration
//   app->Quit();
//
// Station origin: an identifier beginning "cs_" is a custom station, every
// other one a catalog station (IsCustomID); only catalog stations can be
// taken down.
//
// Threads: every operation may be called from any thread at once (the UI
// thread, control-socket tasks, plugin tasks, playback tasks through the
// admission test). One mutex guards the App's state; the LAN state has its
// own mutex, and the popular lookup and the LAN context load run on newest-
// job runners (app/latest.h) with their own locks.
//
// Lock rules: the App never holds its mutex while it calls the player, a
// slow port or a callback, with these exceptions, which therefore must never
// call back into the App: Model calls Facets of the catalog reader, History
// and Favorites of the Library, List of the Favorites port and Lookup of the
// detail source; SetVolume calls SetSetting of the Library; the catalog row
// keeper calls Favorites of the Library. Lock order: a runner's lock, then
// the App's mutex or the LAN mutex; the LAN mutex before the player's lock
// (PlayLANChannel takes a Snapshot under it). Callbacks given to the App
// (change notices) are called with no App lock held, except that the
// popular change callback runs while the popular runner's lock is held: it
// must not start a popular lookup itself; and the LAN change callback runs
// while the LAN load runner's lock is held when a context load is applied:
// it must not call Stop, Quit, StopInternetPlayback or a LAN play command
// itself (each would wait for that lock); a shell posts such work elsewhere. The library export
// calls the App's station lookup with the store's lock held; that lookup takes no App lock (the
// Model holds the App's mutex while it reads the store).
//
// Commands that report nothing fail silently: an unknown or taken-down
// station, a missing player capability or an offline refusal leave playback
// as it was. Generation-taking commands return playback::ErrStaleGeneration
// instead of acting on playback newer than the generation they were given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/errors.h"
#include "app/lan.h"
#include "app/latest.h"
#include "app/list.h"
#include "app/model.h"
#include "app/ports.h"
#include "app/setting_writer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/repository.h"
#include "catalog/station.h"
#include "geo/geo.h"
#include "library/transfer.h"
#include "playback/lan_queue.h"
#include "playback/types.h"

namespace sonavel::app {

class App;

// The three catalog values read together.
struct CatalogState {
  SharedList<catalog::Station> Stations;
  std::shared_ptr<const AliasMap> Aliases;        // never null
  std::shared_ptr<const TakenDownMap> TakenDown;  // never null; values as given
};

// What the control socket reports.
struct ControlStatus {
  std::string State;  // "idle", "connecting", "playing", "paused", "reconnecting",
                      // "failed" or "buffering"
  std::string StationID;
  std::string StationName;  // empty when the station is unknown
  std::string TrackTitle;
  double Volume = 0;  // before mute while muted
  uint64_t Generation = 0;
};
struct ControlStation {
  std::string ID;
  std::string Name;
  bool operator==(const ControlStation&) const = default;
};

// What StartPopular needs.
struct PopularConfig {
  geo::Facts* Facts = nullptr;           // must outlive the App
  geo::CountryClient* Client = nullptr;  // must outlive the App
  std::function<bool()> Online;          // whether the network may be used
  std::shared_ptr<PopularQuery> Query;
  std::function<void()> Changed;  // after a new result; must not start a lookup
  base::Clock* Clock = nullptr;   // null: the App's clock
};

struct PopularLocaleInfo {
  std::string Country, CountrySource, Language, LanguageSource;
};

// The settings store handed to the discover plugin; valid while the App
// lives (the plugin is unwired before the App ends). Any thread.
class PopularSettingsView {
 public:
  std::optional<std::string> Setting(std::string_view key) const;
  // Errors: the library's, reported as a library fault too.
  base::Result<void> SetSetting(std::string_view key, std::string_view value) const;
  base::Result<void> DeleteSetting(std::string_view key) const;

 private:
  friend class App;
  explicit PopularSettingsView(App& app) : app_(&app) {}
  App* app_;
};

// The station view handed to the discover plugin; valid while the App
// lives. Any thread.
class PopularStationsView {
 public:
  // Looks the station up; a found one is pinned in the station list.
  bool Has(const std::string& id) const;
  std::shared_ptr<const AliasMap> Aliases() const;
  std::shared_ptr<const TakenDownMap> TakenDown() const;

 private:
  friend class App;
  explicit PopularStationsView(App& app) : app_(&app) {}
  App* app_;
};

// Whether offline mode forbids playing a stream address.
using OfflineCheck = std::function<bool(const std::string& url)>;

class App : public SearchIndex {
 public:
  // An App with this station list and player; its Library is a fresh
  // in-memory store, its volume the player's. The clock (SystemClock when
  // null) must outlive the App.
  static std::unique_ptr<App> New(std::vector<catalog::Station> stations,
                                  std::shared_ptr<app::Player> player,
                                  base::Clock* clock = nullptr);
  // Cancels the background jobs and waits for them; does not close the
  // player (call Quit first). End reports of LAN tracks that the player
  // delivers afterwards do nothing.
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Attaching ports ----

  // Sets the library, then applies its stored "playbackVolume" (a number in
  // 0 to 1) and loads the favorites' catalog rows.
  void SetLibrary(std::shared_ptr<Library> lib);
  // The catalog as a plain list; detaches any catalog reader.
  void SetStations(std::vector<catalog::Station> stations, AliasMap aliases);
  void SetCatalog(std::vector<catalog::Station> stations, AliasMap aliases,
                  std::shared_ptr<DetailSource> details, TakenDownMap takedown);
  void SetDetails(std::shared_ptr<DetailSource> details);
  void SetTakedown(TakenDownMap takedown);
  // The library plugin's favorites (null: the Library directly).
  void SetFavorites(std::shared_ptr<app::Favorites> fav);
  // The search plugin's recorder (empty: the Library directly).
  void SetHistoryRecorder(HistoryRecorder rec);
  // The transfer plugin (null: the built-in import and export). Its change
  // notices reach the import callback while the App lives.
  void SetTransfer(std::shared_ptr<app::Transfer> transfer);

  // ---- Station list ----

  // The first station of the list with exactly this identifier, else the
  // catalog reader's (remembered in the list), completed with its details.
  // A lookup that overlaps a catalog replacement answers nothing.
  std::optional<catalog::Station> FullStation(const std::string& id);
  std::optional<catalog::Detail> StationDetail(const std::string& id);
  // True only for a catalog identifier the taken-down map holds with true.
  bool IsTakenDown(const std::string& id) const;
  app::CatalogState CatalogState() const;
  // Adds a station, or replaces the last one with its identifier.
  void AddStation(catalog::Station st);
  // AddStation for each of the `n` stations that `make(i)` gives in turn,
  // with one copy of the list for all and each made where it goes, so a
  // long list is never held twice. `make` runs under the App's mutex and
  // must not call the App.
  void AddStations(size_t n, const std::function<catalog::Station(size_t)>& make);
  // Removes the last station with this identifier.
  void RemoveStation(const std::string& id);

  // A long library at start: the custom stations of the favourites' first
  // page are in the list, the rest are still being read. Until
  // EndStationLoad, the favourites are made of `head` alone (the first
  // stored favourites, read again at each rebuild, so a change meanwhile
  // shows): the first part of the list they will be, its order kept. A
  // lookup of a custom station the list lacks reads that one with `one`
  // (when given) and puts it in, so it never waits for the rest (the last
  // station of a long library is restored before the first frame); without
  // `one` it waits for the end, as a move of a favourite does, so no
  // command meets a station not read yet; such a command calls `hurry`
  // first (the load may be waiting for the first frame). `head` and `hurry`
  // are called under the App's mutex and must not call the App; `one` is
  // called without it, on the looking thread, and must not call the App.
  void BeginStationLoad(
      std::function<std::vector<std::string>()> head, std::function<void()> hurry = nullptr,
      std::function<std::optional<catalog::Station>(const std::string& id)> one = nullptr);
  // Ends the load: of the `n` stations `make(i)` gives, those the list
  // lacks join it at its end (one put in meanwhile, edited perhaps, stays
  // as it is); the favourites are made of the whole library again. The new
  // list and the favourites over it are made without the App's mutex
  // (frames meanwhile draw the first page) and join in one swap, so the
  // first Model after it rebuilds nothing; `make` runs on the caller's
  // thread, perhaps more than once for an index, and must not call the
  // App. `ready`, when given, is called on the caller's thread, without
  // the mutex and before each swap is tried, with the Model's list,
  // favourites and history as they will be after it (the rest left empty),
  // so what the caller derives from them is made before they show; it must
  // not call the App. Without a load under way, it only adds the missing
  // stations.
  void EndStationLoad(size_t n, const std::function<catalog::Station(size_t)>& make,
                      const std::function<void(const app::Model&)>& ready = nullptr);
  std::shared_ptr<app::Player> Player() const { return player_; }
  // A count that moves whenever the station list, the catalog's alias and
  // taken-down sets or the favourites may have changed: what a caller made
  // of them is made again only when it moved. Any thread, no lock.
  uint64_t ListsGeneration() const { return listsGen_.load(std::memory_order_acquire); }

  // ---- Favorites and search history (failures become diagnostic events) ----

  void ToggleFavorite(const std::string& id);
  // `index` is a position of the favorites the user sees (Model().Favorites).
  void MoveFavorite(const std::string& id, int index);
  void RecordSearch(const std::string& query);
  // The shell changed favorites, names or history in the library itself.
  void LibraryChanged();

  // ---- The per-frame model ----

  app::Model Model();
  // What plays, for a sampler that reads nothing else: the playback
  // snapshot and the current station of Model, every other field empty. It
  // never builds the favourites, so a sample costs the same with any
  // library and never holds the mutex while they are built.
  app::Model PlaybackModel();

  // ---- Player commands ----

  // Plays the station, or toggles it when it is current and neither idle nor
  // failed. Nothing for an unknown or taken-down station or an offline refusal.
  void Select(const std::string& id);
  void Toggle();
  // Cancels a pending LAN context load, then stops.
  void Stop();
  // Clamped to 0 to 1, unmutes, stored as "playbackVolume" by the setting
  // writer (never waiting on the library; FlushSettings waits).
  void SetVolume(double v);
  void ToggleMute();
  // Ends the background jobs and closes the player.
  void Quit();
  // Writes the settings still pending (the volume) to the library and
  // returns once they were tried; for the program's close, before the
  // store closes. Waits on the disk: never from the UI thread.
  void FlushSettings();
  void SkipToLive();
  void SetSleepTimer(base::Duration d);
  void Retry();
  // Pauses only while playing.
  void PauseIfPlaying();
  void SetSystemFindings(std::vector<SystemFinding> findings);
  // Errors: playback::ErrNotSeekable without the capability, the player's.
  base::Error SeekAt(uint64_t gen, base::Duration pos);
  // Errors: playback::ErrStaleGeneration, ErrOfflineRefused, the player's.
  base::Error RetryAt(uint64_t gen);
  base::Error ToggleAt(uint64_t gen);
  base::Error SkipToLiveAt(uint64_t gen);
  void PlayEpisode(const playback::Episode& ep, base::Duration start);
  // Whether the player could show the failure.
  bool FailEpisode(const playback::Episode& ep, const std::string& code);
  std::pair<uint64_t, bool> RestoreEpisode(const playback::Episode& ep, base::Duration pos);
  // Errors: playback::ErrNotSeekable, playback::ErrStaleGeneration.
  base::Error SkipBackAt(uint64_t gen);
  base::Error SkipForwardAt(uint64_t gen);
  void SetPlaybackRate(double rate);
  void SetSleepAtEndOfEpisode(bool on);
  // Shows the last station paused without connecting; whether it is prepared.
  bool RestoreLastStation(const std::string& id);
  // Whether `s` is still the station RestoreLastStation prepared: the same
  // player generation, so nothing played, paused or stopped it since.
  bool IsRestored(const playback::Snapshot& s) const;
  // Plays the next of the station's stream addresses.
  void OtherStream(const std::string& id);

  // ---- Control-socket commands ----

  app::ControlStatus ControlStatus();
  // Errors: ErrControlTargetNotFound, ErrOfflineRefused.
  base::Error ControlPlay(const std::string& id);
  // Errors: playback::ErrStaleGeneration, the player's.
  base::Error ControlPause();
  base::Error ControlResume();
  base::Error ControlToggle();
  void ControlVolume(double v) { SetVolume(v); }
  // Errors: ErrControlTargetNotFound, playback::ErrStaleGeneration,
  // ErrOfflineRefused, the catalog's.
  base::Error ControlNext();
  base::Error ControlPrev();
  std::vector<ControlStation> ControlFavorites(int limit);
  // Errors: ErrControlTargetNotFound without a search index; the index's.
  base::Result<std::vector<ControlStation>> ControlSearch(const base::Context& ctx,
                                                          const std::string& text, int limit);

  // ---- Catalog rows and browsing ----

  // Attaches a catalog database: the station list keeps only custom stations,
  // the previous reader is closed (when it differs and can close).
  void SetRepository(std::shared_ptr<CatalogReader> reader, AliasMap aliases,
                     TakenDownMap takedown);
  std::shared_ptr<const catalog::Facets> CatalogFacets() const;
  bool DatabaseCatalog() const;
  // Pins the first 5 identifiers (recent stations) and loads their rows.
  void KeepCatalogRows(const std::vector<std::string>& ids);
  // Loads and remembers the rows. Errors: the reader's, the context's.
  base::Result<void> PrepareCatalogRows(const base::Context& ctx,
                                        const std::vector<std::string>& ids);
  // Errors: ErrNoSearchIndex without a reader; the reader's.
  base::Result<std::vector<catalog::Station>> BrowseCatalog(const base::Context& ctx,
                                                            const catalog::StationQuery& q);
  // The next (delta > 0) or previous station in the circular browse order:
  // catalog stations by identifier, then the custom stations. Empty when
  // there is none. Errors: as BrowseCatalog.
  base::Result<std::string> NeighborStation(const base::Context& ctx, const std::string& current,
                                            int delta);
  // Loads the tray menu's rows.
  void PrimeCatalogMenu(const base::Context& ctx, int limit);

  // ---- Station search ----

  void SetSearchIndex(std::shared_ptr<SearchIndex> index);
  // Ready rows: custom stations offered, taken-down hits dropped, at most
  // the limit (outside 1 to 50: 50). Errors: ErrNoSearchIndex, the
  // context's, the index's, the catalog's.
  base::Result<std::vector<SearchRow>> SearchStations(const base::Context& ctx, SearchQuery q);
  // The attached index's answer, untouched. Errors: ErrNoSearchIndex.
  base::Result<std::vector<SearchHit>> Search(const base::Context& ctx,
                                              const SearchQuery& q) override;

  // ---- Popular-stations block ----

  void StartPopular(PopularConfig cfg);
  void RefreshPopular();
  // "auto" or a manual choice. Errors: ErrInvalidPopularLocale,
  // "app: store <key>: <cause>".
  base::Result<void> SetPopularLocale(const std::string& country, const std::string& language);
  app::PopularLocaleInfo PopularLocaleInfo();
  PopularSettingsView PopularSettings() { return PopularSettingsView(*this); }
  PopularStationsView PopularStations() { return PopularStationsView(*this); }

  // ---- Library import and export ----

  void SetFileDialogs(std::shared_ptr<FileDialogs> dialogs);
  void SetFetcher(std::shared_ptr<app::Fetcher> fetcher);
  void SetAppInfo(std::string version, std::string platform);
  void SetCatalogRevision(std::string revision);
  void SetImportChanged(std::function<void()> fn);
  void SetPopularSettingsChanged(std::function<void()> fn);
  app::ImportState ImportState();
  // Slow (a dialog, a file): run on a background task.
  ExportResult ExportToFile();
  app::ImportState BeginImportFile();
  app::ImportState BeginImportURL(const std::string& address);
  app::ImportState ConfirmImport();
  void CancelImport();
  void DismissImport();

  // ---- LAN playback ----

  void SetLANLibrary(std::shared_ptr<LANLibrary> lib);
  void SetLANServerState(const LANServerState& state);
  // Called after every change of the LAN model or settings, with no App lock
  // held but possibly the LAN load runner's (see the lock rules above).
  void SetLANChanged(std::function<void()> fn);
  void PlayLANContext(const LANContextKind& kind, const std::string& id,
                      const std::string& startTrack, bool shuffle);
  void PlayLANTrack(const playback::TrackInfo& track);
  void LANNext();
  void LANPrevious();
  void LANPlayNext(const playback::TrackInfo& track);
  void LANAddToQueue(const playback::TrackInfo& track);
  void LANRemoveUpNext(int index);
  void LANClearUpNext();
  void PlayLANChannel(const LANChannel& channel);
  void StopLANChannel();
  void ResumeLANQueue();
  void SetOfflineCheck(OfflineCheck check);
  void SetLANSettings(const app::LANSettings& settings);
  // Stops a station or an episode when offline mode takes effect; true when
  // it stopped something.
  bool StopInternetPlayback();

 private:
  friend class PopularSettingsView;
  friend class PopularStationsView;
  class libSettings;
  using idPlace = StationPlace;
  using IDIndex = StationIndex;
  // The station list with its index, as taken under mu_: read without it.
  struct stationsView {
    SharedList<catalog::Station> list;
    std::shared_ptr<const IDIndex> ids;
    const catalog::Station* find(const std::string& id) const;
  };

  struct restoreState {
    std::string id;
    uint64_t gen = 0;
  };
  struct modelCache {
    bool valid = false;
    SharedList<std::string> favorites;
    std::shared_ptr<const std::unordered_set<std::string>> favoriteSet;
    // The place of each favourite's station in placesOf, the list they were
    // found in (a list changed since gives them to no model).
    std::shared_ptr<const std::vector<size_t>> favoritePlaces;
    SharedList<catalog::Station> placesOf;
    SharedList<std::string> history;
    SharedList<catalog::Station> popular;
    int popTier = 0;
    bool popValid = false;
  };
  struct popularResult {
    std::vector<catalog::PopularStation> rows;
    std::string country, language;
    PopularSource source;
    std::string manualC, manualL;
  };
  struct popularState {
    bool started = false;
    std::shared_ptr<geo::Settings> settings;  // the resolver's store (libSettings)
    std::shared_ptr<geo::Resolver> resolver;
    std::shared_ptr<PopularQuery> query;
    std::function<void()> changed;
    bool pending = false;
    popularResult result;
    std::string manualC, manualL;
  };
  struct importExport {
    std::shared_ptr<FileDialogs> dialogs;
    std::shared_ptr<app::Fetcher> fetcher;
    std::string version, platform, catRev;
    std::function<void()> changed, popular;
    std::shared_ptr<app::Transfer> transfer;
    app::ImportState state;
    std::shared_ptr<const library::ImportPlan> plan;
  };
  struct lanState {
    // Held while a context load is set up (the loading flag set and the job
    // started) or cancelled (the job cancelled and the flag cleared), so the
    // flag always follows the newest job. Lock order: before the load
    // runner's lock and the LAN mutex; never held while calling back.
    std::mutex loadMu;
    std::mutex mu;  // guards every field below but fetch and model
    std::shared_ptr<LANLibrary> lib;
    playback::Queue q;
    LANServerState server;
    bool loading = false;
    std::optional<LANPausedQueue> paused;
    std::function<void()> changed;
    Latest<LANContextTracks> fetch{"app.lan.context"};
    std::atomic<std::shared_ptr<const LANModel>> model;  // the last published
  };
  struct lanSettingsState {
    std::atomic<std::shared_ptr<const app::LANSettings>> model;
    std::atomic<std::shared_ptr<const OfflineCheck>> offline;
    std::atomic<uint64_t> refused{0};
  };

  App(std::vector<catalog::Station> stations, std::shared_ptr<app::Player> player,
      base::Clock& clock);

  // ---- station list (app.cpp) ----
  bool admits(const std::string& id) const { return Admits(*downIDs_, id); }
  static bool Admits(const std::atomic<std::shared_ptr<const TakenDownMap>>& down,
                     const std::string& id);
  void installTakedownLocked(TakenDownMap takedown);
  // The list replaced whole: its index is made again when next needed.
  void setStationsLocked(std::vector<catalog::Station> stations);
  // The index of stations_, made once per replacement of the whole list
  // (one walk), never per lookup.
  const IDIndex& idsLocked();
  stationsView stationsNowLocked();
  void addStationLocked(catalog::Station st, size_t spare);
  static catalog::Station withDetail(DetailSource* details, catalog::Station st);
  bool playable(const std::optional<catalog::Station>& st) const;
  FavoritesView favoritesView();
  // The favorites port and the library as one command sees them: both taken
  // under one hold of mu_ (so not with mu_ held), so a command never mixes
  // an old port with a new library.
  struct favoriteWriters {
    std::shared_ptr<app::Favorites> fav;
    std::shared_ptr<Library> lib;
  };
  favoriteWriters favoriteWritersNow();
  void libraryChanged();
  void libraryWritten(const base::Error& err);
  static void libraryFault(const base::Error& err);
  std::shared_ptr<Library> library() const;
  void resetCacheLocked() {
    cache_ = modelCache{};
    listsChangedLocked();
  }
  void dropCacheLocked() {
    cache_.valid = false;
    listsChangedLocked();
  }
  void listsChangedLocked() { listsGen_.fetch_add(1, std::memory_order_acq_rel); }

  // ---- model (model.cpp) ----
  const std::shared_ptr<Library>& libLocked() const;
  // Waits, holding `lock` on mu_, until no station load is under way.
  void awaitStationLoadLocked(std::unique_lock<std::mutex>& lock);
  // Clears the load's head and wakes the commands waiting for its end.
  void endStationLoadLocked();
  void rebuildFavoritesLocked();
  // What the favourites are made of, taken under mu_ (idsLocked first).
  struct favoritesSource {
    std::shared_ptr<app::Favorites> fav;  // null: the library's stored order
    std::shared_ptr<Library> lib;
    // The first stored favourites while a station load is under way, else
    // null (the whole library).
    const std::function<std::vector<std::string>()>* head = nullptr;
    std::shared_ptr<const AliasMap> aliases;
    std::shared_ptr<const TakenDownMap> shownDown;
    SharedList<catalog::Station> stations;
    std::shared_ptr<const IDIndex> ids;
  };
  // The favourites, the history and what comes with them (the rebuild of
  // Model), made of `src` into `out`: under mu_ for a Model, without it for
  // the end of a station load (the port must not call the App either way).
  static void makeFavorites(const favoritesSource& src, modelCache& out);

  // ---- player commands (player.cpp) ----
  base::Error refuseOffline(const std::string& url);
  void toggleWith(const playback::Snapshot& snap);
  base::Error playCheckedAt(uint64_t gen, const std::string& id);
  base::Error controlStep(int step);

  // ---- catalog rows (catalog_rows.cpp) ----
  void primeCatalogFavorites();
  // The catalog reader with the epoch it belongs to, so that rows read
  // through it are kept only while that catalog is still the current one.
  // Takes mu_.
  struct catalogView {
    std::shared_ptr<CatalogReader> reader;
    uint64_t epoch;
  };
  catalogView catalogNow();
  void rememberCatalogRows(const std::vector<catalog::Station>& rows, uint64_t epoch);
  void pinPopularRow(const std::string& id);

  // ---- popular block (popular.cpp) ----
  void runPopular(bool force);
  std::string storedManual(std::string_view key, bool country);
  PopularBlock popularBlockLocked();

  // ---- import and export (transfer.cpp) ----
  std::shared_ptr<app::Transfer> transferPort();
  void importChanged();
  app::ImportState setImport(std::shared_ptr<const library::ImportPlan> plan,
                             app::ImportState state);
  app::ImportState failImport(const std::string& source, const base::Error& err);
  app::ImportState previewImport(const std::string& source, std::string_view bytes);
  app::ImportState confirmThrough(const std::shared_ptr<app::Transfer>& port);
  std::function<std::optional<library::FavoriteSnapshot>(std::string_view)> exportSnapshots();
  void afterConfirm(const std::pair<std::string, std::string>& before,
                    const std::function<void()>& popular);
  std::pair<std::string, std::string> popularSettings();

  // ---- LAN (lan.cpp) ----
  void lanPublish();
  void cancelLANLoad();
  bool cancelLANLoadQuiet();
  void lanContextLoaded(uint64_t gen, const std::string& startTrack, bool shuffle,
                        const LANContextKind& kind, const std::string& id, LANContextTracks result,
                        const base::Error& err);
  void lanPlayAt(uint64_t gen, base::Duration pos, const playback::TrackInfo& info);
  playback::Track lanTrack(const playback::TrackInfo& info);
  EndedFunc lanEndedFor(const std::string& trackID);
  void lanEnded(const std::string& trackID, uint64_t gen, const base::Error& err);
  void lanStep(bool forward);
  void lanEdit(const std::function<void(playback::Queue&)>& edit);
  lanPlayer* lanCapability() const;
  void lanChanged();

  // Whether the App still lives, as the callbacks it hands out see it: the
  // player's end callbacks of LAN tracks (on the player's own tasks, possibly
  // after Quit) and the Transfer port's change notices may come after the
  // App's end; they act only under `mu` while `alive`. Recursive, as one
  // callback's work may reach the other on the same thread (a notice the
  // shell handles at once). Lock order: this mutex before the App's, the
  // LAN mutex and the player's lock.
  struct lifeGuard {
    std::recursive_mutex mu;
    bool alive = true;
  };

  base::Clock& clock_;                         // immutable
  const std::shared_ptr<app::Player> player_;  // set once by New
  const std::shared_ptr<lifeGuard> life_ = std::make_shared<lifeGuard>();

  mutable std::mutex mu_;  // guards every field below unless stated
  restoreState restore_;
  SharedList<catalog::Station> stations_;  // replaced, never written in place
  // The index of stations_, or null until idsLocked makes it. AddStation
  // writes a new identifier into it when no reader holds it (else into a
  // copy), so adding stations one by one stays linear.
  std::shared_ptr<IDIndex> ids_;
  std::atomic<uint64_t> listsGen_{0};  // written under mu_, read without it
  std::shared_ptr<CatalogReader> reader_;
  SharedList<catalog::Station> menuRows_;
  uint64_t catalogEpoch_ = 0;
  std::vector<std::string> catalogPins_;
  std::vector<std::string> recentPins_;
  std::shared_ptr<const AliasMap> aliases_;        // never null
  std::shared_ptr<const TakenDownMap> takedown_;   // never null; as given
  std::shared_ptr<const TakenDownMap> shownDown_;  // never null; catalog ids held true
  // The taken-down map again, read without mu_ by admits and the commands.
  // Held apart from the App, so that the player's copy of the admission
  // test stays valid on its connect tasks even while the App goes away.
  using downRef = std::atomic<std::shared_ptr<const TakenDownMap>>;
  const std::shared_ptr<downRef> downIDs_ = std::make_shared<downRef>();
  // Guarded by mu_, read through libLocked: an in-memory store until
  // SetLibrary names one, made on first use (the program names its store
  // right after making the App; an in-memory store runs every schema step).
  mutable std::shared_ptr<Library> lib_;
  std::shared_ptr<app::Favorites> fav_;
  HistoryRecorder histRec_;
  std::shared_ptr<SearchIndex> index_;
  std::shared_ptr<DetailSource> details_;
  double volume_ = 0;
  bool muted_ = false;
  SharedList<SystemFinding> system_;
  std::unordered_map<std::string, int> streamIdx_;
  importExport ie_;
  popularState pop_;
  modelCache cache_;
  // While set, the custom stations are still being read (BeginStationLoad):
  // the favourites' first stored ones, each rebuild's source meanwhile.
  std::function<std::vector<std::string>()> loadHead_;
  std::function<void()> loadHurry_;                                             // may be empty
  std::function<std::optional<catalog::Station>(const std::string&)> loadOne_;  // may be empty
  std::condition_variable loadEnded_;  // with mu_, when loadHead_ is cleared
  // The LAN settings as the Model shows them, for the published record and
  // refusal count it was made from.
  std::shared_ptr<const app::LANSettings> lanSettingsShown_;
  std::shared_ptr<const app::LANSettings> lanSettingsSource_;
  uint64_t lanSettingsRefused_ = 0;

  Latest<popularResult> popLatest_{"app.popular"};  // own lock
  lanState lan_;                                    // own mutex
  lanSettingsState lanSettings_;                    // atomics
  // Last, so that it goes first: its final writes still reach the library.
  std::unique_ptr<settingWriter> settings_;  // own lock
};

}  // namespace sonavel::app
