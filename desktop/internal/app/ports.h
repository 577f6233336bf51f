// The interfaces the App drives and the ports it reads through. The App
// never talks to a database, a plugin or the audio chain itself: start-up
// and the shell attach implementations of these (app/adapters.h wraps the
// real playback coordinator, library store and catalog; tests attach fakes).
//
//   auto app = app::App::New(stations, std::make_shared<app::CoordinatorPlayer>(coord));
//   app->SetLibrary(std::make_shared<app::StoreLibrary>(store));
//   app->SetRepository(std::make_shared<app::RepositoryReader>(repo), aliases, takedown);
//
// Optional capabilities: besides `Player`, a player may implement any of the
// small interfaces below it (`genPlayer`, `togglePlayer`, ...). The App asks
// for one with dynamic_cast at the moment it needs it and degrades as each
// one's comment says when it is missing.
//
// Threads: the App calls every port from whatever thread runs the App
// operation (the UI thread, control-socket tasks, plugin tasks, its own
// background jobs), several at once; implementations are thread-safe. Some
// port calls are made while the App holds its mutex (the header of app/app.h
// lists them): those must never call back into the App.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audioanalysis/tap.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/reader.h"
#include "catalog/repository.h"
#include "catalog/station.h"
#include "library/transfer.h"
#include "playback/session.h"
#include "playback/types.h"

namespace sonavel::app {

using AliasMap = std::unordered_map<std::string, std::string>;
// Station identifier to "taken down"; only entries holding true count.
using TakenDownMap = std::unordered_map<std::string, bool>;

// The origin of a station identifier: "sonavel.custom" for an identifier
// longer than two characters that begins with "cs_", else "sonavel.catalog".
// Looks at those three characters only; validates nothing.
inline constexpr std::string_view kOriginCustom = "sonavel.custom";
inline constexpr std::string_view kOriginCatalog = "sonavel.catalog";
inline bool IsCustomID(std::string_view id) noexcept {
  return id.size() > 2 && id.substr(0, 3) == "cs_";
}
inline std::string_view StationOrigin(std::string_view id) noexcept {
  return IsCustomID(id) ? kOriginCustom : kOriginCatalog;
}

// ---- The player ----

// Called once per LAN track play when it ends, with the generation current
// after the player stopped and the end-of-input error or the failure.
using EndedFunc = std::function<void(uint64_t gen, base::Error err)>;

// What the App drives; the playback coordinator implements it.
class Player {
 public:
  virtual ~Player() = default;
  // The output's analysis tap (handed to the shell; the App never calls it).
  virtual std::shared_ptr<audioanalysis::Tap> AnalysisTap() = 0;
  // Ends the player at quit.
  virtual void Close() = 0;
  virtual void Pause() = 0;
  // Starts a new playback generation for a station.
  virtual void Play(const std::string& stationID, const std::string& url) = 0;
  // Resumes or restarts the current content.
  virtual void Resume() = 0;
  // 0 to 1.
  virtual void SetVolume(double v) = 0;
  virtual playback::Snapshot Snapshot() = 0;
  // Stops to idle.
  virtual void Stop() = 0;
};

// Optional: the station admission test, consulted before every connect.
// Without it nothing refuses taken-down stations at connect time.
class admissionSetter {
 public:
  virtual ~admissionSetter() = default;
  virtual void SetAdmission(std::function<bool(const std::string& stationID)> admits) = 0;
};

// Optional: generation-checked play, resume and skip-to-live; each refuses
// another generation with playback::ErrStaleGeneration. Without it the App
// checks the generation itself and calls Play or Resume.
class genPlayer {
 public:
  virtual ~genPlayer() = default;
  virtual base::Error PlayAt(uint64_t gen, const std::string& stationID,
                             const std::string& url) = 0;
  virtual base::Error ResumeAt(uint64_t gen) = 0;
  virtual base::Error SkipToLiveAt(uint64_t gen) = 0;
};

// Optional: the generation-checked forms ToggleAt needs. Without it ToggleAt
// runs Toggle after the App's own generation check.
class togglePlayer {
 public:
  virtual ~togglePlayer() = default;
  virtual base::Error PauseAt(uint64_t gen) = 0;
  virtual base::Error PlayAt(uint64_t gen, const std::string& stationID,
                             const std::string& url) = 0;
  virtual base::Error ResumeAt(uint64_t gen) = 0;
  virtual base::Error SkipToLiveAt(uint64_t gen) = 0;
  virtual base::Error StopAt(uint64_t gen) = 0;
};

// Optional: reconnect a live stream at the live edge. Without it nothing happens.
class liveSkipper {
 public:
  virtual ~liveSkipper() = default;
  virtual void SkipToLive() = 0;
};

// Optional: seeking. Without it SeekAt answers playback::ErrNotSeekable.
class seekPlayer {
 public:
  virtual ~seekPlayer() = default;
  virtual base::Error SeekAt(uint64_t gen, base::Duration pos) = 0;
};

// Optional: the sleep timer (0 cancels). Without it nothing happens.
class sleepTimer {
 public:
  virtual ~sleepTimer() = default;
  virtual void SetSleepTimer(base::Duration d) = 0;
};

// Optional: the last station prepared paused without connecting. Without it
// RestoreLastStation answers false.
class restorer {
 public:
  virtual ~restorer() = default;
  virtual std::pair<uint64_t, bool> Restore(const std::string& stationID,
                                            const std::string& url) = 0;
  virtual base::Result<uint64_t> RestoreAt(uint64_t gen, const std::string& stationID,
                                           const std::string& url) = 0;
};

// Optional: podcast episodes. Without it the episode commands do nothing,
// RestoreEpisode answers (0, false) and the skips playback::ErrNotSeekable.
class episodePlayer {
 public:
  virtual ~episodePlayer() = default;
  virtual void PlayEpisode(const playback::Episode& ep, base::Duration start) = 0;
  virtual std::pair<uint64_t, bool> RestoreEpisode(const playback::Episode& ep,
                                                   base::Duration pos) = 0;
  virtual void SetRate(double rate) = 0;
  virtual void SetSleepAtEnd(bool on) = 0;
  virtual base::Error SkipAt(uint64_t gen, base::Duration delta) = 0;
};

// Optional: show an episode as failed without opening it. Without it
// FailEpisode answers false.
class episodeFailer {
 public:
  virtual ~episodeFailer() = default;
  virtual void FailEpisode(const playback::Episode& ep, const std::string& code) = 0;
};

// Optional: LAN tracks and channels. Without it every LAN play command does
// nothing.
class lanPlayer {
 public:
  virtual ~lanPlayer() = default;
  virtual void PlayChannel(const playback::ChannelInfo& info,
                           std::shared_ptr<playback::ChannelSource> src) = 0;
  virtual void PlayICY(const playback::ChannelInfo& info, playback::LiveConnectFunc connect) = 0;
  virtual void PlayTrack(const playback::Track& t, base::Duration start, EndedFunc ended) = 0;
  virtual base::Error PlayTrackAt(uint64_t gen, const playback::Track& t, base::Duration start,
                                  EndedFunc ended) = 0;
};

// Every optional capability at once: the coordinator's adapter and the
// tests' full fake both derive from it, so a capability added here is one
// both must offer.
class everyCapability : public admissionSetter,
                        public genPlayer,
                        public togglePlayer,
                        public liveSkipper,
                        public seekPlayer,
                        public sleepTimer,
                        public restorer,
                        public episodePlayer,
                        public episodeFailer,
                        public lanPlayer {};

// ---- The library ----

// The library store's operations the App uses. Reads never fail (a broken
// database reads as empty). Must never call back into the App: several are
// called with the App's mutex held.
class Library {
 public:
  virtual ~Library() = default;
  // Records a search query. Errors: the store's write errors.
  virtual base::Result<void> AddSearch(std::string_view query) = 0;
  virtual base::Result<library::Preview> ApplyImport(const library::ImportPlan& plan) = 0;
  virtual base::Result<void> DeleteSetting(std::string_view key) = 0;
  // The export document. Its Snapshot function is called with the store's
  // lock held.
  virtual base::Result<std::string> Export(const library::ExportOptions& opts) = 0;
  // Favorite station identifiers in the user's order, as stored (former
  // identifiers included).
  virtual std::vector<std::string> Favorites() = 0;
  // Recent search queries, newest first.
  virtual std::vector<std::string> History() = 0;
  // Moves a favorite to a position of the stored order.
  virtual base::Result<void> MoveFavorite(std::string_view stationID, int64_t index) = 0;
  virtual library::Preview PreviewImport(const library::ImportPlan& plan) = 0;
  virtual base::Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
  virtual std::optional<std::string> Setting(std::string_view key) = 0;
  // Whether the station is a favorite afterwards.
  virtual base::Result<bool> ToggleFavorite(std::string_view stationID) = 0;
};

// ---- The catalog ----

// The catalog database reader. Fast lookups; may be called without the
// App's mutex while the catalog changes. Facets is called with the App's
// mutex held.
class CatalogReader {
 public:
  virtual ~CatalogReader() = default;
  virtual base::Result<std::vector<catalog::Station>> Browse(const base::Context& ctx,
                                                             const catalog::StationQuery& q) = 0;
  // The facets of the open catalog, or null.
  virtual std::shared_ptr<const catalog::Facets> Facets() = 0;
  virtual std::optional<catalog::Station> Station(std::string_view id) = 0;
};
// Optional on a reader: the batch lookup (at most the first 200 identifiers,
// in the given order, unknown ones left out).
class CatalogBatchReader {
 public:
  virtual ~CatalogBatchReader() = default;
  virtual base::Result<std::vector<catalog::Station>> Stations(
      const base::Context& ctx, const std::vector<std::string>& ids) = 0;
};
// Optional on a reader: closed when a newer reader replaces it.
class CatalogCloser {
 public:
  virtual ~CatalogCloser() = default;
  virtual base::Result<void> Close() = 0;
};

// Cached detail of a catalog station: stream, streams, logo, homepage, source.
class DetailSource {
 public:
  virtual ~DetailSource() = default;
  virtual std::optional<catalog::Detail> Lookup(std::string_view id) = 0;
};

// The catalog's popular query.
class PopularQuery {
 public:
  virtual ~PopularQuery() = default;
  virtual base::Result<std::vector<catalog::PopularStation>> Popular(std::string_view country,
                                                                     std::string_view language,
                                                                     int limit) = 0;
};

// ---- Favorites of the library plugin ----

// What the favorites port may ask about stations. The maps are never null.
struct FavoritesView {
  // Is this a known station. Takes no App lock, so the port may ask it
  // with its own lock held.
  std::function<bool(const std::string& id)> Has;
  std::shared_ptr<const AliasMap> Aliases;
  std::shared_ptr<const TakenDownMap> TakenDown;
};

class Favorites {
 public:
  virtual ~Favorites() = default;
  // The favorites as the user sees them: aliases resolved, unknown and
  // taken-down entries left out, in order. Called with the App's mutex held.
  virtual std::vector<std::string> List(const FavoritesView& view) = 0;
  // Moves to a position of the visible list. Move and Toggle are called
  // with no App lock held; List must not call back into the App.
  virtual base::Result<void> Move(std::string_view id, int index, const FavoritesView& view) = 0;
  virtual base::Result<void> Toggle(std::string_view id, const FavoritesView& view) = 0;
};

// Records a search query in the history (the search plugin's recorder).
using HistoryRecorder = std::function<base::Result<void>(std::string_view query)>;

// ---- Station search ----

struct GeoPoint {
  double Lat = 0;
  double Lon = 0;
};
// A custom station offered to the index.
struct SearchCustom {
  std::string ID;
  std::string Name;
};
struct SearchQuery {
  std::string Text;
  std::optional<GeoPoint> Near;
  int Limit = 0;
  std::vector<SearchCustom> Custom;
};
struct SearchHit {
  std::string StationID;
  double Score = 0;
  double DistanceKM = 0;  // 0 outside a nearby search
  bool Custom = false;    // one of the offered custom stations
  bool operator==(const SearchHit&) const = default;
};
struct SearchRow {
  catalog::Station Station;
  double Score = 0;
  double DistanceKM = 0;
  bool Custom = false;
};

class SearchIndex {
 public:
  virtual ~SearchIndex() = default;
  virtual base::Result<std::vector<SearchHit>> Search(const base::Context& ctx,
                                                      const SearchQuery& q) = 0;
};

// ---- Import and export ----

enum class ImportPhase : int {
  ImportIdle = 0,     // nothing going on
  ImportPreview = 1,  // a validated file waits for confirmation
  ImportDone = 2,     // applied
  ImportFailed = 3,
};
inline constexpr ImportPhase ImportIdle = ImportPhase::ImportIdle;
inline constexpr ImportPhase ImportPreview = ImportPhase::ImportPreview;
inline constexpr ImportPhase ImportDone = ImportPhase::ImportDone;
inline constexpr ImportPhase ImportFailed = ImportPhase::ImportFailed;

struct ImportState {
  ImportPhase Phase = ImportIdle;
  std::string Source;        // the file path or the link
  library::Preview Preview;  // what the import would do
  library::Preview Result;   // what it did
  base::Error Err;
  std::string ErrKind;  // Kind and Rule of a library Failure in Err, else empty
  std::string ErrRule;
};

struct ExportResult {
  std::string Path;
  bool Cancelled = false;  // the user closed the save dialog
  base::Error Err;
  int64_t Favorites = 0;  // favorites in the library after the export
  int64_t Skipped = 0;    // favorites left out of the file
};

// Native open and save dialogs. A closed dialog answers nullopt.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual base::Result<std::optional<std::string>> OpenFile() = 0;
  virtual base::Result<std::optional<std::string>> SaveFile(const std::string& suggestedName) = 0;
};

// Downloads an import link (app/fetcher.h).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<std::string> Fetch(const base::Context& ctx, std::string_view address) = 0;
};

// The library-transfer plugin; while attached it takes over import and export.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual ImportState BeginFile() = 0;
  virtual ImportState BeginLink(const std::string& link) = 0;
  virtual void Cancel() = 0;
  virtual ImportState Confirm() = 0;
  virtual void Dismiss() = 0;
  virtual ExportResult ExportToFile() = 0;
  virtual void OnChange(std::function<void()> fn) = 0;
  virtual ImportState State() = 0;
};

}  // namespace sonavel::app
