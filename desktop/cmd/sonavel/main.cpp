// The desktop program: builds every long-lived object in one fixed order on
// the starting thread, hands them to the Shell, runs the Shell until quit
// and closes what it built, last built first. It reads no options of its
// own: its arguments are links for the single running instance.
//
// Folders: $XDG_CONFIG_HOME/Sonavel (library partitions, catalog,
// lan-device.json, local-network approvals, the window mode),
// $XDG_STATE_HOME/sonavel (logs), $XDG_RUNTIME_DIR (lock and sockets).
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/adapters.h"
#include "app/app.h"
#include "base/dbus/connection.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/task.h"
#include "buildinfo/buildinfo.h"
#include "catalog/folder.h"
#include "catalog/reader.h"
#include "diag/builders.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "fatal.h"
#include "framework/instance/instance.h"
#include "lan_wiring.h"
#include "lanclient/policy.h"
#include "library/partition.h"
#include "library/store.h"
#include "netgate/netgate.h"
#include "panel_commands.h"
#include "platform/linux/locale.h"
#include "platform/linux/secret_service.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/commands.h"
#include "shell/content_bridges.h"
#include "shell/desktop.h"
#include "shell/lan/landevice.h"
#include "shell/lan/lansettings.h"
#include "shell/localnet_gate.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "shell/system_monitor.h"
#include "ui/plugin_strings.h"
#include "version_gate.h"

namespace {

namespace fs = std::filesystem;
using namespace sonavel;

void say(std::string_view what) {
  std::fprintf(stderr, "sonavel: %.*s\n", static_cast<int>(what.size()), what.data());
}

void fault(std::string_view op, const base::Error& err) {
  diag::Emit(diag::Fault({.Code = "internal", .Component = std::string(op), .Err = err}));
}

std::string getenvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// Closes run in reverse order on every normal way out.
class closes {
 public:
  void arm(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void run() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      if (fn) fn();
    }
  }
  ~closes() { run(); }

 private:
  std::vector<std::function<void()>> fns_;
};

struct loadedCatalog {
  std::vector<catalog::Station> stations;
  app::AliasMap aliases;
  app::TakenDownMap takenDown;
  std::string revision;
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
  base::Ignore(cat->Close());
  return l;
}

}  // namespace

// The open diagnostic log, for the top-level crash handler.
static std::shared_ptr<diag::Log> gLog;

static int run(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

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
  std::shared_ptr<diag::Log> log = diag::Log::Open({}, {});
  diag::SetDefault(log);
  diag::InstallCrashHandlers();
  gLog = log;
#ifdef SONAVEL_TEST_ENDPOINTS
  if (!getenvText("SONAVEL_TEST_PANIC").empty()) throw std::runtime_error("test panic at start");
#endif
  auto endLog = [&log](std::string_view reason) {
    log->Emit(diag::SessionEnd(reason));
    log->Flush();
  };

  // One running program per user: a later start hands its command line
  // over and ends before it touches anything of the running one.
  auto inst = framework::instance::Instance::Acquire({.args = args});
  if (!inst) startup::fatalExit("instance", inst.error());
  if (!*inst) {
    diag::SetDefault(nullptr);
    base::Ignore(log->Close());
    return 0;
  }

  // Version check.
  {
    std::string origin;
#ifdef SONAVEL_TEST_ENDPOINTS
    origin = getenvText("SONAVEL_TEST_SERVICE_ORIGIN");
#endif
    startup::versionOutcome vo =
        startup::checkVersion(startup::newVersionCheckClient(origin), version);
    if (vo.showGate) {
      std::string link = !vo.result.DownloadURL.empty() ? vo.result.DownloadURL
                                                        : startup::defaultDownloadURL("en");
      say(fmt::format(
          "this version ({}) is no longer supported; the minimum is {}, the latest {}; "
          "download: {}",
          version, vo.result.MinimumVersion.empty() ? "unknown" : vo.result.MinimumVersion,
          vo.result.LatestVersion.empty() ? "unknown" : vo.result.LatestVersion, link));
      diag::SetDefault(nullptr);
      base::Ignore(log->Close());
      return 0;
    }
  }

  // The catalog: the installed one, else the seed built into the program.
  loadedCatalog cat;
  if (auto l = loadInstalled()) {
    cat = std::move(*l);
  } else {
    fault("catalog", l.error());
  }
  if (cat.stations.empty()) startup::fatalExit("no stations");

  closes armed;

  // Playback.
  std::atomic<shell::Shell*> holder{nullptr};
  auto changed = [&holder] {
    if (auto* s = holder.load()) s->Changed();
  };
  auto monitor = std::make_shared<shell::SystemMonitor>();
  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = changed,
      .System = monitor.get(),
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  coordinator->SetVolume(0.2);

  // The application model.
  std::unique_ptr<app::App> a =
      app::App::New(cat.stations, std::make_shared<app::CoordinatorPlayer>(coordinator));
  a->SetStations(cat.stations, cat.aliases);
  a->SetTakedown(cat.takenDown);
  a->SetAppInfo(version, "linux");
  a->SetCatalogRevision(cat.revision);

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
  if (userCfg.empty()) {
    fault("library", base::Error::New("no configuration folder"));
  } else if (auto s = library::OpenGuestPartition(progCfg / "partitions")) {
    lib = std::shared_ptr<library::Store>(std::move(*s));
    a->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  } else {
    fault("library", s.error());
  }

  // The command route.
  std::string route = shell::RouteFromEnv([](std::string_view k) { return getenvText(k); });
  auto facade = shell::NewCommandFacade(*a, route);
  if (!facade) {
    fault("commandroute", facade.error());
    facade = shell::NewCommandFacade(*a, "legacy");
  }

  // The system secrets store; it outlives everything that holds it.
  platform::linux::SecretService secrets;

  // The Shell.
  std::unique_ptr<shell::Shell> sh = shell::New(*a, {shell::WithCommands(*facade)});
  holder.store(sh.get());
  if (lib) sh->Store = shell::NewLibraryStore(lib);
  sh->System = monitor.get();
  // The content bridges: custom stations in the App's list, display names.
  std::shared_ptr<shell::contentBridges> bridges;
  if (lib) {
    bridges = std::make_shared<shell::contentBridges>(
        *sh, *a, shell::contentBridgesConfig{.stateDir = userCfg.empty() ? fs::path() : progCfg});
    bridges->customs->LoadCustomStations(lib->CustomStations());
    sh->SetEnrich([bridges](app::Model& m) { bridges->enrich->enrich(m); });
  }
  coordinator->SetLocalNetworkGate(std::make_shared<shell::LocalNetworkGate>(
      userCfg.empty() ? fs::path() : progCfg,
      shell::localNetDialog(
          []() -> std::shared_ptr<framework::dialogs::Dialogs> { return nullptr; })));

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
                                            .Changed = changed});
    sh->LAN = lan;
    armed.arm(std::move(stopLAN));
  }

  // The session bus for the tray; without one there is no tray.
  std::optional<base::dbus::Connection> bus;
  if (auto c = base::dbus::Connection::Open(base::dbus::Bus::kSession)) bus.emplace(std::move(*c));

  startup::panelCommands panelCmds(*sh);
  shell::DesktopOptions o;
  o.instance = std::move(*inst);
  o.instanceOptions.args = args;
  if (bus) o.bus = &*bus;
  o.deviceDir = userCfg.empty() ? fs::path() : progCfg;
  o.panelCommands = &panelCmds;
  o.diagStart = [&log, &version] {
    log->Emit(diag::SessionStart({.Version = version}, {.OS = "linux"}));
  };
  o.diagEnd = endLog;
#ifdef SONAVEL_TEST_ENDPOINTS
  // The tests wait for the first painted frame of the panel.
  if (!getenvText("SONAVEL_TEST_MARKS").empty()) {
    o.firstFrame = [] {
      std::fputs("painted\n", stdout);
      std::fflush(stdout);
    };
  }
#endif
  shell::Desktop desk(*sh, *a, std::move(o));

  // Give the unused heap of start-up back before the long idle run.
  ::malloc_trim(0);
  base::Result<void> r = desk.Run();
  if (!r) startup::fatalExit("run", r.error());

  armed.run();
  coordinator->Close();
  // The store closes last: account sync, LAN and local music still write to
  // it while they stop.
  if (lib) base::Ignore(lib->Close());
  diag::SetDefault(nullptr);
  base::Ignore(log->Close());
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    startup::recoverTopLevel(gLog, std::current_exception());
  }
}
