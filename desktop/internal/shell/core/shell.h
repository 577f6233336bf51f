// The Shell: the desktop program's central object around the application
// model. Start-up builds it with New from the App and options, fills its
// ports, and runs it; every other part of the shell adds operations to it.
//
//   auto shell = shell::New(app, {shell::WithCommands(facade)});   // facade wrapped in a switch
//   shell->Store = shell::NewLibraryStore(store);
//   shell->System = &monitor;
//   shell->UpdateCheck = [&](const base::Context& c, std::string_view v) { return vc.Check(c, v);
//   }; shell->LocalControl = [&](bool on) { controlHost->Apply(on); };
//   ...                                   // the windowing half: Run, then on the UI thread:
//   shell->AttachUI(ui);                  // posting, windows, dialogs, locale
//   shell->startAutomaticUpdateChecks();
//   shell->RunPendingLink();
//
// What this object holds now, and where the windowing half plugs in:
//   - the serial write queue (writes), the command facade (wrapped in a
//     switchFacade whose fallback is the legacy route over the App), the
//     now-playing Prefs, the facade remote, the refresh (100 ms) and tray
//     menu (1 s) throttles, the pending deep link, the update tracker and
//     the output-settings opener; New also gives the App its native file
//     dialogs, its import-link fetcher and Changed as its import hook;
//   - every controller and bridge is optional: an operation calls a member
//     only when it exists, so features still to come are simply absent.
//     The windowing half (Run, ready, the windows, the tray, quit) gives the
//     core what it lacks: AttachUI (the UI thread's post, window
//     invalidation, the panel's reveal and the main window's existence, the
//     tray menu rebuild, the dialogs, the shown locale, focus);
//     SetRefreshObservers, SetTray and SetEqualizer (what `update` feeds);
//     AttachNowPlaying (the wake of Changed and the recognised track of the
//     control socket); SetEnrich (the display names of Model); Settings
//     (made by the settings start-up, with its hooks bound); OnImport (the
//     import-link handler); initSystemCheck; and, at its end,
//     startAutomaticUpdateChecks and RunPendingLink. The options of the
//     bridges and plugin hosts, the category bridge, the logo cache and the
//     now-playing controller of New belong to that half as well.
//
// Threads: New runs on start-up's thread before the event loop. Changed,
// ControlNowPlaying, ToggleAt and the command facade may be called from any
// task. update, openLink, runLink, RunPendingLink, the update checks'
// operations, OpenAboutLink and the attach operations run on the UI thread.
// Fields that tasks read (Settings, the facade, the ports) are set before
// the tasks that read them start. The tasks the Shell starts on its own
// behalf are its own (tasks_): they capture it, and end before it goes.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "artwork/bytes.h"
#include "artwork/logos.h"
#include "base/clock.h"
#include "base/http/transport.h"
#include "base/sync.h"
#include "framework/dialogs/dialogs.h"
#include "metadata/tracker.h"
#include "platform/linux/osrelease.h"
#include "shell/core/commands.h"
#include "shell/core/discoverfeed.h"
#include "shell/core/links.h"
#include "shell/core/prefs.h"
#include "shell/core/reports_wiring.h"
#include "shell/core/settings.h"
#include "shell/core/system_check.h"
#include "shell/core/system_monitor.h"
#include "shell/core/throttle.h"
#include "shell/core/updates.h"
#include "shell/core/write_queue.h"
#include "shell/tray/tray_episode.h"
#include "ui/account_state.h"
#include "ui/status.h"
#include "ui/syscard.h"
#include "ui/usage.h"

namespace sonavel::ui {
class Panel;
}
namespace sonavel::framework::clipboard {
class Clipboard;
}

namespace sonavel::shell {

class Shell;
struct ReportMail;
class AccountSyncPort;
class AccountPort;
class linkClipboard;
class statsWorker;
class LANController;
class podBridge;
class EpisodeSink;
class ExternalHost;
class RoleHost;
class PluginManager;
struct ExternalPortSources;
struct continueEpisode;
class podSync;
class podArt;
class episodeArt;
class continueSync;
struct podArtClient;

// An option of New: sets fields of the Shell, applied in the order given.
using Option = std::function<void(Shell&)>;
// The command facade; New wraps it in a switchFacade.
Option WithCommands(std::shared_ptr<CommandFacade> facade);
// The clock of the throttles, the update ticks and the update checks'
// deadline (the system clock when not given); must outlive the Shell.
Option WithClock(base::Clock& clock);
// The podcasts bridge over the service (nothing without one), with the
// episode sink's hooks bound to it; both must outlive the Shell.
Option WithPodcasts(podcasts::Service* svc, EpisodeSink* sink);
// The runtime hosts of sandboxed plugins, each none when start-up made
// none: the installed plugins' host, its port sources and the role host of
// the bundled role modules. The plugin engine starts and stops them.
Option WithExternalHost(std::shared_ptr<ExternalHost> host);
Option WithExternalPorts(ExternalPortSources sources);
Option WithRoleHost(std::shared_ptr<RoleHost> host);
// The plugin manager of the installed plugins (must outlive the Shell);
// the settings window's plugins page and the consent window are over it.
Option WithPluginManager(PluginManager* manager);
// The station logo cache's service address, fetcher and clock (without
// this option: the product's service API); its change hook is the Shell's.
Option WithLogos(artwork::LogosConfig config);

// What the windowing half gives the core once the framework runs. Every
// member may stay empty: the core then skips what needs it (work posted
// before the UI is attached is dropped; the next refresh catches up).
struct UI {
  std::function<void(std::function<void()>)> post;  // runs work on the UI thread
  std::function<void()> invalidateAll;              // every window redraws
  // The windows that show the listening statistics redraw (the settings
  // window); when empty, every window does.
  std::function<void()> invalidateStatistics;
  std::function<bool()> mainWindow;                 // the panel window exists
  std::function<void()> reveal;                     // shows the panel
  std::function<void()> rebuildMenu;                // the tray menu, on the UI thread
  std::function<std::string()> shownLocale;         // the framework's UI language
  std::function<void()> focus;                      // brings the application forward
  std::shared_ptr<framework::dialogs::Dialogs> dialogs;
  // On the UI thread once an import flow ended (applied: the file's data is
  // in the library and the views reloaded it).
  std::function<void(bool applied)> afterImport;
};

// The observers `update` feeds after invalidating the windows, in this
// order; each is optional and reads the playback snapshot of a fresh model.
struct RefreshObservers {
  std::function<void(bool panelOpen, const playback::Snapshot&)> positionTick;
  std::function<void(const playback::Snapshot&)> recents;
  std::function<void(const playback::Snapshot&)> lastPlayed;
  std::function<void(const playback::Snapshot&)> podContent;
  std::function<void(const std::string& stationID, bool playing)> lastStation;
  std::function<void(const playback::Snapshot&)> contSync;
  std::function<void()> coverFile;
  std::function<void(const playback::Snapshot&)> tracker;
};

// The tray icon as `update` drives it (absent when the desktop has none).
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // The tooltip for the enriched model.
  virtual void SetTooltip(const app::Model& enriched) = 0;
  // Whether the animator runs.
  virtual void Animate(bool playing) = 0;
  // Sets the icon, the paused variant when `paused`.
  virtual void SetIcon(bool paused) = 0;
};

// The equalizer controller as `update` drives it.
class EqualizerPort {
 public:
  virtual ~EqualizerPort() = default;
  // The local-music equalizer sync, with the whole model.
  virtual void SyncLocal(const app::Model& m) = 0;
  // The playing station changed.
  virtual void StationChanged(const std::string& stationID) = 0;
};

// The now-playing component as the core drives it.
class NowPlayingPort {
 public:
  virtual ~NowPlayingPort() = default;
  // Wakes its task without blocking; one pending wake is as good as many.
  virtual void Wake() = 0;
  // The track its tracker recognised, and whether there is one.
  virtual std::pair<metadata::Track, bool> Current() = 0;
};

// Opens the desktop's sound settings.
class OutputOpener {
 public:
  virtual ~OutputOpener() = default;
  virtual bool Available() = 0;
  virtual base::Result<void> Open() = 0;
};
// The platform's opener (the running desktop and the programs on the path).
std::shared_ptr<OutputOpener> defaultOutputOpener();

class Shell {
 public:
  // Never fails. The App must outlive the Shell.
  friend std::unique_ptr<Shell> New(app::App& a, std::vector<Option> opts);
  friend Option WithCommands(std::shared_ptr<CommandFacade> facade);
  friend Option WithClock(base::Clock& clock);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // ---- ports start-up fills after New and before Run (any may stay empty) ----

  // The system monitor; Run attaches it and watches it.
  SystemMonitor* System = nullptr;
  // The import-link handler deep links call (New sets importFromLink).
  std::function<void(const std::string& url)> OnImport;
  // The library store: without it nothing is loaded or saved.
  std::shared_ptr<shell::Store> Store;
  // How long a paused station keeps its connection.
  std::function<void(base::Duration)> SetPauseDeadline;
  // Switches the local control socket on or off.
  std::function<void(bool)> LocalControl;
  std::string Version;
  // The version service.
  UpdateCheckFunc UpdateCheck;
  // The framework's self-updater.
  std::shared_ptr<SelfUpdater> SelfUpdate;

  // ---- controllers ----

  // The settings controller, made by the settings start-up.
  std::shared_ptr<SettingsController> Settings;
  // The now-playing switches, made by New.
  std::shared_ptr<shell::Prefs> Prefs;
  // The LAN controller, when start-up made one (a library store exists).
  std::shared_ptr<LANController> LAN;

  // ---- state other tasks read ----

  // The popup panel is shown.
  std::atomic<bool> panelOpen{false};
  // The panel stays open when it loses focus; off at the start of every run.
  std::atomic<bool> panelPinned{false};

  // ---- optional overrides (empty: the platform operation) ----

  std::function<void(const std::string& url)> openURL;
  std::function<void()> focusApp;
  std::function<std::string()> locale;
  // The opener of the sound settings; the platform's on first use.
  std::shared_ptr<OutputOpener> outputOpener;
  // Puts plain text on the clipboard; empty: the framework clipboard, made
  // on first use and kept so other programs can read what it holds.
  std::function<base::Error(const std::string&)> copyText;

  // ---- attach points of the windowing half ----

  // On the UI thread, once the framework runs.
  void AttachUI(UI ui);
  // On the UI thread.
  void SetRefreshObservers(RefreshObservers o);
  void SetTray(std::shared_ptr<TrayPort> tray);
  void SetEqualizer(std::shared_ptr<EqualizerPort> eq);
  // Before Run (before any task calls Changed).
  void AttachNowPlaying(std::shared_ptr<NowPlayingPort> np);
  // The display names and the rest the model gets before the views see it;
  // before Run.
  void SetEnrich(std::function<void(app::Model&)> enrich);

  // ---- change notice and refresh ----

  // Pokes the refresh throttle and wakes the now-playing task. Any task;
  // never blocks.
  void Changed();
  // One refresh (UI thread): invalidates the windows, then feeds the
  // observers, the tray (tooltip, paused icon when it changed, animation,
  // the menu throttle) and the equalizer (local sync, station change once
  // per station).
  void update();
  // The App's model, enriched.
  app::Model Model();
  void invalidateAll();
  // A new statistics snapshot: the windows showing it redraw.
  void statisticsChanged();

  // ---- commands ----

  // The facade every command takes: the switch, or the legacy route over
  // the App when no facade was given.
  CommandFacade& facade();
  std::shared_ptr<CommandFacade> commands() const { return cmds_; }
  // The remote the now-playing component drives.
  std::shared_ptr<facadeRemote> remote() const { return remote_; }
  // Play, pause or resume for one playback generation.
  void ToggleAt(uint64_t gen);
  // The writes of the shell, one at a time.
  writeQueue& writes() { return *writes_; }
  // Ends the Shell's own tasks (an import, a mail, a station step, an
  // update check…): refuses new ones, cancels their context and waits for
  // those under way. The windowing half calls it before its windows and
  // dialogs go, since those tasks may be asking in one; the destructor
  // calls it again. The podcast art's redraws after a backoff end first.
  // Never from one of those tasks.
  void closeTasks();
  // Starts `fn` as one of the Shell's own tasks (for the parts it holds
  // whose work reaches it); after closeTasks, drops it unrun. `fn` takes ()
  // or the tasks' context, which ends as closeTasks begins.
  template <class F>
  void startTask(std::string name, F&& fn) {
    tasks_.Start(std::move(name), std::forward<F>(fn));
  }

  // ---- the station and title actions of the global shortcuts (any thread) ----

  // The next (+1) or previous (-1) station: with a catalog and no
  // favourites, the catalog's neighbour, looked up on the task
  // "catalog.step"; else the favourites, or without any the loaded
  // stations, wrapping at both ends (the first when the playing station is
  // not among them). A lookup is dropped when playback moved to another
  // generation meanwhile, and so are its errors.
  void step(int delta);
  // A random station other than the playing one: with a catalog, one
  // catalog row on the task "catalog.random" (dropped as step's lookup is);
  // else one of the other loaded stations, drawn uniformly.
  void randomStation();
  // The playing stream's title, trimmed, to copyText (or the framework
  // clipboard); an empty title copies nothing.
  void copyTrack();
  // Puts `text` on the clipboard (copyText, else the framework clipboard).
  base::Error putText(const std::string& text);

  // ---- deep links (UI thread) ----

  // From the desktop's open-link event: runs it once the main window
  // exists, else keeps it as the pending link (a later one replaces it).
  void openLink(std::string_view text);
  void runLink(const Link& link);
  void confirmImport(const std::string& url);
  // The confirmed import link: in the task "shell.importFromLink" the App
  // downloads and previews the file, the import flow asks and applies it,
  // the imported custom stations join the App's list, then the UI's
  // afterImport runs with the outcome.
  void importFromLink(const std::string& url);
  // After an applied import (any thread but the UI's: it reads the store):
  // the custom stations the file brought join the App's list, so the panel
  // and the control socket have them at once. Set by the content bridges'
  // owner; empty: nothing.
  std::function<void()> ReloadImported;
  // Runs and forgets the pending link; the end of the ready sequence.
  void RunPendingLink();

  // ---- system ----

  // The first call decides for the life of the process.
  bool OutputSettingsAvailable();
  // Starts "outputsettings.open" when available; a failure is the fault
  // "outputsettings".
  void OpenOutputSettings();
  // Creates the system checker (the App as sink, Changed as redraw) and
  // starts its first check.
  // `checked` (may be empty) runs after each check's findings are in the model.
  void initSystemCheck(SystemCheck check, std::function<void()> checked = {});
  // Runs the check again (nothing without a checker).
  void CheckSystem();
  // The install hints of a component for this machine's release.
  std::vector<ui::SystemHint> SystemHints(std::string_view component);

  // ---- the control socket ----

  // The recognised track's title and artist; empty without one.
  std::pair<std::string, std::string> ControlNowPlaying();

  // ---- updates ----

  void startAutomaticUpdateChecks();
  // Stops the shell's polling (a tick that still fires does nothing) and
  // the self-updater subscription.
  void stopUpdateChecks();
  void CheckForUpdates();
  void OpenUpdateDownload();
  UpdateStatus updateStatus();
  bool UpdateCheckAvailable();
  bool UpdateWindowOwned();
  void applyAutoUpdate(bool on);
  void fillUpdater(SettingsModel& m);
  void setAutoDownload(bool on);

  // ---- about links ----

  void OpenAboutLink(std::string_view name);
  // The shell's language tag: the locale hook, else the framework's.
  std::string localeTag();

  // Problem reports and station requests by mail: the pre-filled mail is
  // shown for confirmation, then opened through its mailto address. Each
  // returns at once (the asking runs in a task of its own).
  void ReportProblem(const std::string& stationID, const std::string& code);
  void RequestStation(const std::string& text);
  void ReportAppProblem();
  // The mail's prompt (message, detail, confirm, cancel) and opener; empty:
  // the native message box and xdg-open. The opener says whether a mail
  // program took the address; where none did, a second prompt offers the
  // address and the text for the clipboard.
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      confirmMail;
  std::function<bool(const std::string&)> openMail;

  // ---- account sync, listening statistics and the discover feed ----
  // (ports set by start-up before Run; operations from any thread unless said)

  // The account-sync port (the AccountSyncHost); null: none.
  std::shared_ptr<AccountSyncPort> AccountSync;
  // The account controller (an AccountPort, usually also an
  // AccountManagePort); null: no account section.
  std::shared_ptr<AccountPort> Account;
  // Whether the settings window has the keyboard focus.
  std::atomic<bool> settingsFocused{false};
  // Puts device links and secrets on the clipboard for a while; made on the
  // first link copy when start-up gave none. UI thread.
  std::shared_ptr<linkClipboard> LinkClipboard;
  // The account section's record: the zero record without an account port.
  ui::AccountState accountSnapshot();
  // Asks whether accounts are offered and reloads the device list.
  void checkAccount();
  // The statistics collector; null: no statistics.
  std::shared_ptr<stats::Collector> Stats;
  // What start-up gives the discover feed.
  DiscoverFeedPorts DiscoverFeed;
  // The podcasts bridge's service while the podcast feature is on, the
  // last-played list, the podcast-sync gate flag and the current popular
  // block (empty: the App's); each may stay empty.
  podcastPortFunc DiscoverPodcasts;
  std::function<std::vector<lastPlayedEntry>()> LastPlayed;
  std::function<bool()> PodcastSyncGate;
  std::function<app::PopularBlock()> PopularBlock;
  // Where the feed keeps its state file; empty: no file.
  std::filesystem::path DiscoverStateDir;

  // Starts the statistics worker once (with a collector); start-up's wiring.
  void StartStats();
  // Asks the worker for a reset without blocking, then Changed.
  void ResetStatistics();
  // The worker's snapshot; a zero Usage (not ready) before the first.
  ui::Usage UsageSnapshot();
  // The quit path: closes the worker (a last sample and flush).
  void closeStats();
  // The ready sequence (UI thread): builds the feed provider once, when the
  // Stations port is set, and the guest statistics uploader once, when the
  // GuestStats port and a collector are.
  void initDiscoverFeed();
  // The provider's feed; the zero record without one.
  ui::DiscoverFeed discoverFeed();
  void discoverTilePlayed(std::string_view kind, std::string_view id);
  // The settings' DiscoverPersonalize hook: refreshes the feed.
  void discoverPersonalizeChanged();
  // The setting "analytics"; false without a settings controller.
  bool AnalyticsConsent();
  // One guest statistics upload ("shell.guestStats", 120 s) unless one runs.
  void runGuestStats();
  // Every panel opening: the guest upload and a feed refresh.
  void discoverPanelOpened();
  std::shared_ptr<discoverfeed::Provider> discoverProvider() const { return dfeed_.load(); }
  std::shared_ptr<discoverfeed::GuestUploader> guestUploader() const { return guestUp_.load(); }
  std::shared_ptr<statsWorker> statsWork();

  // ---- podcasts (podcmds.cpp); each does nothing without a bridge ----

  friend Option WithPodcasts(podcasts::Service* svc, EpisodeSink* sink);
  // The podcasts bridge; null while podcasts are off. Set by the option.
  std::shared_ptr<podBridge> pod;
  // The runtime hosts, set by their options (each may be null).
  std::shared_ptr<ExternalHost> extHost;
  std::shared_ptr<ExternalPortSources> extPorts;
  std::shared_ptr<RoleHost> roleHost;
  // The plugin manager, set by its option (null: plugins are unavailable).
  PluginManager* pluginMgr = nullptr;
  // The station logos of the rows, the hero and the tiles, made by New;
  // failed ones are fetched again when the network comes back.
  std::shared_ptr<artwork::Logos> logos;
  artwork::LogosConfig logosConfig;  // set by WithLogos, read by New
  // Network status and free space of the download folder (either may be
  // empty); the folder of the shell's state files ("lastcontent.json").
  // The podcast tasks read the two functions from the start on, so once
  // New returned they are set under podPortsMu_ (wirePodcastPorts,
  // SetPodFreeSpace).
  std::function<bool()> PodOnline;
  std::function<int64_t()> PodFreeSpace;
  void SetPodFreeSpace(std::function<int64_t()> f);
  std::filesystem::path PodStateDir;
  // The continue-listening list's episodes (empty: no continue sync).
  std::function<std::vector<continueEpisode>()> ContinueShelf;

  // The podcast screens' view; none without a bridge.
  std::optional<ui::PodView> podView();
  // The tray's episodes to continue and whether any show is followed.
  std::vector<PodMenuItem> PodMenu();
  bool PodSubscriptions();
  // Plays an episode from its stored position at its show's speed; returns
  // at once.
  void PlayEpisode(const std::string& key);
  void QueueEpisodeNext(const std::string& key);
  void QueueEpisodeLast(const std::string& key);
  void RemoveFromQueue(const std::string& key);
  void ClearQueue();
  // Back 15 s for a negative duration, else forward 30 s.
  void SkipBy(base::Duration d);
  // Sets the rate and remembers it (0.5 to 3.0) for the playing show.
  void SetSpeed(double rate);
  void SetSleepAtEndOfEpisode(bool on);
  // At start: the last unfinished episode prepared paused, unless a
  // station played last.
  void RestoreLastEpisode();
  // Whether the last content was an episode that can still be continued.
  bool episodeLeads();
  // Show pages, search, subscriptions, marks and downloads: each returns at
  // once; results reach the view through the bridge.
  void OpenShow(const std::string& key);
  void CloseShow();
  void OpenFeedURL(const std::string& address);
  void SearchPodcasts(const std::string& query);
  void SearchPodcastsIn(const std::string& query, int cat);
  void SetSubscribed(const std::string& key, bool on);
  void UnsubscribeAndDelete(const std::string& key);
  void MarkShowPlayed(const std::string& key);
  void MarkEpisodePlayed(const std::string& key, bool played);
  void Download(const std::string& key);
  void PauseDownload(const std::string& key);
  void ResumeDownload(const std::string& key);
  void CancelDownload(const std::string& key);
  void DeleteDownload(const std::string& key);
  void UndoDeleteDownload(const std::string& key);
  // A manual refresh of every followed show.
  void RefreshPodcasts();
  // The playing episode for the player views; none unless one plays.
  std::optional<ui::FileNow> podFile();
  // Follows or unfollows the playing episode's show (the text is unused).
  void ToggleSubscription(const std::string& text);
  // The directory's categories (the cached ones at once) and trending shows.
  void LoadPodcastCategories();
  void LoadPodcastTrending(const std::string& lang, int cat);
  // Episode images are switched off (the show cover still shows).
  std::atomic<bool> epImagesOff{false};

  // ---- reports and telemetry (reports_wiring.cpp) ----

  // The usage analytics port; none: nothing is reported. Set before Run:
  // the usage events take it (and Usage) at their first call.
  std::shared_ptr<shell::Telemetry> Telemetry;
  // The crash-report flow (NewSessionReports); none: no reports, no offer.
  std::shared_ptr<CrashReports> Reports;
  // Where the usage events look stations, favourites and result counts up
  // before the App (each may stay empty), and the guest statistics
  // uploader's sign-in note. Set before Run.
  UsagePorts Usage;

  // The ready step's part (UI thread): with Reports and Settings, binds the
  // flow (report window, session, displays and popular locale, the offer
  // switch "crashReportOffer") and runs the offer after 5 s in
  // "shell.crashOffer"; then makes the playback tracker and, with a
  // Telemetry, reports the app opened.
  void readyReports(ReportsReady r);
  // The update pass: one playback snapshot to the tracker.
  void observePlayback(const playback::Snapshot& s);
  // The now-playing track callback: the track to the tracker, unchanged.
  void trackChanged(const metadata::Track& t);
  // The sleep-timer command: the facade's timer, then the tracker's mark
  // (zero or negative: cancelled).
  void SetSleepTimer(base::Duration d);
  // The system monitor's watch: sleep gives the tracker the stop hint
  // "system"; network up or changed refreshes.
  void systemEvent(playback::SystemEvent ev);
  // The quit sequence, before the App quits: the last stop ("app_quit").
  void quitTelemetry();
  // The settings controller's reports (settingEventFor names the key).
  void settingChanged(const std::string& name);
  void applyConsent(bool on);
  // The account controller's session observer.
  void AccountEvent(int kind, std::string_view accountID, std::string_view code, bool restored);
  bool favoriteNow(const std::string& stationID);
  void favoriteChanged(const std::string& stationID, bool added);
  void favoriteToggled(const std::string& stationID, bool before);
  // Counts the results (3 s at most) on the calling task.
  void searchPerformed(const std::string& query);
  // The favourite toggle and search commands with their reports; the
  // search's report runs in the task "shell.searchReport".
  void toggleFavoriteReported(const std::string& stationID);
  void recordSearchReported(const std::string& query);
  // Binds the settings hooks Analytics and SettingChanged (those still
  // empty) to applyConsent and settingChanged.
  void bindUsageHooks(SettingsHooks& h);
  // The station events carry: the App's current station when it has that
  // ID; the lookup ports' or the App's station; a custom-station ID found
  // nowhere gives an empty info.
  std::optional<StationInfo> currentStationInfo(std::string_view stationID);
  std::optional<StationInfo> stationInfoByID(std::string_view stationID);
  // Null until readyReports.
  std::shared_ptr<PlaybackTracker> tracker() const { return tracker_.load(); }

  // ---- LAN library commands (lan_commands.cpp; UI thread, return at once) ----

  // Browsing goes to the LAN controller's browse state and does nothing
  // without one; LANTrust then answers no error. LANToggleStar runs on the
  // write queue. The playback commands go to the App.
  void LANOpenList(const app::LANList& list);
  void LANLoadMore(const app::LANList& list);
  void LANJump(const app::LANList& list, const std::string& letter);
  void LANPush(const app::LANContextKind& kind, const std::string& id);
  void LANLoadMorePage();
  void LANPop();
  void LANRetry();
  void LANSearch(const std::string& query);
  void LANToggleStar(const app::LANStarKind& kind, const std::string& id);
  base::Result<void> LANTrust(bool accept, const std::string& address,
                              const std::string& fingerprint);
  void PlayLANContext(const app::LANContextKind& kind, const std::string& id,
                      const std::string& trackID, bool shuffle);
  void PlayLANTrack(const playback::TrackInfo& track);
  void LANPlayNext(const playback::TrackInfo& track);
  void LANAddToQueue(const playback::TrackInfo& track);
  void LANNext();
  void LANPrevious();
  void LANRemoveUpNext(int index);
  void LANClearUpNext();
  void ResumeLANQueue();
  void StopLANChannel();
  void PlayLANChannel(const app::LANChannel& channel);

  // ---- podcast sync, pictures, episode page and panel (podwire.cpp) ----

  // The folder finished downloads go to (the settings window shows it) and
  // the podcast art HTTP client (none: no show covers, no episode images).
  std::filesystem::path PodDownloadsDir;
  std::shared_ptr<podArtClient> PodArtClient;
  // Shows the podcasts (false) or the downloads page (true) of the panel,
  // on the UI thread; set by the ready sequence.
  std::function<void(bool downloads)> PodPanel;
  // The view the panel draws, shared and never changed; null without a
  // bridge.
  std::shared_ptr<const ui::PodView> podShared();
  // The podcast sync gate from the account's features: open exactly when
  // account sync and podcast sync are both offered. Any thread, any time
  // (the gate is kept until the port exists).
  void SetPodcastSync(bool open);
  // Whether that gate is open now (the discover feed's podcast-sync
  // signal). Any thread.
  bool PodcastSyncOpen();
  // Builds the podcast sync port when the bridge and a store with the
  // ledger's podcast operations exist (the ready sequence).
  void wirePodSync();
  std::shared_ptr<podSync> podSyncPort();
  // The ready sequence's podcast part (UI thread): the panel's Pod, File
  // and art hooks, the sync port, the art caches. Nothing without a bridge.
  void readyPodcasts(ui::Panel& panel);
  // The picture of the playing episode for now playing: its own image once
  // fetched, else its show's cover; nothing for any other key.
  artwork::Bytes podEpisodeArt(const std::string& key);
  std::shared_ptr<podArt> showArt() const { return podArt_; }
  std::shared_ptr<episodeArt> episodeImages() const { return epArt_; }
  // The episode page.
  void OpenEpisode(const std::string& key);
  void CloseEpisode();
  // Move the panel to the podcasts or the downloads, then show it; these
  // work without a bridge too.
  void OpenPodcasts();
  void ManageDownloads();
  // The settings window's podcast part; untouched without a bridge.
  void fillPodcasts(SettingsModel& m);
  // Lets an episode known only from the continue shelf be played: the
  // shelf is read on the UI thread for the play task.
  void connectContinueShelf(std::shared_ptr<continueSync> cs);
  // Start-up's part once the shell exists (after WithPodcasts): the state
  // and downloads folders, the network status, the free space of the
  // downloads' file system, the art client over `artTransport`, and the
  // last episode restored on the task "podcasts.restore".
  struct PodcastPorts {
    std::filesystem::path StateDir, DownloadsDir;
    std::function<bool()> Online;
    std::shared_ptr<base::http::RoundTripper> ArtTransport;
  };
  void wirePodcastPorts(PodcastPorts p);

 private:
  // Asks for the mail and opens it when confirmed (in the caller's task).
  void runMail(const std::string& locale, const ReportMail& mail);
  // A question of two buttons (message, detail, confirm, cancel) through
  // confirmMail, else the native message box; true when confirmed. Blocks:
  // call it from a task.
  bool askUser(const std::string& message, const std::string& detail, const std::string& yes,
               const std::string& no);
  // Where nothing opened `url` (no browser is set, or it would not start):
  // says so, and offers the address for the clipboard (in the caller's
  // task).
  void offerAddress(const std::string& locale, const std::string& url);
  Shell(app::App& a, std::unique_ptr<writeQueue> writes);
  std::shared_ptr<const UI> ui() const { return ui_.load(); }
  void post(std::function<void()> fn);
  bool selfUpdateActive();
  void updateTick();
  void armUpdateTick(base::Duration d);
  void armSleepTick(base::Duration left);
  void openAddress(const std::string& url);
  // CheckForUpdates; `asked`: by the person, who then sees "Checking for
  // updates…" for kCheckingShown at least (a periodic tick shows it only
  // while the check runs).
  void checkForUpdates(bool asked);

  app::App& app_;
  const std::unique_ptr<writeQueue> writes_;
  // The tasks the Shell starts that reach it; closed first when it goes.
  base::TaskScope tasks_;
  // The framework clipboard copyTrack uses without copyText; made on first use.
  std::mutex clipMu_;
  std::shared_ptr<framework::clipboard::Clipboard> clip_;  // guarded by clipMu_
  base::Clock* clock_ = &base::SystemClock();              // set by options, then immutable
  std::shared_ptr<CommandFacade> cmds_;        // set by New, then immutable; may be null
  std::shared_ptr<CommandFacade> legacy_;      // immutable
  std::shared_ptr<facadeRemote> remote_;       // immutable
  std::unique_ptr<throttle> refresh_;          // immutable after New
  std::unique_ptr<throttle> menuRefresh_;      // immutable after New
  std::atomic<std::shared_ptr<const UI>> ui_;  // set on the UI thread, read anywhere
  // Set by the Desktop while tasks started before it (the LAN's) already
  // send change notices.
  std::atomic<std::shared_ptr<NowPlayingPort>> np_;
  std::function<void(app::Model&)> enrich_;  // set before the tasks that read it start

  // UI thread only.
  RefreshObservers observers_;
  std::shared_ptr<TrayPort> tray_;
  std::shared_ptr<EqualizerPort> eq_;
  bool trayPaused_ = false;
  std::string lastStation_;
  std::optional<Link> pendingLink_;
  base::Timer updateTimer_;
  // Holds a check's outcome back until "Checking for updates…" has shown
  // for kCheckingShown: a check that fails at once would otherwise change
  // nothing a person sees.
  base::Timer updateShown_;
  // The refresh that follows when the tray's count of sleep minutes drops.
  base::Timer sleepTick_;
  base::MonoTime sleepTickAt_{};
  bool updatePolling_ = false;
  std::function<void()> stopSelfUpdate_;

  std::atomic<bool> updatesStopped_{false};

  // The shell's own version checks.
  struct updateTracker {
    std::mutex mu;
    UpdateState state = UpdateState::kNone;  // guarded by mu
    std::string latest;                      // guarded by mu
    std::string url;                         // guarded by mu
  } updChk_;

  std::once_flag outputOnce_;
  bool outputOK_ = false;  // written once under outputOnce_

  std::unique_ptr<systemChecker> checker_;  // UI thread

  void buildDiscoverFeed();
  std::mutex statsMu_;
  std::shared_ptr<statsWorker> statsWork_;  // guarded by statsMu_
  // The same worker for the change notice, which must not take a lock;
  // set once, and the worker lives as long as the Shell.
  std::atomic<statsWorker*> statsWake_{nullptr};
  std::atomic<std::shared_ptr<discoverfeed::Provider>> dfeed_;         // set once by the UI thread
  std::atomic<std::shared_ptr<discoverfeed::GuestUploader>> guestUp_;  // set once by the UI thread
  // A guest upload task runs; shared with the task, which may outlive the Shell.
  const std::shared_ptr<std::atomic<bool>> guestBusy_ = std::make_shared<std::atomic<bool>>(false);
  std::once_flag releaseOnce_;
  platform::linux::OSRelease osRelease_;  // written once under releaseOnce_

  void queueOp(std::function<base::Result<void>(const base::Context&, podcasts::Service&)> step);
  void rememberSpeed(double rate);
  // `began`: what played as the request began (the kind, and the station ID
  // or episode key).
  // Fetches the feed of an episode known only from the continue list and
  // stores it; the start position and row, or none (the failure shown).
  std::optional<std::pair<base::Duration, podcasts::store::EpisodeRow>> resolveSyncedEpisode(
      const base::Context& ctx, const std::string& key);
  void playEpisodeTask(const std::string& key, uint64_t seq,
                       const std::pair<playback::ContentKind, std::string>& began);
  // Counts PlayEpisode requests (and other content chosen since): a play
  // task hands its episode over only while it is still the latest.
  std::atomic<uint64_t> podPlaySeq_{0};

  UsageEvents& usage();
  std::atomic<std::shared_ptr<PlaybackTracker>> tracker_;  // set by readyReports
  std::once_flag usageOnce_;
  std::unique_ptr<UsageEvents> usage_;  // made once under usageOnce_
  std::mutex searchMu_;                 // one search report at a time

  void attachPodSync(std::shared_ptr<podSync> port);
  std::mutex podSyncMu_;
  std::shared_ptr<podSync> podSync_;  // guarded by podSyncMu_
  bool podSyncGate_ = false;          // guarded by podSyncMu_
  // The podcasts bridge's first rebuild at the end of New and its close
  // before the Shell goes, set by WithPodcasts: the core knows the bridge
  // only as a pointer.
  std::function<void()> podStart_, podClose_;  // set by the option, then immutable
  std::mutex podPortsMu_;                      // guards PodOnline and PodFreeSpace
  std::shared_ptr<podArt> podArt_;             // set once by readyPodcasts
  std::shared_ptr<episodeArt> epArt_;          // set once by readyPodcasts
  std::function<void()> podArtClose_;          // set once by readyPodcasts: podArt_'s close
};

std::unique_ptr<Shell> New(app::App& a, std::vector<Option> opts);

// Pins or unpins the popup (a pinned popup stays open when it loses the
// focus and keeps its height). A run starts unpinned. A change pokes the
// refresh and wakes now playing; true when the value changed. Any thread.
bool SetPanelPinned(Shell& s, bool on);

// Starts xdg-open with the address as its only argument and reaps it in
// "shell.openMailWait"; a failure to start is the fault "openmail".
void openMailTo(const std::string& address);

// Runs xdg-open with the mailto address and waits for it: true when it ended
// well (a mail program took the address). A failure to start is the fault
// "openmail"; xdg-open ends with an error where no mail program is set.
// Blocks: call it from a task.
bool mailOpened(const std::string& address);

}  // namespace sonavel::shell
