// What every through-the-program benchmark row shares: whole processes
// beside goodvibes and mpv, on one private X server and one private session
// bus, each start in a fresh HOME (or, for a later start, the HOME of an
// earlier one). The rows stand in files of their own beside this rig:
//
//   - desktop_first_frame_bench.cpp: exec to the first painted panel frame;
//   - desktop_click_bench.cpp: a tray click on the station to its sound;
//   - desktop_memory_bench.cpp: the peak resident size after 20 s idle;
//   - desktop_idle_bench.cpp: the idle and streaming cost over a minute;
//   - desktop_first_sound_bench.cpp: the first sound beside mpv's;
//   - desktop_library_bench.cpp: the program with a long library.
//
// Medians of 5. Goodvibes is only started, never given its built-in
// stations to play.
//
// Built once more with SONAVEL_PROGRAM naming the program itself: the same
// measures of `sonavel` as users start it (its seed catalog, its own
// folders, the station a favourite of its guest library). The idle, first
// sound and long library rows are built only there, with the helpers below
// that only they use.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/dbus/connection.h"
#include "framework/testkit/xvfb.h"
#include "testing/icecast.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"

namespace sonavel::shell::bench {

using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::Command;
using ::sonavel::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace dbus = base::dbus;

constexpr int kRuns = 5;

double median(std::vector<double> v);

double ms(Clock::duration d);

// The X server and the bus every process of a run shares. An audited
// server logs every client's connection with its process id (the long
// library's rows count the program's).
struct peers {
  std::optional<framework::testkit::Xvfb> x;
  std::optional<ChildPeer> audited;
  std::string display;
  std::optional<::sonavel::testing::DbusSession> bus;
  std::string err;

  peers() : peers(false) {}
  explicit peers(bool audit, int width = 1280, int height = 800) {
    if (audit) {
      startAudited(width, height);
    } else if (auto xs = framework::testkit::Xvfb::Start({.width = width, .height = height})) {
      x.emplace(std::move(*xs));
      display = x->Display();
    } else {
      err = xs.error().Text();
    }
    if (!err.empty()) return;
    auto b = ::sonavel::testing::DbusSession::Start();
    if (!b) {
      err = b.error().Text();
      return;
    }
    bus.emplace(std::move(*b));
  }
  bool ok() const { return err.empty(); }

  // The lines "client N connected from local host ( … pid=PID )" of `pid`.
  int connections(pid_t pid) const {
    if (!audited) return -1;
    const std::string text = audited->Stderr();
    const std::string mark = "pid=" + std::to_string(pid) + " )";
    int n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  }

  // The environment of a desktop program living in `home`.
  std::vector<std::pair<std::string, std::string>> env(const std::filesystem::path& home) const {
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    return {{"DISPLAY", display},
            {"HOME", home.string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus->Address()},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"}};
  }

 private:
  // On the first display number from 140 whose socket is free.
  void startAudited(int width, int height);
};

// The command that starts the program (or, in the shell's build, its
// windowing half) living in `home`, with the seed catalog when `seed` (the
// program has its own).
Command shellCommand(const peers& p, const std::filesystem::path& home, bool seed);

// The station "Tone" at `url`, a favourite approved for the local network,
// in the guest library of the program living in `home`, with the volume a
// person left at full, as mpv and goodvibes play: at the first start's 20 %
// the tone peaks 14 dB lower, barely over the recorder's threshold of
// hearing, which then waits for the decoder's first frames to reach full
// level and times loudness instead of the start.
// Its identifier; empty when it could not be stored, and in the shell's
// build, whose windowing half keeps no such library.
std::string seedStation(const std::filesystem::path& home, const std::string& url);

// Sets `key` in the command's environment, in place of a value it has.
void setEnv(Command& c, const std::string& key, std::string value);

// Asks goodvibes to quit, as a person does, and waits for it to end.
void goodvibesQuit(const peers& p, const std::filesystem::path& home, ChildPeer& gv);

// A tray host on the bus: the StatusNotifierWatcher the shell's tray
// registers with, and the menu's clicks.
class trayHost {
 public:
  explicit trayHost(const std::string& address) {
    auto c = dbus::Connection::OpenAddress(address);
    if (!c) return;
    conn_.emplace(std::move(*c));
    auto obj = conn_->AddObject("/StatusNotifierWatcher", [this](const dbus::Message& m) {
      if (m.member != "RegisterStatusNotifierItem") return dbus::Reply::Unhandled();
      std::scoped_lock lock(mu_);
      items_.push_back(m.args[0].AsString());
      cv_.notify_all();
      return dbus::Reply::Return();
    });
    if (!obj) return;
    watcher_ = std::move(*obj);
    auto got = conn_->RequestName("org.kde.StatusNotifierWatcher", 4);
    ok_ = got && *got == 1u;
  }
  bool ok() const { return ok_; }

  // How many items registered so far.
  size_t count() {
    std::scoped_lock lock(mu_);
    return items_.size();
  }

  // The bus name of the n-th item registered (from 1).
  std::string waitItem(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return items_.size() >= n; })) return "";
    return items_[n - 1];
  }

  // A left click on the item's icon.
  bool activate(const std::string& name) {
    return conn_
        ->Call({.destination = name,
                .path = "/StatusNotifierItem",
                .interface = "org.kde.StatusNotifierItem",
                .member = "Activate",
                .args = {dbus::Value::Int32(0), dbus::Value::Int32(0)}})
        .has_value();
  }

  // The id of the item of the submenu `sub` labelled `label`, as a tray
  // host reads it from the menu's layout when the menu opens.
  std::optional<dbus::Value> itemIn(const std::string& name, const std::string& sub,
                                    const std::string& label) {
    auto layout = call(name, "GetLayout",
                       {dbus::Value::Int32(0), dbus::Value::Int32(-1), dbus::Value::Strings({})});
    if (!layout) return std::nullopt;
    for (const auto& it : layout->args[1].Items()[2].Items()) {
      const dbus::Value& item = it.Inner();
      const dbus::Value* l = item.Items()[1].Find("label");
      if (!l || l->Inner().AsString() != sub) continue;
      for (const auto& c : item.Items()[2].Items()) {
        const dbus::Value& child = c.Inner();
        const dbus::Value* cl = child.Items()[1].Find("label");
        if (cl && cl->Inner().AsString() == label) return child.Items()[0];
      }
    }
    return std::nullopt;
  }

  // The click on a menu item: the one message a tray host sends for it.
  bool click(const std::string& name, const dbus::Value& id) {
    return call(name, "Event",
                {id, dbus::Value::String("clicked"), dbus::Value::Variant(dbus::Value::Int32(0)),
                 dbus::Value::Uint32(0)})
        .has_value();
  }

  // Clicks the item of the submenu `sub` labelled `label`.
  bool clickIn(const std::string& name, const std::string& sub, const std::string& label) {
    auto id = itemIn(name, sub, label);
    return id && click(name, *id);
  }

 private:
  base::Result<dbus::Message> call(const std::string& name, const char* member,
                                   std::vector<dbus::Value> args) {
    return conn_->Call({.destination = name,
                        .path = "/MenuBar",
                        .interface = "com.canonical.dbusmenu",
                        .member = member,
                        .args = std::move(args)});
  }

  std::optional<dbus::Connection> conn_;
  dbus::ObjectExport watcher_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

bool audible(const std::vector<float>& s);

// From `act` to the first non-silent block the sink's monitor recorded,
// read to within about 10 ms (the recorder's 5 ms fragments, looked at every
// 5 ms): the same for every player.
// `started`, when not null, receives the moment `act` was called; `act` may
// move it later, to where the work it times begins (a child's spawn, once
// the harness has made the files the child is given), and the reading then
// runs from there.
std::optional<double> toAudio(::sonavel::testing::PulseServer& pulse, Clock::time_point* started,
                              const std::function<bool()>& act);
std::optional<double> toAudio(::sonavel::testing::PulseServer& pulse,
                              const std::function<bool()>& act);

// Sends `line` to the Unix socket at `socketPath`, which answers that the
// command was taken ("error":"success").
bool sendLine(const std::string& socketPath, const std::string& line);

// What a run that plays needs: the display and the bus, a sound server with
// a null sink (PULSE_SERVER set for what the run starts), with `mount` one
// loopback Icecast mount, and a tray host on the bus.
struct playRig {
  peers p;
  std::optional<::sonavel::testing::PulseServer> pulse;
  std::unique_ptr<::sonavel::testing::Icecast> ice;
  std::optional<trayHost> host;
  std::string url;
  std::string err;  // empty: ready

  playRig(std::initializer_list<const char*> programs, bool mount) {
    for (const char* prog : programs) {
      if (!::sonavel::testing::RequireProgram(prog)) {
        err = std::string(prog) + " missing";
        return;
      }
    }
    if (!p.ok()) {
      err = p.err;
      return;
    }
    auto started = ::sonavel::testing::PulseServer::Start();
    if (!started) {
      err = started.error().Text();
      return;
    }
    pulse.emplace(std::move(*started));
    pulse->SetEnv();
    if (mount) {
      auto i = ::sonavel::testing::Icecast::Start({});
      if (!i || !(*i)->Feed()) {
        err = "icecast did not start";
        return;
      }
      ice = std::move(*i);
      url = ice->Url("/tone.mp3");
    }
    host.emplace(p.bus->Address());
    if (!host->ok()) err = "no tray host";
  }

  // Whether the rig stands; when not, the row is skipped with the reason.
  bool ready(benchmark::State& state) const {
    if (err.empty()) return true;
    state.SkipWithError(err.c_str());
    return false;
  }
};

// What a process has spent so far: CPU time (its own and that of the
// children it reaped) and voluntary context switches per thread.
struct usage {
  double cpuMs = 0;
  double childMs = 0;
  std::map<pid_t, std::pair<std::string, long long>> threads;  // tid -> (name, switches)
};

// Its figures now; none once it has ended.
std::optional<usage> readUsage(pid_t pid);

#ifdef SONAVEL_PROGRAM
// ---- a long library ----

// A HOME whose guest library holds `n` custom stations, each a favourite.
bool seedFavorites(const std::filesystem::path& home, int n);

// The frame times the program said ("frame MS") from byte `from` on.
std::vector<double> framesSaid(const std::string& out, size_t from);

double quantile(std::vector<double> v, double q);

// The last place the program said of `key`: "rect KEY X Y W H" (logical).
std::optional<std::array<double, 4>> rectSaid(const std::string& out, const std::string& key);

bool xdo(const peers& p, std::vector<std::string> args);

// Waits until the program's output holds `text` after byte `from`.
bool waitSaid(const ChildPeer& c, const std::string& text, size_t from,
              Clock::duration limit = 60s);

// Whether a thread of `pid` bears this name (cut to the kernel's 15 bytes).
bool hasThread(pid_t pid, std::string name);

// How long libraryRun::drag counts the frames of a row held at the edge.
inline constexpr std::chrono::milliseconds kDragHeld{2000};

// One start of the program in a copy of `seeded`.
struct libraryRun {
  TempDir home;
  std::optional<ChildPeer> prog;
  double startMs = 0;
  Clock::time_point exec;
  std::string err;

  libraryRun(const peers& p, const std::filesystem::path& seeded, float scale) {
    std::error_code ec;
    std::filesystem::copy(seeded / "config", home.Path() / "config",
                          std::filesystem::copy_options::recursive, ec);
    if (ec) {
      err = "copy: " + ec.message();
      return;
    }
    Command c = shellCommand(p, home.Path(), false);
    c.env.emplace_back("SONAVEL_TEST_FRAMES", "1");
    c.env.emplace_back("SONAVEL_TEST_RECT", "tab:fav list");
    c.env.emplace_back("SONAVEL_SCALE", scale == 1 ? "1" : "2");
    exec = Clock::now();
    auto started = ChildPeer::Start(std::move(c), {.output = "painted", .timeout = 300s});
    startMs = ms(Clock::now() - exec);
    if (!started) {
      err = started.error().Text().substr(0, 2000);
      return;
    }
    prog.emplace(std::move(*started));
  }

  // Opens My and turns the wheel over its list: the frames made meanwhile,
  // and the X connections the program opened while they were made.
  bool scroll(const peers& p, float scale, std::vector<double>& frames, int& connections) {
    if (!waitSaid(*prog, "rect tab:fav ", 0)) {
      err = "the My tab was never laid out";
      return false;
    }
    auto tab = rectSaid(prog->Stdout(), "tab:fav");
    if (!tab) return false;
    const int x = static_cast<int>(((*tab)[0] + (*tab)[2] / 2) * scale);
    const int y = static_cast<int>(((*tab)[1] + (*tab)[3] / 2) * scale);
    // A panel that opened on My already changes nothing at the click.
    if (!xdo(p, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"})) {
      err = "xdotool failed";
      return false;
    }
    std::this_thread::sleep_for(1500ms);  // the tab's own frames
    // Over the list, a few rows below the tabs.
    (void)xdo(p,
              {"mousemove", std::to_string(x), std::to_string(y + static_cast<int>(200 * scale))});
    std::this_thread::sleep_for(500ms);
    size_t mark = prog->Stdout().size();
    const int before = p.connections(prog->Pid());
    for (int round = 0; round < 2; ++round) {
      // Down the list, then back up.
      (void)xdo(p, {"click", "--repeat", "30", "--delay", "25", round == 0 ? "5" : "4"});
    }
    std::this_thread::sleep_for(1500ms);  // the last steps' frames
    frames = framesSaid(prog->Stdout(), mark);
    connections = p.connections(prog->Pid()) - before;
    if (frames.empty()) {
      const std::string out = prog->Stdout();
      err = "the wheel made no frame at " + std::to_string(x) + "," + std::to_string(y) + ": " +
            out.substr(out.size() > 600 ? out.size() - 600 : 0);
    }
    return !frames.empty();
  }

  // After scroll: a row of My held and dragged to the list's bottom edge,
  // where the list scrolls by itself while the pointer stays; the frames
  // made while it stays there. The drop (a move of that favourite) comes
  // after they are counted.
  bool drag(const peers& p, float scale, std::vector<double>& frames) {
    auto list = rectSaid(prog->Stdout(), "list");
    if (!list) {
      err = "the list was never laid out";
      return false;
    }
    auto px = [scale](double v) { return std::to_string(static_cast<int>(v * scale)); };
    const double x = (*list)[0] + (*list)[2] / 2;
    // A row above the bottom zone, below the tabs and the tip over the rows.
    const double top = (*list)[1] + (*list)[3] - 180;
    const double edge = (*list)[1] + (*list)[3] - 10;
    (void)xdo(p, {"mousemove", px(x), px(top)});
    std::this_thread::sleep_for(300ms);
    (void)xdo(p, {"mousedown", "1"});
    // In steps, as a hand moves: the drag starts with the first.
    for (double y = top + 12; y < edge; y += 40) {
      (void)xdo(p, {"mousemove", px(x), px(y)});
      std::this_thread::sleep_for(20ms);
    }
    (void)xdo(p, {"mousemove", px(x), px(edge)});
    std::this_thread::sleep_for(300ms);
    const size_t mark = prog->Stdout().size();
    std::this_thread::sleep_for(kDragHeld);
    frames = framesSaid(prog->Stdout(), mark);
    (void)xdo(p, {"mouseup", "1"});
    if (frames.empty()) err = "the held drag made no frame";
    return !frames.empty();
  }

  // Waits until the custom stations read after the first frame have joined
  // the list: their task, started before that frame, has ended.
  bool joined();
};
#endif  // SONAVEL_PROGRAM

}  // namespace sonavel::shell::bench
