// The desktop program: builds every long-lived object in one fixed order on
// the starting thread, hands them to the Shell, runs the Shell until quit
// and closes what it built, last built first. It reads no options of its
// own: its arguments are links for the single running instance.
//
// Folders: $XDG_CONFIG_HOME/Sonavel (library partitions, catalog,
// podcasts.db and its "Downloads", analytics, lan-device.json, local-network
// approvals, the window mode), $XDG_CACHE_HOME/Sonavel/episodes (partial
// episode files), $XDG_STATE_HOME/sonavel (logs), $XDG_RUNTIME_DIR (lock
// and sockets).
#include <fmt/format.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "account_wiring.h"
#include "accountsync/service.h"
#include "analytics_wiring.h"
#include "app/adapters.h"
#include "app/app.h"
#include "artwork/finder.h"
#include "artwork/itunes.h"
#include "artwork/musicbrainz.h"
#include "audioout/device.h"
#include "audioout/pactl/pactl.h"
#include "base/clock.h"
#include "base/dbus/connection.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/http/transport.h"
#include "base/loaded_objects.h"
#include "base/process/process.h"
#include "base/shared_object.h"
#include "base/sync.h"
#include "base/task.h"
#include "buildinfo/buildinfo.h"
#include "catalog/folder.h"
#include "catalog/reader.h"
#include "catalog_updates.h"
#include "category_wiring.h"
#include "contracts/flakeid/flakeid.h"
#include "control_wiring.h"
#include "diag/builders.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "diag/rtstats/rtstats.h"
#include "diag/task.h"
#include "diag_session.h"
#include "fatal.h"
#include "feature_latches.h"
#include "framework/app/application.h"
#include "framework/app/stop_signals.h"
#include "framework/clipboard/clipboard.h"
#include "framework/instance/instance.h"
#include "framework/notify/notify.h"
#include "framework/ui/controls.h"
#include "framework/updater/updater.h"
#include "gate_window.h"
#include "geo/country_client.h"
#include "lan_wiring.h"
#include "lanclient/policy.h"
#include "libplugin_wiring.h"
#include "library/partition.h"
#include "library/store.h"
#include "netgate/netgate.h"
#include "platform/host/host.h"
#include "platform/linux/locale.h"
#include "platform/linux/mpris.h"
#include "platform/linux/secret_service.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "plugin_wiring.h"
#include "plugins/artwork/artwork.h"
#include "plugins/localmusic/controller.h"
#include "podcast_wiring.h"
#include "podcasts/service.h"
#include "shell/composition/app_bridge.h"
#include "shell/composition/localmusic.h"
#include "shell/content/custom_stations.h"
#include "shell/content/enrich.h"
#include "shell/content/history.h"
#include "shell/content/local_music.h"
#include "shell/content/localnet_gate.h"
#include "shell/content/station_logins.h"
#include "shell/content/streamcheck.h"
#include "shell/content_bridges.h"
#include "shell/core/commands.h"
#include "shell/core/discoverfeed.h"
#include "shell/core/fault.h"
#include "shell/core/links.h"
#include "shell/core/reports_wiring.h"
#include "shell/core/settings.h"
#include "shell/core/shell.h"
#include "shell/core/system_monitor.h"
#include "shell/core/updates.h"
#include "shell/desktop.h"
#include "shell/lan/lanbrowsestate.h"
#include "shell/lan/landevice.h"
#include "shell/lan/lansettings.h"
#include "shell/late_dialogs.h"
#include "shell/nowplaying/coverfiles.h"
#include "shell/nowplaying/local_covers.h"
#include "shell/nowplaying/nowplaying.h"
#include "shell/panel_commands.h"
#include "shell/plugins/ext_host_adapters.h"
#include "shell/plugins/plugin_engine.h"
#include "shell/podcasts/podsink.h"
#include "shell/reports/telemetry.h"
#include "shell/settings/account_section.h"
#include "shell/skins/storage.h"
#include "shell_hooks.h"
#include "shell_wiring.h"
#include "stats/collector.h"
#include "sync_wiring.h"
#include "system_check_child.h"
#include "system_facts.h"
#include "system_services.h"
#include "ui/plugin_strings.h"
#include "version_gate.h"

namespace {

namespace fs = std::filesystem;
using namespace sonavel;

void fault(std::string_view op, const base::Error& err) {
  diag::Emit(diag::Fault({.Code = "internal", .Component = std::string(op), .Err = err}));
}

// The local-music controller's hooks in the registry's form: an error
// the controller returns fails the hook.
pluginhost::Lifecycle localMusicLifecycle(plugins::localmusic::Controller& c) {
  auto hook = [](std::function<base::Error(const base::Context&)> f) -> pluginhost::HookFunc {
    if (!f) return {};
    return [f = std::move(f)](const base::Context& ctx) -> base::Result<void> {
      if (base::Error err = f(ctx)) return err;
      return base::Ok();
    };
  };
  plugins::localmusic::Lifecycle l = c.Lifecycle();
  return {.Start = hook(l.Start), .Ready = hook(l.Ready), .Stop = hook(l.Stop)};
}

std::string getenvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// Closes run in reverse order on every normal way out. With `say` set
// (test builds), each says "close <name>" as it begins.
class closes {
 public:
  void arm(std::string name, std::function<void()> fn) {
    fns_.emplace_back(std::move(name), std::move(fn));
  }
  void run() {
    while (!fns_.empty()) {
      auto [name, fn] = std::move(fns_.back());
      fns_.pop_back();
      if (say) say("close " + name);
      if (fn) fn();
    }
  }
  ~closes() { run(); }

  std::function<void(const std::string&)> say;

 private:
  std::vector<std::pair<std::string, std::function<void()>>> fns_;
};

// Gives back the heap freed so far and the pages of code and read-only data
// the process holds; what runs next maps again only what it runs.
void releaseUnused() {
  base::ReleaseLoadedPages();
  ::malloc_trim(0);
}

#ifdef SONAVEL_TEST_ENDPOINTS
// A line on standard output at once (the tests' marks).
void sayLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A worker that touches a page nobody may: the tests' crash in the middle
// of the quit. The quit goes on as soon as the worker's report has begun
// (its first line is in the session's fatal file), not waiting for its end.
[[gnu::noinline]] void faultInWorker(const startup::DiagSession& session) {
  std::shared_ptr<diag::Log> log = session.Log();
  if (!log) return;
  const fs::path fatal = log->Crashes().FatalPath(log->SID());
  diag::StartTask("test.faultAtQuit", [] {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  });
  for (int waited = 0; waited < 10000; ++waited) {
    std::error_code ec;
    if (fs::file_size(fatal, ec) > 0 && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
#endif

struct loadedCatalog {
  std::vector<catalog::Station> stations;
  app::AliasMap aliases;
  app::TakenDownMap takenDown;
  std::string revision;
  std::shared_ptr<catalog::Catalog> open;  // kept for the catalog query
};

// The favourites a long library shows before the rest of its custom
// stations are read: more than a panel and the tray's ten names show.
constexpr size_t kFirstPage = 200;

// What the rest of a long library's custom stations wait for before they
// join the App's list: the panel's first frame, a command that needs them,
// or the quit; at most a few seconds, when no frame comes.
class startLoadGate {
 public:
  void open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(3), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

base::Result<loadedCatalog> loadInstalled() {
  SONAVEL_ASSIGN_OR_RETURN(auto folder, catalog::DefaultFolder());
  catalog::Store store = catalog::NewStore(folder);
  SONAVEL_RETURN_IF_ERROR(store.EnsureSeed());
  SONAVEL_ASSIGN_OR_RETURN(auto cat, store.OpenActive());
  loadedCatalog l;
  SONAVEL_ASSIGN_OR_RETURN(l.stations, cat->Stations());
  SONAVEL_ASSIGN_OR_RETURN(auto aliases, cat->Aliases());
  for (auto& [k, v] : aliases) l.aliases.emplace(k, v);
  SONAVEL_ASSIGN_OR_RETURN(auto down, cat->TakenDown());
  for (const auto& id : down) l.takenDown.emplace(id, true);
  l.revision = cat->Revision();
  l.open = std::move(cat);
  return l;
}

// The custom station `id` among `customs`, as the catalog's form of it.
std::optional<catalog::Station> customOf(const std::string& id,
                                         const std::vector<library::CustomStation>& customs) {
  for (const library::CustomStation& cs : customs) {
    if (cs.ID == id) return shell::customCatalogStation(cs);
  }
  return std::nullopt;
}

// The stream of start-up's link to the custom station `id`, opened while
// the catalog still loads: only as the link's own open would be made
// without asking (online, the station among `customs`, its address
// approved for the local network). Null otherwise. Any thread.
std::shared_ptr<playback::EarlyStream> openEarly(const std::string& id,
                                                 const std::vector<library::CustomStation>& customs,
                                                 const fs::path& progCfg) {
  if (netgate::ProcessGate().Offline()) return nullptr;
  std::optional<catalog::Station> st = customOf(id, customs);
  if (!st || st->StreamURL.empty() ||
      !shell::LocalNetworkGate(progCfg, {}).Approved(st->ID, st->StreamURL)) {
    return nullptr;
  }
  return playback::OpenEarly(
      {.URL = st->StreamURL, .Gen = playback::Snapshot{}.Gen + 1, .TrustOrigin = true});
}

}  // namespace

// The run's diagnostic session, for the top-level crash handler.
static std::shared_ptr<startup::DiagSession> gSession;

static int run(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // A logout's SIGTERM or a Ctrl+C while the program starts waits for the
  // desktop, which then quits in order: ended at once, the run would count
  // as a crash at the next start, and two such runs in a row offer a crash
  // report for a program that only did as it was told.
  framework::app::StopSignals::Hold();

  // Network gate first: no connection of this program can be made before
  // the offline decision is taken.
  netgate::InstallDefault();
  lanclient::PolicyResult policy = lanclient::ReadPolicy(lanclient::PolicyPath());
  std::string userCfg;
  if (auto c = base::files::ConfigHome()) userCfg = c->string();
  const fs::path progCfg = userCfg.empty() ? fs::path("Sonavel") : fs::path(userCfg) / "Sonavel";
  shell::ApplyEarlyGate(
      netgate::ProcessGate(),
      shell::ReadLANDeviceSettings(userCfg.empty() ? fs::path() : progCfg / "lan-device.json"),
      policy);
  if (policy.State == lanclient::PolicyState::kRead && policy.Policy.Locked("access_token")) {
    base::StartTask("lan-policy-token", [p = policy.Policy] {
      platform::linux::SecretService ss;
      lanclient::PlatformSecretStore store(ss);
      (void)lanclient::ResolveToken(&store, p);
    });
  }

  // The diagnostic session and the crash handler.
  const std::string version(buildinfo::kVersion);
  std::shared_ptr<startup::DiagSession> session =
      startup::newDiagSession({}, version, platform::linux::UILanguage());
  diag::InstallCrashHandlers();
  gSession = session;
  // A library opened at its first use (the windows, the sound output) that
  // turns out missing ends the run with status 127: the run says so in its
  // log and ends its session, so that the next start takes it for what it
  // is, not for a crash to report.
  base::SetMissingSharedObjectHook([](const char* soname, const char* what) {
    if (std::shared_ptr<startup::DiagSession> s = gSession) {
      shell::fault("library", "internal", base::Errorf("{}: {}", soname, what));
      s->End("");
    }
  });
#ifdef SONAVEL_TEST_ENDPOINTS
  if (!getenvText("SONAVEL_TEST_PANIC").empty()) throw std::runtime_error("test panic at start");
  // A road test that answers a toast reads it first, at whatever speed the
  // machine allows.
  if (!getenvText("SONAVEL_TEST_KEEP_TOASTS").empty()) framework::ui::KeepToasts(true);
#endif
  std::function<void(std::string_view)> endLog = [session](std::string_view reason) {
    session->End(reason);
  };
#ifdef SONAVEL_TEST_ENDPOINTS
  // Test builds: a worker fails as the quit's steps begin ("quit") or right
  // after the session has ended ("ended").
  const std::string faultAtQuit = getenvText("SONAVEL_TEST_FAULT_AT_QUIT");
  if (faultAtQuit == "ended") {
    endLog = [session](std::string_view reason) {
      session->End(reason);
      faultInWorker(*session);
    };
  }
#endif

  // One running program per user: a later start hands its command line
  // over and ends before it touches anything of the running one.
  auto inst = framework::instance::Instance::Acquire({.args = args});
  if (!inst) startup::fatalExit("instance", inst.error());
  if (!*inst) return 0;
  // The relocation tables of the program and of the libraries it links
  // were read once, as they loaded, and are done with. A later start ended
  // above without giving them back: it ends at once, and gives back all.
  base::ReleaseRelocationTables();
  // The version check below makes this run's first request: the HTTP
  // client's library loads beside the session's start instead of inside
  // the check. A later start, which only hands its links over, ended above
  // without it.
  base::http::OpenClientAhead();
  // This run owns the user's files now: its log opens, and how the last run
  // ended is judged before this one marks itself as running.
  session->Start();
  std::shared_ptr<diag::Log> log = session->Log();
#ifdef SONAVEL_TEST_ENDPOINTS
  // Test builds: a stop signal comes once the run is marked as running,
  // long before the desktop can quit.
  if (!getenvText("SONAVEL_TEST_STOP_AT_START").empty()) ::raise(SIGTERM);
#endif

#ifdef SONAVEL_TEST_ENDPOINTS
  // Test builds: a loopback service signs with its own CA, which every
  // client on the default transport then trusts (and only it).
  if (std::string ca = getenvText("SONAVEL_TEST_SERVICE_CA"); !ca.empty()) {
    base::http::TransportOptions o;
    o.tls.caFile = ca;
    base::http::SetDefaultTransport(base::http::Transport::New(std::move(o)));
  }
#endif

  // Import-link downloads trust the same test CA.
  std::optional<base::http::TlsConfig> testTLS;
#ifdef SONAVEL_TEST_ENDPOINTS
  if (std::string ca = getenvText("SONAVEL_TEST_SERVICE_CA"); !ca.empty()) {
    testTLS.emplace();
    testTLS->caFile = ca;
  }
#endif

  // Version check.
  {
    std::string origin;
#ifdef SONAVEL_TEST_ENDPOINTS
    origin = getenvText("SONAVEL_TEST_SERVICE_ORIGIN");
#endif
    startup::versionOutcome vo =
        startup::checkVersion(startup::newVersionCheckClient(origin), version);
    if (vo.showGate) {
      // Only the gate window: nothing of the player is built.
      std::string locale = platform::linux::UILanguage();
      startup::gateHooks hooks;
      // The guard's end of a gate whose UI thread never took the quit is a
      // forced quit, as in the player's run: the session's end is waited
      // for as briefly as there (a hung write must not keep the process),
      // and the desktop tools still at work go too.
      hooks.forcedEnd = [endLog](int status) {
        struct ending {
          std::mutex mu;
          std::condition_variable cv;
          bool done = false;  // guarded by mu
        };
        auto e = std::make_shared<ending>();
        diag::StartTask("versiongate.forced", [e, endLog] {
          endLog("forced");
          std::scoped_lock lock(e->mu);
          e->done = true;
          e->cv.notify_all();
        });
        {
          std::unique_lock lock(e->mu);
          e->cv.wait_for(lock, std::chrono::milliseconds(200) * base::kCheckerSlowdown,
                         [&] { return e->done; });
        }
        base::process::EndRuns();
        diag::ExitNow(status);
      };
#ifdef SONAVEL_TEST_ENDPOINTS
      // With SONAVEL_TEST_HOLD_UI set, the gate's UI thread stops for good
      // once its window is shown.
      if (!getenvText("SONAVEL_TEST_HOLD_UI").empty()) {
        hooks.shown = [] {
          sayLine("ui held");
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        };
      }
#endif
      if (auto g = startup::runVersionGate(vo.result, version, locale, std::move(hooks)); !g) {
        startup::fatalExit("version check failed", g.error());
      }
      session->End("quit");
      return 0;
    }
  }

  // The guest library opens, and its custom stations are read, beside the
  // catalog's load: the health check of a long library's file and the read
  // of its stations then cost the start only what outlasts the catalog.
  // Nothing else touches the file until the App takes the store below.
  // With more favourites than a first page, only the custom stations of
  // that page are read here; the rest follow on a task once the panel is
  // up (the App's station load).
  struct guestLibrary {
    std::unique_ptr<library::Store> store;
    base::Error err;
    std::vector<library::CustomStation> customs;
    bool firstPage = false;  // customs holds those of the first page only
    // The stream of this start's custom station link, opening already.
    std::shared_ptr<playback::EarlyStream> early;
  };
  // Of this start's links only the last runs (the one pending slot).
  std::optional<shell::Link> lastLink;
  for (const std::string& arg : args) {
    if (auto l = shell::ParseLink(arg)) lastLink = *std::move(l);
  }
  // A custom station's address is known once the library is read, and the
  // station's server takes longer to answer than the rest of the start:
  // its stream starts opening there, beside the catalog's load, as the
  // link's open below would have started it (its generation the one the
  // new coordinator's first open takes). Custom stations are never taken
  // down, so nothing of the catalog decides it.
  std::string earlyID;
  if (lastLink && lastLink->Kind == shell::Link::kStation &&
      contracts::flakeid::Valid("cs", lastLink->ID)) {
    earlyID = lastLink->ID;
  }
  auto guest = std::make_shared<guestLibrary>();
  base::TaskGroup guestOpening;
  if (!userCfg.empty()) {
    guestOpening.Start("library.open", [guest, dir = progCfg / "partitions", earlyID, progCfg] {
      if (auto s = library::OpenGuestPartition(dir)) {
        std::vector<std::string> head = (*s)->FavoritesHead(kFirstPage + 1);
        guest->firstPage = head.size() > kFirstPage;
        if (guest->firstPage) {
          head.resize(kFirstPage);
          guest->customs = (*s)->CustomStationsOf(head);
        } else {
          guest->customs = (*s)->CustomStations();
        }
        if (!earlyID.empty()) guest->early = openEarly(earlyID, guest->customs, progCfg);
        guest->store = std::move(*s);
      } else {
        guest->err = s.error();
      }
    });
  }

  // The catalog: the installed one, else the seed built into the program.
  loadedCatalog cat;
  if (auto l = loadInstalled()) {
    cat = std::move(*l);
  } else {
    fault("catalog", l.error());
  }
  if (cat.stations.empty()) {
    base::Ignore(guestOpening.Wait());
    startup::fatalExit("no stations");
  }

  // Declared before the closes: sources the closes release still write to it.
  diag::rtstats::Counters counters;
  closes armed;
#ifdef SONAVEL_TEST_ENDPOINTS
  if (!getenvText("SONAVEL_TEST_MARKS").empty()) armed.say = sayLine;
#endif

  // The catalog query: what popular, search and discover read now; the
  // daily updates swap new revisions into it.
  auto catalogQuery = std::make_shared<startup::catalogQuery>();
  catalogQuery->set(cat.open);
  cat.open.reset();

  // Until the Shell exists, and from just before it goes, change notices
  // of playback and podcasts go nowhere. A notice in flight holds the
  // shared lock, so the Shell is not destroyed under it; tasks that outlive
  // `run` keep the holder itself.
  struct shellHolder {
    std::shared_mutex mu;
    shell::Shell* s = nullptr;  // guarded by mu
  };
  auto holder = std::make_shared<shellHolder>();
  auto changed = [holder] {
    std::shared_lock lock(holder->mu);
    if (holder->s) holder->s->Changed();
  };
  auto monitor = std::make_shared<shell::SystemMonitor>();
  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  pipe->Stats = &counters;

  // Podcasts and the episode download client; the service outlives the
  // coordinator, which saves episode positions into it.
  std::string serviceOrigin;
#ifdef SONAVEL_TEST_ENDPOINTS
  serviceOrigin = getenvText("SONAVEL_TEST_SERVICE_ORIGIN");
#endif
  auto freeSpace = [](const std::string& path) -> base::Result<int64_t> {
    return startup::freeDiskSpace(path);
  };
  startup::podcastsWired pods = startup::wirePodcasts({
      .ConfigDir = userCfg,
      .Version = version,
      .APIOrigin = serviceOrigin,
      .Downloads = {.HTTP = podcasts::newDownloadClient(),
                    .FreeSpace = freeSpace,
                    .Probe = startup::episodeProbe(pipe)},
  });
  armed.arm("podcasts", pods.Close);
  if (pods.Service) {
    if (auto cache = base::files::CacheHome()) {
      pipe->EpisodeCacheDir = startup::prepareEpisodeCache(*cache);
    }
  }
  std::unique_ptr<shell::EpisodeSink> episodeSink;
  if (pods.Service) episodeSink = std::make_unique<shell::EpisodeSink>(pods.Service.get());

  // Playback.
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = changed,
      .System = monitor.get(),
      .Stats = &counters,
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
      .Positions = episodeSink.get(),
      .Prefetch =
          [wp = std::weak_ptr<playback::Pipeline>(pipe)](const playback::OpenRequest& r) {
            if (std::shared_ptr<playback::Pipeline> p = wp.lock()) p->Prefetch(r);
          },
  });
  coordinator->SetVolume(0.2);
  armed.arm("coordinator", [coordinator] { coordinator->Close(); });

  // The application model; it keeps the one copy of the catalog's stations.
  std::unique_ptr<app::App> a =
      app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  a->SetStations(std::move(cat.stations), std::move(cat.aliases));
  a->SetTakedown(std::move(cat.takenDown));
  a->SetAppInfo(version, "linux");
  a->SetCatalogRevision(cat.revision);
  a->SetSearchIndex(catalogQuery);

  // Plugin rows show their dates in the user's time locale; set before the
  // library opens, whose plugin rows may be drawn at once.
  ui::PluginDateFormat = [](std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    return platform::linux::FormatDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                                       int(local.tm_gmtoff));
  };

  // The library: always the guest partition at start.
  std::shared_ptr<library::Store> lib;
  // Its custom stations as read at its opening, for the App's list.
  std::vector<library::CustomStation> startCustoms;
  bool startFirstPage = false;
  auto loadGate = std::make_shared<startLoadGate>();
  base::Ignore(guestOpening.Wait());
  if (userCfg.empty()) {
    fault("library", base::Error::New("no configuration folder"));
  } else if (guest->store) {
    lib = std::shared_ptr<library::Store>(std::move(guest->store));
    startCustoms = std::move(guest->customs);
    startFirstPage = guest->firstPage;
    a->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
    if (startFirstPage) {
      // The one station a lookup needs (the last station, a link's) is
      // read alone: the rest waits for the first frame.
      a->BeginStationLoad([lib] { return lib->FavoritesHead(kFirstPage); },
                          [gate = loadGate] { gate->open(); },
                          [lib](const std::string& id) -> std::optional<catalog::Station> {
                            std::vector<library::CustomStation> one = lib->CustomStationsOf({id});
                            if (one.empty()) return std::nullopt;
                            return shell::customCatalogStation(one.front());
                          });
    }
  } else {
    fault("library", guest->err);
  }
  std::shared_ptr<playback::EarlyStream> earlyStream = std::move(guest->early);
  guest.reset();

  // A station link plays only once the UI thread runs it (on the command
  // line: once the panel exists), and the station's server takes longer to
  // answer than that: its stream starts opening as the link arrives, as the
  // coordinator will ask for it. Only what the coordinator would open
  // without asking the user: not offline, not taken down, a catalog station
  // or a custom one whose address is approved; a login, if the station has
  // one, is sent on the coordinator's own open. `find` gives the station of
  // an id, `approved` whether a custom station's address is. Any thread (a
  // later start's link comes on the single-instance listener's).
  // An open already under way for the link (`early`) is taken over when
  // it is the one wanted.
  auto openAhead = [app = a.get(), pipe, coordinator](
                       const shell::Link& link, auto&& find, auto&& approved,
                       std::shared_ptr<playback::EarlyStream> early) {
    if (netgate::ProcessGate().Offline()) return;
    if (link.Kind != shell::Link::kStation || app->IsTakenDown(link.ID)) return;
    std::optional<catalog::Station> st = find(link.ID);
    if (!st || st->StreamURL.empty()) return;
    const bool custom = contracts::flakeid::Valid("cs", st->ID);
    const bool trusted = custom && approved(*st);
    if (custom && !trusted) return;
    pipe->Prefetch(
        {.URL = st->StreamURL, .Gen = coordinator->Snapshot().Gen + 1, .TrustOrigin = trusted},
        std::move(early));
  };
  {
    // The start's link: its stream opens now, before the desktop's
    // services and the Shell are built, unless the library's opening
    // started it already.
    std::optional<shell::Link> last = std::exchange(lastLink, std::nullopt);
    if (last) {
      openAhead(
          *last,
          [&](const std::string& id) -> std::optional<catalog::Station> {
            if (!contracts::flakeid::Valid("cs", id)) return a->FullStation(id);
            // Custom stations join the App's list with the content bridges,
            // later; those read at the library's opening are here. One
            // beyond a long library's first page is not waited for.
            return customOf(id, startCustoms);
          },
          [&](const catalog::Station& st) {
            // The local-network approvals, read before the gate that keeps
            // them (made with the Shell, below) exists.
            return shell::LocalNetworkGate(userCfg.empty() ? fs::path() : progCfg, {})
                .Approved(st.ID, st.StreamURL);
          },
          std::move(earlyStream));
    }
  }

  // The command route.
  std::string route = shell::RouteFromEnv([](std::string_view k) { return getenvText(k); });
  auto facade = shell::NewCommandFacade(*a, route);
  if (!facade) {
    fault("commandroute", facade.error());
    facade = shell::NewCommandFacade(*a, "legacy");
  }

  // Playback pauses when the default output device goes away; without the
  // sound server's listener only that pause is missing.
  std::shared_ptr<audioout::DeviceWatcher> devices;
  if (auto src = audioout::pactl::Devices()) {
    devices = audioout::DeviceWatcher::Watch(std::move(*src));
    (void)shell::PauseOnDeviceLoss(devices, *facade);
    armed.arm("devices", [devices] { base::Ignore(devices->Close()); });
  }

  // The system secrets store, and over it the partition view every station
  // login goes through; both outlive everything that holds them.
  platform::linux::SecretService secrets;
  accountsync::PartitionSecrets stationSecrets(secrets);

  // The listener's country and language for the popular block; they
  // outlive the App's use of them.
  platform::linux::Locale localeFacts;
  geo::HTTPCountryClient countryClient(
      base::http::DefaultTransport(),
      serviceOrigin.empty() ? std::string(buildinfo::kServiceOrigin) : serviceOrigin,
      startup::serviceUserAgent());

  // The account side; declared before the Shell, whose account port
  // borrows its controller.
  std::unique_ptr<startup::accountSide> acct;
  auto features = startup::syncFeatureListener(userCfg.empty() ? fs::path() : fs::path(userCfg),
                                               startup::notifyFeatures);

  // The plugin host program beside this one (or in the install's
  // resources folder), pinned once; one shared host-process pool for every
  // sandboxed host, started lazily and closed after the hosts stopped.
  auto env = [](std::string_view k) { return getenvText(k); };
  std::optional<fs::path> exe = startup::executablePath();
  std::vector<fs::path> hostDirs;
  std::shared_ptr<startup::sharedRuntime> runtime;
  if (exe) {
    hostDirs = startup::wasmHelperDirs(*exe, startup::resourceDirOf(*exe));
    if (startup::pinnedHelper pin = startup::pinHelper(env, hostDirs); pin.err) {
      fault("pluginhelper", pin.err);
    }
    runtime = startup::newSharedRuntime(env, hostDirs);
  }
  armed.arm("pluginpool", [runtime] {
    if (runtime) runtime->close();
  });
  // The catalog the query holds closes before the plugin pool and the
  // coordinator: every reader of it has stopped by then.
  armed.arm("catalog", [catalogQuery] { catalogQuery->close(); });
  // The bundled role modules: cover lookups and title normalising.
  std::shared_ptr<shell::RoleHost> roles = startup::newRoleHost(runtime.get(), {});
  std::unique_ptr<artwork::Remote> artworkRemote;
  std::shared_ptr<plugins::nowplaying::Normalizer> titleNormalizer;
  if (roles) {
    artworkRemote = roles->ArtworkRemote();
    titleNormalizer = roles->Normalizer();
  }

  // The popular stations' sources, as the discover plugins read them.
  startup::discoverQuery popularQuery(catalogQuery);
  startup::discoverSources popularSources{
      .Facts = &localeFacts,
      .Client = &countryClient,
      .Online = [] { return !netgate::ProcessGate().Offline(); },
      .Query = &popularQuery,
      .Changed = changed};
  std::shared_ptr<shell::builtInDiscover> discover =
      startup::discoverOption(*a, **facade, popularSources);

  // The installed plugins: the manager over the library and the plugin
  // folder, their host with its ports, and the WASM discover runner.
  const fs::path pluginDir = userCfg.empty() ? fs::path() : progCfg / "plugins";
  std::string hostPath;
  if (exe) hostPath = startup::wasmRuntimeEnabled(env, true, true, hostDirs).value_or("");
  startup::pluginManagerWired plugins = startup::pluginManagerOptions({.Store = lib.get(),
                                                                       .Dir = pluginDir,
                                                                       .Version = version,
                                                                       .Helper = hostPath,
                                                                       .Runtime = runtime});
  std::optional<startup::wasmDiscoverWired> wasm;
  if (exe) {
    auto bridge = shell::composition::NewAppBridge(*a);
    wasm = startup::wasmDiscoverOption({.Getenv = env,
                                        .Facade = facade->get(),
                                        .Dirs = hostDirs,
                                        .Store = lib.get(),
                                        .Runtime = runtime,
                                        .Sources = popularSources,
                                        .PluginDir = pluginDir,
                                        .CatalogRevision = cat.revision,
                                        .Settings = bridge->PopularSettings(),
                                        .Stations = bridge->PopularStations()});
  }

  // The Shell.
  std::vector<shell::Option> opts = {shell::WithCommands(*facade)};
  if (roles) opts.push_back(shell::WithRoleHost(roles));
  opts.insert(opts.end(), plugins.Options.begin(), plugins.Options.end());
  if (!hostPath.empty()) {
    opts.push_back(shell::WithExternalPorts({.Facts = &localeFacts,
                                             .Client = &countryClient,
                                             .Online = popularSources.Online,
                                             .Query = &popularQuery,
                                             .CatalogRevision = cat.revision}));
  }
  if (pods.Service) opts.push_back(shell::WithPodcasts(pods.Service.get(), episodeSink.get()));
  // Station logos come from the service API the rest of start-up talks to.
  if (!serviceOrigin.empty()) opts.push_back(shell::WithLogos({.Base = serviceOrigin}));
  std::unique_ptr<shell::Shell> sh = shell::New(*a, std::move(opts));
  {
    std::unique_lock lock(holder->mu);
    holder->s = sh.get();
  }
  // Made right after the Shell, so destroyed right before it.
  struct unhold {
    std::shared_ptr<shellHolder> h;
    ~unhold() {
      std::unique_lock lock(h->mu);
      h->s = nullptr;
    }
  } unholdShell{holder};
  shell::Desktop* deskp = nullptr;
  std::optional<base::dbus::Connection> bus;
  if (auto c = base::dbus::Connection::Open(base::dbus::Bus::kSession)) bus.emplace(std::move(*c));
  // Suspend, resume and the network for the system monitor, keep-awake and
  // the desktop's preferences; closed before the session bus they use.
  auto systemServices = startup::desktopServices::open(bus ? &*bus : nullptr);
  auto dialogs = std::make_shared<shell::lateDialogs>(deskp, "zenity", bus ? &*bus : nullptr);
  auto dialogsOf = [dialogs]() -> std::shared_ptr<framework::dialogs::Dialogs> { return dialogs; };

  // The shell's ports: the podcast folders, the network status and the
  // podcast art client (the last episode is restored beside the start).
  startup::wirePodcastShell(
      *sh, {.ProgCfg = progCfg, .Online = [] { return !netgate::ProcessGate().Offline(); }});
  sh->SetPodFreeSpace([userCfg]() -> int64_t {
    auto n = startup::freeDiskSpace(userCfg.empty() ? fs::path(".") : fs::path(userCfg));
    return n ? *n : 0;
  });
  // The account's podcast sync offer opens the shell's gate; the sink goes
  // before the shell does.
  armed.arm("podcastsync", startup::wirePodcastSync(*sh));
  sh->UpdateCheck = [vc = startup::newVersionCheckClient(serviceOrigin)](
                        const base::Context& ctx, std::string_view v) { return vc.Check(ctx, v); };
  sh->SelfUpdate = shell::NewFrameworkUpdater(framework::updater::NewSystemInstalledUpdater(),
                                              [version] { return version; });
  sh->System = monitor.get();
  startup::wireShellPorts(*sh, {.Lib = lib,
                                .Pipe = pipe,
                                .Coordinator = coordinator,
                                .Secrets = &stationSecrets,
                                .ProgCfg = userCfg.empty() ? fs::path() : progCfg,
                                .Version = version,
                                .Log = log,
                                .Dialogs = dialogsOf,
                                .Locale = platform::linux::UILanguage()});

  // Accounts: sign-in, devices and links; nothing talks to the service
  // before the availability check below.
  if (auto c = startup::newAccountController({.Secrets = &stationSecrets,
                                              .ConfigDir = userCfg,
                                              .Origin = serviceOrigin,
                                              .Changed = changed,
                                              .OnFeatures = features})) {
    acct = std::move(*c);
    sh->Account = std::make_shared<shell::controllerAccount>(acct->Controller());
  }

  // Local music: a folder the user picks, played through the same
  // coordinator; the folder and its state are kept in the library.
  std::shared_ptr<shell::composition::LocalMusicHost> localHost;
  std::shared_ptr<plugins::localmusic::Controller> localCtl;
  // The saved folder opens again (its first tags read) beside the start,
  // and again after a partition switch; the host closes once they ended.
  auto localRestores = std::make_shared<base::TaskGroup>();
  std::function<void()> restoreLocal = [] {};
  if (lib) {
    // The folder dialog speaks the language the panel shows.
    localHost = std::make_shared<shell::composition::LocalMusicHost>(
        [dialogs, s = sh.get()]() -> base::Result<std::optional<std::string>> {
          return shell::ChooseMusicFolder(*dialogs, s->localeTag());
        },
        coordinator, pipe);
    localHost->SetSettings(shell::composition::NewStoreSettings(lib));
    localCtl = plugins::localmusic::NewController(*localHost, changed);
    restoreLocal = [localRestores, ctl = localCtl] {
      localRestores->Start("localmusic.restore", [ctl] {
        if (base::Error err = ctl->Restore()) fault("localmusic", err);
      });
    };
    restoreLocal();
    armed.arm("localmusic", [localRestores, localHost] {
      base::Ignore(localRestores->Wait());
      base::Ignore(localHost->Close());
    });
  }

  // The content bridges: custom stations in the App's list, display names,
  // local music with its covers. The search history they forget the undo
  // of is made with the plugin engine, later.
  auto historySlot = std::make_shared<std::shared_ptr<shell::searchHistory>>();
  std::shared_ptr<shell::contentBridges> bridges;
  if (lib) {
    shell::contentBridgesConfig bc{
        .secrets = &stationSecrets,
        .localMusic = localCtl,
        .covers = [host = localHost.get()](std::string_view id) -> base::Result<shell::localCover> {
          SONAVEL_ASSIGN_OR_RETURN(auto c, host->Cover(id));
          return shell::localCover{std::move(c.Bytes), std::move(c.MIME)};
        },
        .stateDir = userCfg.empty() ? fs::path() : progCfg,
        .eq = pipe->EQ.get(),
        .clearHistoryUndo =
            [historySlot] {
              if (*historySlot) (*historySlot)->ForgetClear();
            },
        .openPlaylist =
            [&deskp] {
              if (deskp) deskp->OpenPlaylist();
            }};
    // The podcast feeds of the last played list, the sync wake and the
    // favourite reports.
    startup::fillBridgeHooks(bc, *sh);
    bridges = std::make_shared<shell::contentBridges>(*sh, *a, std::move(bc));
    bridges->customs->LoadCustomStations(std::exchange(startCustoms, {}));
    if (startFirstPage) {
      // The rest of a long library's custom stations, after the panel's
      // first frame; the quit waits for them.
      auto customLoad = std::make_shared<base::TaskGroup>();
      customLoad->Start("library.customStations",
                        [b = bridges, lib, loadGate, gen = bridges->customs->loadGeneration()] {
                          // Read once the panel is up: the store is the
                          // start's until then (the first page's reads).
                          loadGate->wait();
                          b->customs->EndStartLoad(lib->CustomStations(), gen);
                        });
      armed.arm("customstations", [customLoad, loadGate] {
        loadGate->open();
        base::Ignore(customLoad->Wait());
      });
    }
    // An applied import's custom stations join the list at once.
    sh->ReloadImported = [b = bridges.get(), lib] {
      b->customs->LoadCustomStations(lib->CustomStations());
    };
    sh->SetEnrich([bridges](app::Model& m) { bridges->enrich->enrich(m); });
    armed.arm("categories", startup::wireSourceCategories(bridges->categories));
  }
  // The discover feed's listening signals and the guest statistics'
  // sign-in note.
  startup::wireDiscoverSignals(*sh, bridges);
  auto localNet = std::make_shared<shell::LocalNetworkGate>(
      userCfg.empty() ? fs::path() : progCfg, shell::localNetDialog(dialogsOf),
      [s = sh.get()] { return s->localeTag(); });
  coordinator->SetLocalNetworkGate(localNet);
  // Its question's box is the Desktop's: the question ends (the quit
  // answers it) before the Desktop goes, whoever still holds the gate.
  armed.arm("localnet", [localNet] { localNet->Close(); });

  // The X clipboard, shared by the account screens' link clipboard and
  // LAN server mode (its token leaves the clipboard after 60 s).
  std::shared_ptr<framework::clipboard::Clipboard> clipboard;
  if (auto clip = framework::clipboard::NewX11Clipboard({})) clipboard = std::move(*clip);

  // LAN, only with a library store.
  if (lib) {
    auto deviceStore = shell::NewLANDeviceStore(
        userCfg.empty() ? fs::path() : progCfg / "lan-device.json", sh->Store);
    auto [lan, stopLAN] = startup::wireLAN({.App = a.get(),
                                            .Store = deviceStore,
                                            .Secrets = &secrets,
                                            .Policy = policy,
                                            .CfgDir = userCfg,
                                            .Available = true,
                                            .Version = version,
                                            .Changed = changed,
                                            .Stars = shell::LibraryLANStars(*lib),
                                            .Locale = [] { return platform::linux::UILanguage(); },
                                            .Clipboard = clipboard});
    // The path pickers of the LAN settings: the desktop's file dialogs.
    lan->SetDialogs(
        [dialogs](const std::string& title, bool folder) -> base::Result<std::vector<std::string>> {
          return dialogs->OpenFiles({.title = title, .directory = folder});
        },
        [dialogs](const std::string& title, const std::string& name) -> base::Result<std::string> {
          return dialogs->SaveFile({.title = title, .suggestedName = name});
        });
    sh->LAN = lan;
    armed.arm("lan", std::move(stopLAN));
  }

  // The local control socket, switched by the "localControl" setting.
  armed.arm("control", startup::wireControl(
                           *sh, *a, [](std::string_view k) { return getenvText(k); },
                           [userCfg]() -> base::Result<std::string> {
                             if (userCfg.empty())
                               return base::Error::New("no configuration folder");
                             return userCfg;
                           }));

  // Account sync: the library follows the signed-in account's partition.
  armed.arm("accountsync",
            startup::wireAccountSync({
                .Shell = sh.get(),
                .App = a.get(),
                .Account = acct.get(),
                .Lib = lib,
                .Root = userCfg.empty() ? fs::path() : progCfg / "partitions",
                .CfgDir = userCfg,
                .Origin = serviceOrigin,
                .Getenv = [](std::string_view k) { return getenvText(k); },
                .Secrets = &stationSecrets,
                .Reload =
                    [a = a.get(), s = sh.get(), lib, bridges, restoreLocal] {
                      startup::reloadLibrary(*a, *s, lib, [&] {
                        if (bridges) {
                          bridges->customs->LoadCustomStations(lib->CustomStations());
                          // Another partition gives its favourites names
                          // of its own, however alike the lists are.
                          bridges->favs->namesChanged();
                        }
                        restoreLocal();
                      });
                    },
            }));

  // The discover feed: the catalog's discover stations, the service's
  // guest statistics and, when signed in, the personal feed.
  sh->DiscoverStateDir = userCfg.empty() ? fs::path() : progCfg;
  sh->DiscoverFeed = shell::wireDiscoverFeed({
      .CatalogStations = [catalogQuery] { return catalogQuery->discoverStations(); },
      .APIBase = serviceOrigin.empty() ? std::string(buildinfo::kServiceOrigin) : serviceOrigin,
      .UserAgent = startup::serviceUserAgent(),
      .Account = acct ? acct->Controller() : nullptr,
  });
  if (pods.Service) {
    sh->DiscoverPodcasts = [svc = pods.Service] { return shell::podcastServicePort(*svc); };
  }

  // Usage analytics, sent only with the user's consent.
  const startup::analyticsStandIn* analyticsStandIn = nullptr;
#ifdef SONAVEL_TEST_ENDPOINTS
  // Test builds: the test service's batch endpoint and a test key stand for
  // the outside analytics service.
  startup::analyticsStandIn testAnalytics;
  if (std::string key = getenvText("SONAVEL_TEST_ANALYTICS_KEY");
      !key.empty() && !serviceOrigin.empty()) {
    testAnalytics = {base::Secret(std::string_view(key)),
                     serviceOrigin + std::string(analytics::kBatchPath)};
    analyticsStandIn = &testAnalytics;
  }
#endif
  std::shared_ptr<analytics::Client> analyticsClient = startup::newAnalytics(
      userCfg, version, [] { return platform::linux::UILanguage(); }, analyticsStandIn);
  sh->Telemetry = shell::AnalyticsTelemetry(analyticsClient);
  // The App's popular block: the catalog query ranked for the listener's
  // country and language.
  if (!discover)
    a->StartPopular({.Facts = &localeFacts,
                     .Client = &countryClient,
                     .Online = [] { return !netgate::ProcessGate().Offline(); },
                     .Query = catalogQuery,
                     .Changed = changed});

  if (acct) {
    startup::wireAccountTelemetry(acct->Controller(), *sh, features);
    acct->Controller()->CheckAvailability();
  }
  analyticsClient->Start();

  // The account screens' link clipboard (links leave it after a while).
  if (clipboard) sh->LinkClipboard = shell::newLinkClipboard(clipboard);
  // The copy-title shortcut shares that clipboard: one X connection and one
  // selection owner for the whole process.
  if (clipboard) sh->copyText = shell::copyTextVia(clipboard);
  // The desktop's notifications (the share notices).
  std::shared_ptr<framework::notify::Notifier> notifier;
  if (bus) {
    if (auto n = framework::notify::NewDesktopNotifier({.bus = &*bus})) notifier = std::move(*n);
  }

  // Covers of the recognised tracks: iTunes, then MusicBrainz.
  auto finder = std::make_shared<artwork::Finder>(artwork::FinderConfig{
      .ITunes =
          std::make_shared<artwork::ITunes>(artwork::ITunesConfig{.Remote = artworkRemote.get()}),
      .MusicBrainz = std::make_shared<artwork::MusicBrainz>(
          artwork::MusicBrainzConfig{.Remote = artworkRemote.get()})});

  // The cover search as the built-in plugin "sonavel.artwork": now playing
  // asks it, so covers are searched only while the plugin runs.
  auto artPlugin = std::make_shared<plugins::artwork::Plugin>(
      plugins::artwork::Config{.Providers = {plugins::artwork::FromFinder(finder)},
                               .Warm = [finder](const base::Context& ctx) { finder->Warm(ctx); }});

  // Now playing: the recognised track, artwork and the desktop's media
  // session (MPRIS on the session bus). It reads the model as the panel
  // does, with the names the user gave the favourites.
  auto npRemote = std::make_shared<shell::remoteWithNames>(sh->remote(), [bridges](app::Model m) {
    if (bridges) bridges->enrich->enrich(m);
    return m;
  });
  // A notice's click starts its own task, which may run while the program
  // quits or after `run` returned: it reaches the Desktop through this
  // shared holder, emptied before the Desktop goes, never through `deskp`.
  struct deskHolder {
    std::mutex mu;
    shell::Desktop* d = nullptr;
  };
  auto noticeDesk = std::make_shared<deskHolder>();
  auto np = shell::NewNowPlaying(
      {.Remote = npRemote,
       .Finder = artPlugin,
       .NewPlugin = startup::nowPlayingFactory(titleNormalizer),
       .Prefs = sh->Prefs,
       .Notifier = startup::trackNotifier(sh->Prefs, notifier,
                                          [noticeDesk] {
                                            std::scoped_lock lock(noticeDesk->mu);
                                            if (noticeDesk->d) noticeDesk->d->show();
                                          }),
       .PanelOpen = [s = sh.get()] { return s->panelOpen.load(); },
       .OnTrack = [s = sh.get()](const metadata::Track& t) { s->trackChanged(t); },
       .EpisodeArt = [s = sh.get()](const std::string& key) { return s->podEpisodeArt(key); }});
  // A local file shows its own tags and embedded cover.
  if (localCtl && bridges) {
    np->useLocal(
        {.playing = [localCtl] { return localCtl->Playing(); },
         .cover = [covers = bridges->covers](std::string_view id) { return covers->Cover(id); }});
  }
  // The built-in plugins run in-process; the runtime hosts came with the
  // shell's options, the discover plugins here.
  shell::PluginEngineConfig pc;
  pc.NowPlaying = &np->Plugin();
  pc.Artwork = artPlugin->Lifecycle();
  if (localCtl) pc.LocalMusic = localMusicLifecycle(*localCtl);
  // The equalizer controller comes with the settings, during the ready
  // sequence: its plugin's hooks are looked up when the plugins start.
  if (bridges) {
    pc.Equalizer = [b = bridges]() -> std::optional<pluginhost::Lifecycle> {
      if (!b->eq) return std::nullopt;
      return b->eq->Plugin().Lifecycle();
    };
  }
  pc.Discover = discover;
  if (wasm) pc.NewWasm = wasm->NewWasm;
  // The library, catalog, search and transfer plugins over the store and
  // the catalog query (registry route with a store only).
  pc.Library = startup::libraryPlugins(
      {.App = a.get(),
       .Store = lib,
       .Facade = facade->get(),
       .Index = catalogQuery,
       .Version = version,
       .CatalogRevision = cat.revision,
       .Secrets = [&stationSecrets]() -> platform::secrets::Store* { return &stationSecrets; },
       .Dialogs = dialogsOf,
       .Locale = [s = sh.get()] { return s->localeTag(); },
       .ImportTLS = testTLS});
  if (!userCfg.empty())
    pc.Packages = std::make_shared<shell::FSPackageStorage>(progCfg / "packages");

  // The panel's command object over the shell and the parts made beside
  // it; the window commands reach the desktop once it exists.
  auto addCheck = std::make_shared<shell::streamCheck>(shell::streamCheckConfig{
      .locale = [s = sh.get()] { return s->localeTag(); }, .changed = changed});
  shell::PanelCommandParts parts{.app = a.get(),
                                 .seek = std::make_shared<shell::playerSeek>(*a, changed),
                                 .check = addCheck,
                                 .openSettings =
                                     [&deskp](const std::string& section) {
                                       if (deskp) deskp->OpenSettings(section);
                                     },
                                 .openAbout =
                                     [&deskp] {
                                       if (deskp) deskp->OpenAbout();
                                     },
                                 .openEqualizer =
                                     [&deskp] {
                                       if (deskp) deskp->OpenEqualizer();
                                     }};
  if (bridges) {
    parts.favs = bridges->favs;
    parts.customs = bridges->customs;
    parts.local = bridges->local;
    parts.thumbs = bridges->thumbs;
    parts.localController = localCtl;
    parts.categories = bridges->categories;
    parts.playLastFile = [b = bridges.get()](const std::string& key) { b->playLastFile(key); };
  }
  std::shared_ptr<shell::PluginEngine> engine =
      std::make_shared<shell::PluginEngine>(*sh, *a, std::move(pc));
  if (lib) {
    parts.history = std::make_shared<shell::searchHistory>(
        shell::searchHistoryConfig{.store = sh->Store,
                                   .writes = &sh->writes(),
                                   .app = a.get(),
                                   .resetSearch =
                                       [e = std::weak_ptr<shell::PluginEngine>(engine)] {
                                         if (auto p = e.lock()) p->resetSearchHistory();
                                       },
                                   .changed = changed});
    *historySlot = parts.history;
  }
  parts.setPopularLocale = [engine](const std::string& country, const std::string& language) {
    return engine->SetPopularLocale(country, language);
  };
  shell::cacheFolderFunc coverCache;
  if (auto cache = base::files::CacheHome()) {
    coverCache = [dir = fs::path(*cache) / "Sonavel" / "covers"]() -> base::Result<fs::path> {
      return dir;
    };
  }
  // Station shares: the clipboard and the notice (no share sheet here).
  // A share's task may end after the Desktop went: it posts through the
  // shared holder, emptied before the Desktop goes.
  auto postUI = [noticeDesk](std::function<void()> fn) {
    std::scoped_lock lock(noticeDesk->mu);
    if (noticeDesk->d) noticeDesk->d->postUI(std::move(fn));
  };
  parts.sharing = startup::newStationSharing({.CacheDir = coverCache,
                                              .Post = postUI,
                                              .Clipboard = clipboard,
                                              .Notifier = notifier,
                                              .Locale = [s = sh.get()] { return s->localeTag(); }});
  shell::PanelCommands panelCmds(*sh, std::move(parts));
  shell::DesktopOptions o;
  o.bridges = bridges;
  o.addCheck = addCheck;
  o.coverCache = coverCache;
  o.settings.clipboard = clipboard;
  o.settings.shareNotice = shell::shareNoticeVia(notifier);
  o.instance = std::move(*inst);
  o.instanceOptions.args = args;
  // A later start's links all run, in order; the first station link is the
  // one that opens at the next generation. A link to the station that
  // already plays, connects or is paused leaves it as it is (the link only
  // shows the panel): nothing is opened for it. The station start-up
  // prepared paused has never played: its link plays it.
  o.laterStart = [app = a.get(), openAhead, localNet](const std::vector<std::string>& later) {
    for (const std::string& arg : later) {
      auto l = shell::ParseLink(arg);
      if (!l || l->Kind != shell::Link::kStation) continue;
      playback::Snapshot p = app->PlaybackModel().Playback;
      const bool active = p.StationID == l->ID && p.State != playback::State::kIdle &&
                          p.State != playback::State::kFailed && !app->IsRestored(p);
      if (!active) {
        openAhead(
            *l, [app](const std::string& id) { return app->FullStation(id); },
            [&localNet](const catalog::Station& st) {
              return localNet->Approved(st.ID, st.StreamURL);
            },
            nullptr);
      }
      return;
    }
  };
  if (bus) o.bus = &*bus;
  o.system = systemServices->get();
  o.deviceDir = userCfg.empty() ? fs::path() : progCfg;
  // Whether this machine decodes AAC, for the system check of the panel and
  // the settings window (and the LAN server's transcoding).
  if (exe) {
    o.systemCheck = [self = *exe](const base::Context& ctx) {
      return startup::systemCheckInChild(self, ctx);
    };
  } else {
    o.systemCheck = [](const base::Context& ctx) { return platform::host::CheckSystem(ctx); };
  }
  o.panelCommands = &panelCmds;
  o.accountSync = startup::lastStationSyncOf(*sh);
  o.dialogs = dialogs;
  o.settings.clearCovers = [finder] { finder->ClearCache(); };
  o.settings.deleteLogs = [session] { return session->Delete(); };
  o.settings.logFolder = log->Dir();
  o.plugins = engine;
  // The windows and the visualizer of installed plugins, over their host.
  if (plugins.External) o.extPlugins = shell::newExtDesktop(plugins.External, {});
  o.nowPlaying = np;
  if (bus) {
    o.mediaSession = []() -> base::Result<std::shared_ptr<platform::mediasession::Session>> {
      SONAVEL_ASSIGN_OR_RETURN(auto s, platform::linux::OpenMediaSession({}));
      return std::shared_ptr<platform::mediasession::Session>(std::move(s));
    };
  }
  o.diagSID = [&log] { return log->SID(); };
  o.diagStart = [session] { session->Start(); };
  o.diagEnd = endLog;
#ifdef SONAVEL_TEST_ENDPOINTS
  if (faultAtQuit == "quit") o.beforeAppQuit = [session] { faultInWorker(*session); };
#endif
  o.analyticsClose = [analyticsClient] { analyticsClient->Close(); };
  // The catalog updates start once the UI is ready; their stop comes back
  // through this slot.
  std::mutex stopUpdatesMu;
  std::function<void()> stopUpdates;
  o.onReady = [&] {
    std::string manifestURL;
#ifdef SONAVEL_TEST_ENDPOINTS
    if (!serviceOrigin.empty()) manifestURL = serviceOrigin + "/v1/catalog/manifest";
#endif
    auto stop = startup::startCatalogUpdates({
        .Folder = userCfg.empty() ? fs::path() : progCfg / "catalog",
        .Version = version,
        .Revision = cat.revision,
        .App = a.get(),
        .Query = catalogQuery,
        .ManifestURL = manifestURL,
        .Emit = [&log](diag::Event e) { log->Emit(std::move(e)); },
        .KillSwitch = [analyticsClient](bool off) { analyticsClient->SetKillSwitch(off); },
        .Changed =
            [&deskp] {
              if (deskp) deskp->CatalogChanged();
            },
    });
    std::scoped_lock lock(stopUpdatesMu);
    stopUpdates = std::move(stop);
  };
  // Opening the panel refreshes the podcasts that are due.
  if (pods.Service) {
    o.panelShown = [svc = pods.Service](bool open) {
      if (open) svc->Trigger(podcasts::ReasonPanelOpen);
    };
  }
  // A long library's other custom stations join once the panel is drawn.
  // The first frame is also where the start's resident memory peaks: the
  // panel's first drawing ran beside the start's tasks, and most of the code
  // and data they mapped is not run again soon. Given back now, the peak is
  // about 1 MiB lower than when it waited for the trim 15 s later.
  o.firstFrame = [loadGate] {
    loadGate->open();
    releaseUnused();
  };
#ifdef SONAVEL_TEST_ENDPOINTS
  // The tests wait for the first painted frame of the panel.
  if (!getenvText("SONAVEL_TEST_MARKS").empty()) {
    // With SONAVEL_TEST_HOLD_UI set, the UI thread stops for good after the
    // first frame: what a stuck UI thread leaves the rest of the program.
    o.firstFrame = [loadGate, hold = !getenvText("SONAVEL_TEST_HOLD_UI").empty()] {
      loadGate->open();
      sayLine("painted");
      releaseUnused();
      if (!hold) return;
      sayLine("ui held");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    o.systemChecked = [] { sayLine("system checked"); };
  }
  // ... and for where the panel laid out the element they click.
  if (std::string key = getenvText("SONAVEL_TEST_RECT"); !key.empty()) {
    o.afterFrame = shell::placeReporter(key, sayLine);
  }
  // The benchmarks count the frames put on the screen and time them.
  if (!getenvText("SONAVEL_TEST_FRAMES").empty()) {
    o.painted = [](double ms) { sayLine(fmt::format("frame {:.3f}", ms)); };
  }
#endif
  shell::Desktop desk(*sh, *a, std::move(o));
  deskp = &desk;
  {
    std::scoped_lock lock(noticeDesk->mu);
    noticeDesk->d = &desk;
  }

  // Give the unused heap of start-up back before the long idle run, once
  // more after the first frame (above), and again when the first work after
  // start has settled. So too the pages of code and read-only data: the
  // wiring above ran once, and the first frame maps again only what it runs
  // (about 4 MiB fewer resident at the start's peak); at rest the program
  // runs little of what the start and the first frames did, and holds some
  // 20 MiB fewer.
  releaseUnused();
  base::Timer trim = base::SystemClock().AfterFunc(std::chrono::seconds(15), releaseUnused);
  base::Result<void> r = desk.Run();
  {
    std::scoped_lock lock(noticeDesk->mu);
    noticeDesk->d = nullptr;
  }
  trim.Stop();
  {
    std::scoped_lock lock(stopUpdatesMu);
    if (stopUpdates) stopUpdates();
  }
  analyticsClient->Close();
  // A lost display ended the run with the tray's quit; the closes below
  // still run, and only the status tells what happened.
  const bool displayLost = !r && base::Is(r.error(), framework::app::ErrDisplayLost);
  if (!r && !displayLost) startup::fatalExit("run", r.error());

  armed.run();
  // The store closes last: account sync, LAN and local music still write to
  // it while they stop.
  // The settings the UI left to the background (the volume) reach the
  // store before it closes.
  a->FlushSettings();
  if (lib) {
    if (armed.say) armed.say("close store");
    base::Ignore(lib->Close());
  }
  // Normally ended by the quit listener already; a run that left its loop
  // another way ends here, still as an orderly quit.
  session->End("quit");
  if (displayLost) {
    std::fputs(("sonavel: " + startup::fatalMessage("run", r.error()) + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  // The system check's child: the answer on standard output, nothing else.
  // A probe that ran out of time may still decode on its own thread, so the
  // child ends without the static destructors (which would free what that
  // thread still reads) once the answer is out.
  if (argc == 2 && std::string_view(argv[1]) == sonavel::startup::kSystemCheckArg)
    std::_Exit(sonavel::startup::printSystemCheck(stdout));
  // Each of the program's threads that allocates would get a heap of its
  // own (up to eight per core), each keeping its freed memory; the threads
  // mostly wait, and two heaps serve them with about 2 MiB less resident.
  ::mallopt(M_ARENA_MAX, 2);
  // A block of 128 KiB or more gets memory of its own, given back as it is
  // freed. The allocator would otherwise raise that bound to the largest
  // block freed so far: the first frame decodes pictures of 600 KiB, each
  // then served from the heap, whose freed top stays until the trim, and
  // the start's peak was some 1.5 MiB higher.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  try {
    int status = run(argc, argv);
    // The static destructors must not run beside a fatal report that
    // another thread has begun: it ends the process first.
    sonavel::diag::AwaitFatalReport();
    return status;
  } catch (...) {
    std::shared_ptr<diag::Log> log;
    if (gSession) {
      gSession->Start();
      log = gSession->Log();
    }
    startup::recoverTopLevel(log, std::current_exception());
  }
}
