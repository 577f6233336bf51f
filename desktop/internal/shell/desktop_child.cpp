// The shell's windowing half as a program of its own, for the tests that
// need whole processes: single instance, hand-over, links, quit and the quit
// guard. It plays nothing: its player reports each call on standard output.
//
//   desktop_child <mode> [links...]
//
// Modes: "run" (a normal run); "hang" (a quit step never returns, so the
// quit guard ends the process); "relaunch-hang" (as "hang", after asking for
// a relaunch in "run" mode). Every run queues a write at ready that finishes
// only once the quit began and says "write.done". Lines on standard output:
// "ready", "painted" (the first frame), "shown", "hidden", "play <id>", "app.closed", "write.done",
// "diag.end <reason>", "run.returned", "pause", "conflict <action>" (a
// global shortcut the desktop refused, before "ready"). With $SONAVEL_TEST_TRAY set it shows
// a tray icon on the session bus. At ready it also creates the file
// "ready.<pid>" in $SONAVEL_TEST_DIR.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/dbus/connection.h"
#include "shell/desktop.h"
#include "shell/shell.h"

namespace {

using namespace sonavel;

void say(const std::string& line) {
  static std::mutex mu;
  std::scoped_lock lock(mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

class LoudPlayer final : public app::Player {
 public:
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
  auto a = app::App::New({station("st_1", "One"), station("st_2", "Two")}, player);
  auto sh = shell::New(*a, {});
  player->changed = [&sh] { sh->Changed(); };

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
  o.instanceOptions.args = links;
  o.appOptions.persistPlacements = false;
  if (bus) o.bus = &*bus;
  o.appOptions.accessibility = false;
  o.diagEnd = [](std::string_view reason) { say("diag.end " + std::string(reason)); };
  o.panelShown = [](bool open) { say(open ? "shown" : "hidden"); };
  o.firstFrame = [] { say("painted"); };
  o.onReady = [&] {
    if (auto* sc = deskp->shortcuts()) {
      for (const auto& row : sc->Rows()) {
        if (row.Conflict) say("conflict " + row.Action);
      }
    }
    say("ready");
    if (!dir.empty()) std::ofstream(dir + "/ready." + std::to_string(::getpid())) << "ready\n";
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
  shell::Desktop desk(*sh, *a, std::move(o));
  deskp = &desk;
  auto r = desk.Run();
  say("run.returned");
  if (!r) {
    std::fprintf(stderr, "desktop_child: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
