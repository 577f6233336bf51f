// The podcast service: the one object through which the rest of the program
// reaches podcasts. It sits over the podcast database (store/), the feed
// fetcher (feed/) and the directory client (api/), and adds locking, change
// events, ordering and policy: opening shows, single-show refreshes that run
// once per show at a time, refresh passes by a policy that reads the
// directory's update signal, resumable episode downloads with undoable
// deletion, listening positions and marks, show speeds, the up-next queue,
// and the operations through which account sync reads and writes podcast
// data.
//
//   auto db = store::DB::Open(configDir / "podcasts.db").value();
//   auto svc = podcasts::Service::New({
//       .Store = db.get(),
//       .Fetcher = feed::Fetcher::New({.UserAgent = "Sonavel/" + version}),
//       .API = directory,                              // may be null
//       .Tick = 1h,
//       .Downloads = {.Dir = configDir, .HTTP = downloadClient, .FreeSpace = freeDiskSpace,
//                     .Probe = probe}});
//   svc->RecoverDownloads(ctx);
//   svc->Trigger(podcasts::ReasonStartup);
//   auto stop = svc->OnChange([&](const podcasts::Event& e) { shell.Changed(); });
//   ...
//   svc->Close();                                     // then db->Close()
//
// Events: every change is followed by an Event to each listener, on the task
// that made the change, with no lock of the Service held (a listener may call
// the Service). Events of changes that came from account sync carry Remote;
// a forwarder of local changes to account sync ignores those and acts on
// Change 1, 2, 4, 5 and 6; every other listener reloads what it shows.
//
// Errors: the sentinels below and the database's (store::ErrShowNotCached,
// store::ErrInvalidValue), tested by identity; feed errors (feed::Error with
// its Code) and directory errors (api::Error with its Kind) pass through;
// database errors pass up unchanged; an operation whose context ends returns
// the context's error.
//
// Threads: every operation may be called from any thread. `mu_` is held only
// for map and flag accesses, never across a database, network or listener
// call; the download mutex likewise (taken before `mu_` where both nest).
// Background tasks (the refresh timer, the refresh pass and its feed
// workers, the download jobs) run under the Service's lifetime context and
// are counted by `wg_`; Close cancels them and waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/sync.h"
#include "podcasts/api/api.h"
#include "podcasts/feed/feed.h"
#include "podcasts/store/store.h"

namespace sonavel::podcasts {

// ---- Fixed errors ----
inline const base::ErrorId ErrSearchUnavailable{"podcasts: show search is not available"};
inline const base::ErrorId ErrInvalidFeedURL{"podcasts: invalid feed URL"};
inline const base::ErrorId ErrDownloadsNotConfigured{"podcasts: downloads are not configured"};
inline const base::ErrorId ErrUnknownEpisode{"podcasts: unknown episode"};
inline const base::ErrorId ErrUndoOver{"podcasts: the undo time is over"};
inline const base::ErrorId ErrProbePanicked{"podcasts: playable check panicked"};

// ---- Ports (the fetcher and the directory client implement them) ----
using FeedFetcher = feed::FeedFetcher;
using Searcher = api::Searcher;  // the type of Config::API
using Lister = api::Lister;      // capabilities tested on Config::API at each call
using Browser = api::Browser;
using Updater = api::Updater;

// ---- Change events ----
enum EventKind : int {
  EventShow = 1,          // a show's cached content or fetch status changed
  EventSubscription = 2,  // a subscription (or a subscribed show's seen mark) changed
  EventListening = 3,     // positions, marks, speeds or the up-next queue changed
  EventDownload = 4,      // a download row changed
};

enum StateChange : int {
  ChangeNone = 0,
  ChangeFollowed = 1,    // Subscribe, ApplyRemoteFollow
  ChangeUnfollowed = 2,  // Unsubscribe, ApplyRemoteUnfollow
  ChangePosition = 3,    // SavePosition
  ChangePlayed = 4,      // MarkPlayed (also within MarkShowPlayed)
  ChangeUnplayed = 5,    // MarkUnplayed
  ChangeSpeed = 6,       // SetShowSpeed (show key only)
};

struct Event {
  EventKind Kind = EventShow;
  std::string ShowKey;     // empty where not known
  std::string EpisodeKey;  // empty where not concerned
  StateChange Change = ChangeNone;
  bool Remote = false;  // the change came from account sync
  bool operator==(const Event&) const = default;
};

// ---- Refresh reasons (larger is stronger) ----
enum Reason : int {
  ReasonStartup = 1,    // start-up, after New and RecoverDownloads; also cleans the database
  ReasonTick = 2,       // the refresh timer
  ReasonPanelOpen = 3,  // the panel window was opened
  ReasonManual = 4,     // the user asked: every subscribed show, no update signal
};

// ---- Configuration ----

// The partial file of a transfer, as `DownloadConfig::openPart` opens it.
class PartFile {
 public:
  virtual ~PartFile() = default;
  // Writes all of `data`. Errors: the file system's.
  virtual base::Result<void> Write(std::string_view data) = 0;
  virtual base::Result<void> Close() = 0;
};
using OpenPartFunc = std::function<base::Result<std::unique_ptr<PartFile>>(const std::string& path,
                                                                           int flags, mode_t perm)>;
// Runs `fn` after `d`; the returned stop function answers whether it
// stopped the call before it ran.
using AfterFuncFunc =
    std::function<std::function<bool()>(base::Duration d, std::function<void()> fn)>;

struct DownloadConfig {
  // Base folder; downloads live in its subfolder "Downloads". Empty:
  // downloads are not configured.
  std::string Dir;
  // The client of episode transfers. Null: newDownloadClient() (redirects
  // followed, private destinations refused, gated).
  std::shared_ptr<base::http::RoundTripper> HTTP;
  // Free bytes of the file system holding a path. Empty: never refuses.
  std::function<base::Result<int64_t>(const std::string& path)> FreeSpace;
  // Checks that a finished file plays. Empty: no check.
  std::function<base::Result<void>(const std::string& path)> Probe;
  // The one-shot timer of the undo window. Empty: the Service clock's.
  AfterFuncFunc AfterFunc;
  // The longest silence of one transfer (0 or less: 30 s).
  base::Duration IdleTimeout{0};
  // Bytes written between two free-space checks of a transfer (0 or less: 64 MiB).
  int64_t spaceCheckBytes = 0;
  // Opens a partial file. Empty: the file system's open.
  OpenPartFunc openPart;
};

struct Config {
  // Required; not owned: start-up closes it after Close.
  store::DB* Store = nullptr;
  // Required.
  std::shared_ptr<FeedFetcher> Fetcher;
  // The podcast directory; null: search, categories, trending, browse,
  // lookup and the update signal are unavailable.
  std::shared_ptr<Searcher> API;
  // Every time stamp, the refresh timer, the idle timer of transfers and
  // the default undo timer. Null: the system clock. Must outlive the Service.
  base::Clock* Now = nullptr;
  // Refresh interval of shows without a public feed address (0 or less: 1 h).
  base::Duration PrivateRefresh{0};
  // Refresh interval of public shows that no update signal names (0 or less: 24 h).
  base::Duration PublicRefresh{0};
  // Period of the refresh timer; 0 or less: no timer.
  base::Duration Tick{0};
  // Feed workers of one refresh pass (0 or less: 4).
  int Concurrency = 0;
  DownloadConfig Downloads;
  // Told the reason of each pass the pass task starts, before it runs
  // (tests watch the coalescing of requests with it). Empty: nothing.
  std::function<void(Reason)> onPass;
  // Told the show key when a refresh joins the running fetch of its show
  // instead of fetching (tests). Empty: nothing.
  std::function<void(std::string_view)> onJoin;
  // The file that keeps, from one run to the next, when each show last
  // tried the address its feed names as its new one. Empty: only this run
  // remembers.
  std::string NewFeedTries;
  // Told the show key as a try of its feed's new address starts (nullopt,
  // on the thread that applied the feed) and as it ends (whether the show
  // moved, on the try's task) (tests). Empty: nothing.
  std::function<void(std::string_view, std::optional<bool>)> onNewFeedTry;
};

// ---- Records of the Service's own ----

// A directory show matched to the local database.
struct Resolved {
  api::Show Show;  // ShowKey replaced by the local key when one was found
  bool Subscribed = false;
};

// An opened show and the error of its refresh (empty when none was needed or
// it succeeded): the show is returned also when its refresh failed.
struct Opened {
  store::Show Show;
  base::Error RefreshError;
};

struct SyncFollow {
  std::string ShowKey, FeedURL, Title, ArtworkURL;
  int64_t SubscribedAt = 0;
  bool operator==(const SyncFollow&) const = default;
};

struct SyncState {
  std::string EpisodeKey, ShowKey;
  store::State State;
  bool operator==(const SyncState&) const = default;
};

struct SyncSpeed {
  std::string ShowKey;
  double Rate = 0;
  int64_t AtMS = 0;
  bool operator==(const SyncSpeed&) const = default;
};

// ---- The Service ----

class Service {
 public:
  // Applies the defaults, makes the lifetime context and starts the refresh
  // timer (when Tick is positive). Starts no refresh. Store and Fetcher must
  // be set.
  static std::unique_ptr<Service> New(Config cfg);
  // Close().
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Cancels every background task (the timer, the running pass, the
  // download jobs, which record "paused") and waits for them. Later
  // Triggers and queued downloads start nothing; the other operations keep
  // working while the database is open. Must not be called from a listener
  // or a background task of the Service.
  void Close();

  // Registers a listener; the returned function removes it (again: nothing).
  // Once the removal returns, the listener is not running and never runs
  // again, so an owner may remove it in its destructor; a listener may
  // remove itself.
  std::function<void()> OnChange(std::function<void(const Event&)> listener);

  // ---- Directory ----
  // Whether the account service offers the podcast directory (start-up
  // connects it to the account's podcast flag).
  void SetServerFeature(bool on);
  // The server feature and a directory client.
  bool SearchAvailable();
  // These answer ErrSearchUnavailable when search is not available or the
  // directory lacks the capability; otherwise the directory's answer.
  base::Result<std::vector<api::Show>> Search(const base::Context& ctx, std::string_view text,
                                              const api::SearchOptions& opts);
  base::Result<std::vector<api::Category>> Categories(const base::Context& ctx);
  base::Result<std::vector<api::Show>> Trending(const base::Context& ctx, std::string_view language,
                                                int category, int count);
  struct BrowseResult {
    std::vector<api::Show> Shows;
    std::string Next;
  };
  base::Result<BrowseResult> Browse(const base::Context& ctx, std::string_view category,
                                    std::string_view language, bool clean, int limit,
                                    std::string_view cursor);
  base::Result<api::Show> LookupShow(const base::Context& ctx, std::string_view showKey);
  // Matches directory shows to stored ones by normalised feed address, then
  // by provider identifier; one entry per input show, in input order.
  base::Result<std::vector<Resolved>> ResolveShows(const base::Context& ctx,
                                                   const std::vector<api::Show>& shows);

  // ---- Shows and subscriptions ----
  // Stores a directory show and opens it: refreshed unless a fetch of it was
  // tried in the last 60 s; a subscribed show's seen mark moves to its newest
  // episode. Errors: ErrInvalidFeedURL (a key of no recognised form); the
  // database's.
  base::Result<Opened> OpenShow(const base::Context& ctx, const api::Show& show);
  // The same for a stored show. Errors: store::ErrShowNotCached; the database's.
  base::Result<Opened> OpenShowByKey(const base::Context& ctx, std::string_view showKey);
  // Fetches a feed address and stores it, under the key of a stored show
  // whose address differs only in http versus https, host case, a default
  // port or trailing slashes. Errors: ErrInvalidFeedURL; the fetch error
  // unchanged (nothing stored); a feed::Error "unavailable" with the cause
  // "empty answer"; the database's.
  base::Result<store::Show> OpenFeedURL(const base::Context& ctx, std::string_view address);
  // Fetches one show now, or waits for the fetch of it already running.
  // Errors: store::ErrShowNotCached; the fetch error (also stored on the
  // show); the database's; the context's.
  base::Result<void> RefreshShow(const base::Context& ctx, std::string_view showKey);
  // Errors: store::ErrShowNotCached.
  base::Result<void> Subscribe(const base::Context& ctx, std::string_view showKey);
  // Emits also when the show was not subscribed.
  base::Result<void> Unsubscribe(const base::Context& ctx, std::string_view showKey);

  // ---- Thin reads (the database's answers) ----
  base::Result<std::optional<store::Show>> Show(const base::Context& ctx, std::string_view showKey);
  base::Result<bool> IsSubscribed(const base::Context& ctx, std::string_view showKey);
  base::Result<std::vector<store::SubscriptionRow>> Subscriptions(const base::Context& ctx);
  base::Result<std::vector<store::EpisodeRow>> ShowEpisodes(const base::Context& ctx,
                                                            std::string_view showKey,
                                                            store::EpisodeFilter filter,
                                                            int64_t limit, int64_t offset);
  base::Result<std::optional<store::EpisodeRow>> Episode(const base::Context& ctx,
                                                         std::string_view episodeKey);
  base::Result<std::vector<store::EpisodeRow>> Continue(const base::Context& ctx);
  base::Result<std::vector<store::EpisodeRow>> NewEpisodes(const base::Context& ctx, int64_t limit);
  base::Result<std::vector<store::DownloadGroup>> Downloads(const base::Context& ctx);

  // ---- Refresh passes ----
  // Requests a pass; never blocks on it. Requests during a pass cause one
  // further pass with the strongest reason asked for.
  void Trigger(Reason reason);
  // Whether a pass task runs.
  bool Running();
  // One pass (the pass task runs it with the lifetime context). Errors: the
  // database's reading the subscriptions; the context's when it ended.
  base::Result<void> Refresh(const base::Context& ctx, Reason reason);

  // ---- Episode downloads ----
  // Queues the episode unless it is queued, running, or downloaded with its
  // file present. Errors: ErrDownloadsNotConfigured, ErrUnknownEpisode, the
  // database's.
  base::Result<void> Download(const base::Context& ctx, std::string_view episodeKey);
  // A queued or running download becomes "paused" (a running one when its
  // job has stopped); any other row is left alone.
  base::Result<void> PauseDownload(const base::Context& ctx, std::string_view episodeKey);
  // A paused or failed download, or a downloaded one whose file is missing,
  // is queued again (resuming its partial file); any other row is left alone.
  base::Result<void> ResumeDownload(const base::Context& ctx, std::string_view episodeKey);
  base::Result<void> RetryDownload(const base::Context& ctx, std::string_view episodeKey);
  // A queued, running, paused or failed download is dropped with its partial
  // file; a downloaded one is left alone (DeleteDownload removes those).
  base::Result<void> CancelDownload(const base::Context& ctx, std::string_view episodeKey);
  // Deletes a download and moves its file aside; the returned undo function
  // restores both within 5 seconds (ErrUndoOver after that or a second
  // time; ErrUnknownEpisode when there was nothing to delete). An undo of a
  // deletion whose file was already missing restores the row, which
  // FilePath then marks as "file_missing". Does not stop a running job.
  using UndoFunc = std::function<base::Result<void>()>;
  base::Result<UndoFunc> DeleteDownload(const base::Context& ctx, std::string_view episodeKey);
  base::Result<std::optional<store::Download>> GetDownload(const base::Context& ctx,
                                                           std::string_view episodeKey);
  // The finished file's path, or empty. A downloaded row whose file is gone
  // becomes "failed" with "file_missing".
  std::string FilePath(const base::Context& ctx, std::string_view episodeKey);
  // Once, at start-up: running and queued rows become "paused", and files in
  // the download folder that no row names are removed.
  base::Result<void> RecoverDownloads(const base::Context& ctx);

  // ---- Positions, marks, speeds ----
  base::Result<void> SavePosition(const base::Context& ctx, std::string_view episodeKey,
                                  std::string_view showKey, int64_t positionMS, int64_t durationMS);
  base::Result<std::optional<store::State>> LoadPosition(const base::Context& ctx,
                                                         std::string_view episodeKey);
  // Where to resume: the stored position less 3 s (not below 0); 0 for a
  // played or never started episode.
  base::Result<int64_t> ResumePosition(const base::Context& ctx, std::string_view episodeKey);
  base::Result<void> MarkPlayed(const base::Context& ctx, std::string_view episodeKey,
                                std::string_view showKey);
  // Marks every unplayed episode of the show (at most 10000); the count
  // marked, also when an error stopped it.
  struct Marked {
    int64_t Count = 0;
    base::Error Err;
  };
  Marked MarkShowPlayed(const base::Context& ctx, std::string_view showKey);
  base::Result<void> MarkUnplayed(const base::Context& ctx, std::string_view episodeKey,
                                  std::string_view showKey);
  base::Result<std::optional<double>> ShowSpeed(const base::Context& ctx, std::string_view showKey);
  // Errors: store::ErrInvalidValue for a rate of 0 or less.
  base::Result<void> SetShowSpeed(const base::Context& ctx, std::string_view showKey, double rate);

  // ---- Up next ----
  // Unknown episodes are ignored without error.
  base::Result<void> QueueNext(const base::Context& ctx, std::string_view episodeKey);
  base::Result<void> QueueLast(const base::Context& ctx, std::string_view episodeKey);
  // The queue with its episodes; entries whose episode is gone are left out.
  base::Result<std::vector<store::EpisodeRow>> UpNext(const base::Context& ctx);
  // Takes entries until one names a stored episode (one event per entry taken).
  base::Result<std::optional<store::EpisodeRow>> PopUpNext(const base::Context& ctx);
  base::Result<void> RemoveFromQueue(const base::Context& ctx, std::string_view episodeKey);
  base::Result<void> ClearQueue(const base::Context& ctx);

  // ---- Account sync ----
  base::Result<std::vector<SyncFollow>> SyncFollows(const base::Context& ctx);
  base::Result<std::vector<SyncState>> SyncStates(const base::Context& ctx);
  base::Result<std::vector<SyncSpeed>> SyncSpeeds(const base::Context& ctx);
  base::Result<std::optional<store::DB::SpeedStamp>> ShowSpeedStamp(const base::Context& ctx,
                                                                    std::string_view showKey);
  // Stores an uncached show and subscribes it (its subscription time is the
  // time of applying); nothing for a show already subscribed. Errors:
  // store::ErrInvalidValue for an uncached show with an empty title or an
  // unusable feed address.
  base::Result<void> ApplyRemoteFollow(const base::Context& ctx, const SyncFollow& follow);
  // Nothing for a show that is not subscribed.
  base::Result<void> ApplyRemoteUnfollow(const base::Context& ctx, std::string_view showKey);
  // Writes what it is given (the ledger decided the merge).
  base::Result<void> ApplyRemoteState(const base::Context& ctx, std::string_view episodeKey,
                                      std::string_view showKey, std::optional<int64_t> positionMS,
                                      int64_t positionAt, std::optional<bool> played,
                                      int64_t playedAt);
  // No event follows. Errors: store::ErrShowNotCached, store::ErrInvalidValue.
  base::Result<void> ApplyRemoteSpeed(const base::Context& ctx, std::string_view showKey,
                                      int64_t atMS, double rate);
  base::Result<std::string> SyncOwner(const base::Context& ctx);
  base::Result<void> ClaimSyncOwner(const base::Context& ctx, std::string_view accountID);

 private:
  explicit Service(Config cfg);

  struct Call;
  struct DlJob;
  struct Trashed;
  struct Signal;
  struct Outcome;

  int64_t nowMS() const;
  void emit(const Event& e);
  void emitDownload(std::string_view showKey, std::string_view episodeKey);

  // core.cpp
  base::Result<Opened> openCached(const base::Context& ctx, std::string_view showKey);
  base::Result<void> refreshShow(const base::Context& ctx, std::string_view showKey);
  base::Result<void> doRefresh(const base::Context& ctx, std::string_view showKey);
  base::Result<void> apply(const base::Context& ctx, const store::Show& show, feed::Result r);
  void startNewFeedTry(const store::Show& show, const std::string& named);
  void tryNewFeedURL(const std::string& showKey, const std::string& from, const std::string& named);
  void saveNewFeedTries();
  template <class T>
  T* capability();

  // refresh.cpp
  void startTimer();
  void passLoop(Reason reason);
  Signal readSignal(const base::Context& ctx, int64_t now,
                    const std::map<std::string, std::string>& publics);
  void readFeeds(const base::Context& ctx, const std::vector<std::string>& keys);

  // downloads.cpp
  std::string downloadDir() const;
  base::Result<void> enqueue(const base::Context& ctx, std::string_view episodeKey,
                             std::string_view showKey, bool resume);
  void pump();
  void runDownload(const base::Context& jobCtx, const std::string& episodeKey,
                   const std::shared_ptr<DlJob>& job);
  void runDownloadGuarded(const base::Context& jobCtx, const std::string& episodeKey,
                          const std::shared_ptr<DlJob>& job);
  Outcome transfer(const base::Context& jobCtx, store::Download& d, const std::string& address,
                   int64_t announced);
  base::Result<void> setState(const base::Context& ctx, std::string_view episodeKey,
                              std::string_view state);
  base::Result<void> dropDownload(const base::Context& ctx, std::string_view episodeKey);
  bool lowSpace(int64_t needed, int64_t present) const;
  void writeRow(const store::Download& d);

  // listening.cpp
  base::Result<void> queueAt(const base::Context& ctx, std::string_view episodeKey, bool first);

  Config cfg_;          // immutable after construction
  base::Clock& clock_;  // immutable
  base::Context ctx_;   // the lifetime context; immutable
  base::CancelFunc cancel_;

  std::mutex mu_;
  bool serverFeature_ = false;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  struct listenerSlot {
    std::recursive_mutex busy;  // held while the listener runs
    bool removed = false;       // guarded by busy
    std::function<void(const Event&)> fn;
  };
  std::map<uint64_t, std::shared_ptr<listenerSlot>> listeners_;         // guarded by mu_
  uint64_t nextListener_ = 0;                                           // guarded by mu_
  bool running_ = false;                                                // guarded by mu_
  bool pending_ = false;                                                // guarded by mu_
  Reason pendingReason_ = Reason(0);                                    // guarded by mu_
  std::map<std::string, std::shared_ptr<Call>, std::less<>> inflight_;  // guarded by mu_
  std::map<std::string, int64_t, std::less<>> attempt_;                 // guarded by mu_
  // Per show, when an address its feed named as its new one was last tried
  // without moving the show there (Unix ms), and the shows trying one now.
  std::map<std::string, int64_t, std::less<>> newFeedTried_;  // guarded by mu_
  std::set<std::string, std::less<>> newFeedTrying_;          // guarded by mu_
  std::mutex newFeedFileMu_;  // serialises the writes of cfg_.NewFeedTries

  std::mutex signalMu_;  // serialises readings of the update signal

  struct DlState {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<DlJob>, std::less<>> jobs;  // guarded by mu
    std::vector<std::string> queue;                                   // guarded by mu; oldest first
    std::set<std::string, std::less<>> pending;                       // guarded by mu
    std::map<std::string, std::shared_ptr<Trashed>, std::less<>> trash;  // guarded by mu
  } dl_;

  base::http::RoundTripper& downloadClient();
  std::once_flag httpOnce_;
  std::shared_ptr<base::http::RoundTripper> http_;  // set once by downloadClient()
  base::TaskGroup wg_;  // the timer, the pass task and the download jobs
};

// ---- The episode download client ----

struct DownloadClientOptions {
  // Lets loopback destinations through (tests, never the program).
  bool AllowLoopback = false;
  base::http::TlsConfig TLS;
  // Name resolution; empty: the system's.
  base::http::ResolveFunc Resolve;
};

// The HTTP client of episode transfers: every dialled address (after name
// resolution) through stream input's blocked-address test, refused with
// streamio's ErrDestinationNotAllowed; behind the network gate; no proxy;
// connect 15 s, headers 30 s, at most 4 idle connections kept 30 s, HTTP/2
// offered; no overall time limit; at most 9 redirects followed, the answer
// to a 10th returned as it is.
std::shared_ptr<base::http::RoundTripper> newDownloadClient(DownloadClientOptions opts = {});

// The transport under that client: the same address test, gate and
// settings, but it follows no redirect, so a caller with its own redirect
// rules (the podcast art) sees every one.
std::shared_ptr<base::http::RoundTripper> newGuardedTransport(DownloadClientOptions opts = {});

// The container of an audio file's first bytes: "mp3", "m4a", "aac", "ogg",
// "opus", or "" when unknown.
std::string sniffAudio(std::string_view head);

}  // namespace sonavel::podcasts
