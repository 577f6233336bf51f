// The shell's windowing half as a program of its own, for the tests that
// need whole processes: single instance, hand-over, links, quit and the quit
// guard. It plays nothing: its player reports each call on standard output.
//
//   desktop_child <mode> [links...]
//
// Modes: "run" (a normal run); "hang" (a quit step never returns, so the
// quit guard ends the process); "relaunch-hang" (as "hang", after asking for
// a relaunch in "run" mode); "hang-after-run" (the quit completes and the
// Desktop is destroyed, then the program's own close hangs: the guard still
// ends the process); "slow-close" (with a tray, closing the media session
// takes a quarter of a second and says "session.closing" and
// "session.closed"; "desktop.gone" once the Desktop is destroyed after Run
// returned). Every run queues a write at ready that finishes
// only once the quit began and says "write.done". Lines on standard output:
// "ready", "painted" (the first frame), "shown", "hidden", "play <id>", "app.closed", "write.done",
// "diag.end <reason>", "run.returned", "pause", "conflict <action>" (a
// global shortcut the desktop refused, before "ready"), and with
// $SONAVEL_TEST_RECT (an element's key) "rect <key> <x> <y> <w> <h>" each
// time the panel lays that element out somewhere new. With $SONAVEL_TEST_TRAY set it shows
// a tray icon on the session bus. At ready it also creates the file
// "ready.<pid>" in $SONAVEL_TEST_DIR, and registers itself ("<program> run
// %u") as the user's handler of "sonavel" links. With $SONAVEL_TEST_LIBRARY (a folder)
// it keeps a library store and lastcontent.json there, queues no write at
// ready, and says "laststation.set <id>" when the last station is stored and
// "restored <id>" when a start prepares it paused. With $SONAVEL_TEST_SEED
// set its stations are the seed catalog's, unpacked into the user's folder.
// The panel is drawn by the skin engine (the built-in skin, or the one the
// library saved), the built-in plugins run on the command route of
// $SONAVEL_COMMAND_ROUTE, and with a tray the media session is published
// on the session bus. At ready it says "skin <id>", the active skin. With
// $SONAVEL_TEST_ZENITY (a program standing in for zenity) the desktop's
// dialogs run and the tray menu offers the UI package items.
// With $SONAVEL_TEST_STREAM as well, the player is the real one
// (desktop_child_playback.h): the lines "play", "pause" and "restored" give
// way to "state <name>" and "telemetry <event>".
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/dbus/connection.h"
#include "catalog/folder.h"
#include "catalog/reader.h"
#include "framework/dialogs/dialogs.h"
#include "library/store.h"
#include "platform/linux/mpris.h"
#include "shell/content/lastcontent.h"
#include "shell/core/shell.h"
#include "shell/desktop.h"
#include "shell/desktop_child_playback.h"
#include "shell/late_dialogs.h"
#include "shell/library_store.h"
#include "shell/panel_commands.h"

namespace {

using namespace sonavel;

void say(const std::string& line) {
  static std::mutex mu;
  std::scoped_lock lock(mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// A media session whose close takes a while, as one waiting on a busy
// bus does.
class slowClose final : public platform::mediasession::Session {
 public:
  explicit slowClose(std::shared_ptr<platform::mediasession::Session> s) : s_(std::move(s)) {}
  base::Result<void> Close() override {
    say("session.closing");
    ::usleep(250'000);
    auto r = s_->Close();
    say("session.closed");
    return r;
  }
  std::shared_ptr<platform::mediasession::CommandQueue> Commands() override {
    return s_->Commands();
  }
  base::Result<void> SetNowPlaying(uint64_t gen, platform::mediasession::NowPlaying np) override {
    return s_->SetNowPlaying(gen, std::move(np));
  }
  base::Result<void> SetPlaybackState(uint64_t gen, platform::mediasession::State st) override {
    return s_->SetPlaybackState(gen, st);
  }

 private:
  std::shared_ptr<platform::mediasession::Session> s_;
};

class LoudPlayer final : public app::Player, public app::restorer {
 public:
  std::pair<uint64_t, bool> Restore(const std::string& id, const std::string&) override {
    say("restored " + id);
    std::scoped_lock lock(mu_);
    snap_.StationID = id;
    snap_.State = playback::State::kPaused;
    return {++snap_.Gen, true};
  }
  base::Result<uint64_t> RestoreAt(uint64_t, const std::string& id,
                                   const std::string& url) override {
    return Restore(id, url).first;
  }
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return nullptr; }
  void Close() override { say("app.closed"); }
  void Pause() override {
    say("pause");
    {
      std::scoped_lock lock(mu_);
      snap_.State = playback::State::kPaused;
      ++snap_.Gen;
    }
    if (changed) changed();
  }
  void Play(const std::string& id, const std::string&) override {
    say("play " + id);
    {
      std::scoped_lock lock(mu_);
      snap_.StationID = id;
      snap_.State = playback::State::kPlaying;
      ++snap_.Gen;
    }
    // As the playback coordinator does: every change is noticed.
    if (changed) changed();
  }
  void Resume() override {}
  void SetVolume(double) override {}
  playback::Snapshot Snapshot() override {
    std::scoped_lock lock(mu_);
    return snap_;
  }
  void Stop() override {}

  std::function<void()> changed;  // set before the first command

 private:
  std::mutex mu_;
  playback::Snapshot snap_;
};

// The library store as the shell sees it, telling when the last station
// was stored.
class LoudStore final : public shell::Store,
                        public shell::deviceLastStation,
                        public accountsync::LastStationStore,
                        public shell::uiLibrary {
 public:
  explicit LoudStore(std::shared_ptr<shell::Store> s) : s_(std::move(s)) {}
  library::Store* Library() override { return dynamic_cast<shell::uiLibrary&>(*s_).Library(); }
  base::Result<void> SetSetting(std::string_view k, std::string_view v) override {
    return s_->SetSetting(k, v);
  }
  std::map<std::string, std::string> Settings() override { return s_->Settings(); }
  std::vector<library::EQPreset> EQPresets() override { return s_->EQPresets(); }
  std::optional<std::string> LastStation() override {
    return dynamic_cast<shell::deviceLastStation&>(*s_).LastStation();
  }
  std::optional<std::string> ConfirmedLastStation() override { return ls().ConfirmedLastStation(); }
  base::Result<void> QueueLastStation(std::string_view st) override {
    return ls().QueueLastStation(st);
  }
  base::Result<void> SetLastStation(std::string_view st) override {
    auto r = ls().SetLastStation(st);
    if (r) say("laststation.set " + std::string(st));
    return r;
  }

 private:
  accountsync::LastStationStore& ls() { return dynamic_cast<accountsync::LastStationStore&>(*s_); }
  std::shared_ptr<shell::Store> s_;
};

catalog::Station station(std::string id, std::string name) {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.StreamURL = "http://radio.invalid/" + s.ID;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "run";
  std::vector<std::string> links(argv + std::min(argc, 2), argv + argc);
  const char* dirEnv = std::getenv("SONAVEL_TEST_DIR");
  std::string dir = dirEnv ? dirEnv : "";

  auto player = std::make_shared<LoudPlayer>();
  std::vector<catalog::Station> stations = {station("st_1", "One"), station("st_2", "Two")};
  if (std::getenv("SONAVEL_TEST_SEED")) {
    // The seed catalog, as a first start unpacks it into the user's folder.
    auto folder = catalog::DefaultFolder();
    if (!folder) {
      std::fprintf(stderr, "desktop_child: %s\n", folder.error().Text().c_str());
      return 1;
    }
    auto list = [&]() -> base::Result<std::vector<catalog::Station>> {
      catalog::Store cs = catalog::NewStore(*folder);
      SONAVEL_RETURN_IF_ERROR(cs.EnsureSeed());
      SONAVEL_ASSIGN_OR_RETURN(auto active, cs.OpenActive());
      return active->Stations();
    }();
    if (!list) {
      std::fprintf(stderr, "desktop_child: %s\n", list.error().Text().c_str());
      return 1;
    }
    stations = std::move(*list);
  }
  auto real = shell::childPlayback::FromEnv(say);
  auto a = real ? real->NewApp() : app::App::New(std::move(stations), player);
  // The command route start-up picks: the plugin command router unless
  // SONAVEL_COMMAND_ROUTE says "legacy".
  std::string route = shell::RouteFromEnv([](std::string_view k) {
    const char* v = std::getenv(std::string(k).c_str());
    return std::string(v ? v : "");
  });
  auto facade = shell::NewCommandFacade(*a, route);
  if (!facade) facade = shell::NewCommandFacade(*a, "legacy");
  auto sh = shell::New(*a, {shell::WithCommands(*facade)});
  sh->Version = "1.0.0";
  // "unnoticed": playback changes reach no one, so the tray menu stays the
  // one built before them.
  if (mode != "unnoticed") player->changed = [&sh] { sh->Changed(); };
  const char* libEnv = std::getenv("SONAVEL_TEST_LIBRARY");
  std::string libDir = libEnv ? libEnv : "";
  std::shared_ptr<library::Store> lib;
  if (!libDir.empty()) {
    library::Opened opened = library::Open(libDir + "/library.db");
    if (opened.err) {
      std::fprintf(stderr, "desktop_child: %s\n", opened.err.Text().c_str());
      return 1;
    }
    lib = std::shared_ptr<library::Store>(std::move(opened.store));
    sh->Store = std::make_shared<LoudStore>(shell::NewLibraryStore(lib));
  }
  if (real) {
    if (auto w = real->Wire(*sh, lib); !w) {
      std::fprintf(stderr, "desktop_child: %s\n", w.error().Text().c_str());
      return 1;
    }
  }

  // With SONAVEL_TEST_TRAY set, the tray lives on the session bus.
  std::optional<base::dbus::Connection> bus;
  if (std::getenv("SONAVEL_TEST_TRAY")) {
    auto c = base::dbus::Connection::Open(base::dbus::Bus::kSession);
    if (!c) {
      std::fprintf(stderr, "desktop_child: %s\n", c.error().Text().c_str());
      return 1;
    }
    bus.emplace(std::move(*c));
  }

  shell::Desktop* deskp = nullptr;
  shell::DesktopOptions o;
  shell::PluginEngineConfig pc;
  if (!libDir.empty()) {
    pc.Packages = std::make_shared<shell::FSPackageStorage>(libDir + "/packages");
  }
  auto np =
      shell::NewNowPlaying({.Remote = sh->remote(),
                            .Prefs = sh->Prefs,
                            .PanelOpen = [&sh] { return sh->panelOpen.load(); },
                            .OnTrack = [&sh](const metadata::Track& t) { sh->trackChanged(t); }});
  pc.NowPlaying = &np->Plugin();
  o.plugins = std::make_shared<shell::PluginEngine>(*sh, *a, std::move(pc));
  shell::PanelCommands panelCommands(*sh);
  o.panelCommands = &panelCommands;
  o.nowPlaying = np;
  if (bus) {
    o.mediaSession =
        [slow = mode ==
                "slow-close"]() -> base::Result<std::shared_ptr<platform::mediasession::Session>> {
      SONAVEL_ASSIGN_OR_RETURN(auto s, platform::linux::OpenMediaSession({}));
      std::shared_ptr<platform::mediasession::Session> session(std::move(s));
      if (slow) return std::make_shared<slowClose>(std::move(session));
      return session;
    };
  }
  o.instanceOptions.args = links;
  // A "sonavel" link opened on the desktop starts this program in run mode.
  o.schemeEntry.exec = {std::filesystem::read_symlink("/proc/self/exe").string(), "run"};
  o.appOptions.persistPlacements = false;
  if (bus) o.bus = &*bus;
  o.appOptions.accessibility = false;
  o.deviceDir = libDir;
  o.diagEnd = [](std::string_view reason) { say("diag.end " + std::string(reason)); };
  o.panelShown = [](bool open) { say(open ? "shown" : "hidden"); };
  o.firstFrame = [] { say("painted"); };
  if (const char* key = std::getenv("SONAVEL_TEST_RECT"))
    o.afterFrame = shell::placeReporter(key, say);
  if (const char* z = std::getenv("SONAVEL_TEST_ZENITY")) {
    o.dialogs = std::make_shared<shell::lateDialogs>(deskp, z);
  }
  o.onReady = [&, plugins = o.plugins] {
    if (auto* act = plugins->activator()) {
      say("skin " + act->ActiveState().PackageID);
    }
    if (auto* sc = deskp->shortcuts()) {
      for (const auto& row : sc->Rows()) {
        if (row.Conflict) say("conflict " + row.Action);
      }
    }
    say("ready");
    if (!dir.empty()) std::ofstream(dir + "/ready." + std::to_string(::getpid())) << "ready\n";
    if (lib) return;
    sh->writes().Do([&] {
      deskp->waitQuitting();
      say("write.done");
    });
  };
  if (mode == "hang" || mode == "relaunch-hang") {
    o.beforeAppQuit = [&, relaunch = mode == "relaunch-hang"] {
      if (relaunch) deskp->RelaunchAfterExit({"run"});
      for (;;) ::pause();
    };
  }
  auto desk = std::make_unique<shell::Desktop>(*sh, *a, std::move(o));
  deskp = desk.get();
  auto r = desk->Run();
  real.reset();
  say("run.returned");
  if (mode == "slow-close") {
    deskp = nullptr;
    desk.reset();
    say("desktop.gone");
  }
  if (mode == "hang-after-run") {
    deskp = nullptr;
    desk.reset();
    say("desktop.gone");
    for (;;) ::pause();
  }
  if (!r) {
    std::fprintf(stderr, "desktop_child: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
