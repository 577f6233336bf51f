// Whole processes beside goodvibes and mpv, on one private X server and one
// private session bus, each start in a fresh HOME (or, for a later start,
// the HOME of an earlier one):
//
//   - exec to the first painted panel frame of the shell's windowing half
//     (its tray on the bus, its panel drawn by the skin engine), against
//     goodvibes's exec to its visible window: goals 2x on a fresh HOME and
//     1.5x on a later start;
//   - a click on the station (the tray menu's item, through dbusmenu) to
//     the first non-silent block at the sound server's null sink, against
//     goodvibes-client's play (goal 1x) and mpv's loadfile over its IPC
//     socket (goal 1.5x), all playing one loopback Icecast mount;
//   - the peak resident size (VmHWM) after 20 s idle with the 1,000-station
//     seed catalog, against goodvibes's (goal 1.5x), with mpv --idle's
//     ratio reported; in two forms: as started bare (no tray host, and
//     goodvibes's window left as it comes up) and as a person has them (a
//     tray host on the bus, goodvibes's window on the screen);
//   - the idle cost over 60 s (SONAVEL_BENCH_IDLE_SECONDS shortens it) with
//     the panel shown and then hidden, beside goodvibes and mpv --idle idling
//     through the same minutes: CPU time (the process's own and that of the
//     children it waited for, such as the sound-server queries) and wake-ups
//     (voluntary context switches of all threads) per second, each row
//     printed with its threads, and the ratios;
//   - the CPU time of a minute (the same setting) of one loopback Icecast
//     mount playing with the panel shown, against mpv --no-video playing
//     the same mount (goal 1x);
//   - the program's first sound beside mpv's: started with a station's
//     link, the link handed to it running, a tray click, each with where
//     its time went, the players' shares and the server's apart
//     (BM_FirstSound, only in the build around the program);
//   - the program with a long library (1,000, 10,000 and 100,000
//     favourites): start, the frames of the My list scrolled by the wheel
//     and by a row held at its edge, the longest frame and UI-thread stall
//     while the rest of the library joins after the first frame, the first
//     minute's CPU, and the frames and X connections of a quiet stretch
//     (BM_LongLibrary, only in the build around the program).
//
// Medians of 5. Goodvibes is only started, never given its built-in
// stations to play.
//
// Built once more with SONAVEL_PROGRAM naming the program itself: the same
// measures of `sonavel` as users start it (its seed catalog, its own
// folders, the station a favourite of its guest library).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "base/dbus/connection.h"
#include "framework/testkit/xvfb.h"
#include "library/partition.h"
#include "shell/content/localnet_gate.h"
#include "testing/icecast.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::Command;
using ::sonavel::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  void startAudited(int width, int height) {
    for (int n = 140; n < 240; ++n) {
      const std::filesystem::path sock = "/tmp/.X11-unix/X" + std::to_string(n);
      std::error_code ec;
      if (std::filesystem::exists(sock, ec) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock", ec)) {
        continue;
      }
      auto c =
          ChildPeer::Start({.argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-audit", "4", "-nolisten", "tcp"}},
                           {.unixSocket = sock});
      if (!c) continue;
      audited.emplace(std::move(*c));
      display = ":" + std::to_string(n);
      return;
    }
    err = "no audited X server started";
  }
};

#ifdef SONAVEL_PROGRAM
// The program itself: its seed catalog, its own folders under `home`, a
// version check that is refused at once (a network failure: it starts).
Command shellCommand(const peers& p, const std::filesystem::path& home, bool) {
  Command c{.argv = {SONAVEL_PROGRAM}, .env = p.env(home)};
  c.env.emplace_back("XDG_STATE_HOME", (home / "state").string());
  c.env.emplace_back("SONAVEL_TEST_MARKS", "1");
  c.env.emplace_back("SONAVEL_TEST_SERVICE_ORIGIN", "http://127.0.0.1:9");
  return c;
}

// The station "Tone" at `url`, a favourite approved for the local network,
// in the guest library of the program living in `home`, with the volume a
// person left at full, as mpv and goodvibes play: at the first start's 20 %
// the tone peaks 14 dB lower, barely over the recorder's threshold of
// hearing, which then waits for the decoder's first frames to reach full
// level and times loudness instead of the start.
// Its identifier; empty when it could not be stored.
std::string seedStation(const std::filesystem::path& home, const std::string& url) {
  const std::filesystem::path cfg = home / "config" / "Sonavel";
  auto store = library::OpenGuestPartition(cfg / "partitions");
  if (!store) return "";
  std::string id;
  if (auto cs = (*store)->SaveCustomStation({.Name = "Tone", .InputURL = url})) {
    (void)(*store)->AddFavorite(cs->ID, {.Name = "Tone"});
    LocalNetworkGate(cfg, {}).approve(cs->ID, url);
    if ((*store)->SetSetting("playbackVolume", "1")) id = cs->ID;
  }
  (void)(*store)->Close();
  return id;
}
#else
std::string seedStation(const std::filesystem::path&, const std::string&) { return ""; }

Command shellCommand(const peers& p, const std::filesystem::path& home, bool seed) {
  Command c{.argv = {DESKTOP_CHILD, "run"}, .env = p.env(home)};
  std::filesystem::create_directories(home / "lib");
  std::filesystem::create_directories(home / "marks");
  c.env.emplace_back("SONAVEL_TEST_LIBRARY", (home / "lib").string());
  c.env.emplace_back("SONAVEL_TEST_DIR", (home / "marks").string());
  c.env.emplace_back("SONAVEL_TEST_TRAY", "1");
  if (seed) c.env.emplace_back("SONAVEL_TEST_SEED", "1");
  return c;
}
#endif

// Exec to the first painted frame; the process is stopped again.
std::optional<double> shellStart(const peers& p, const std::filesystem::path& home) {
  const auto t0 = Clock::now();
  auto c = ChildPeer::Start(shellCommand(p, home, false), {.output = "painted"});
  const auto t1 = Clock::now();
  if (!c) return std::nullopt;
  c->Stop();
  return ms(t1 - t0);
}

bool goodvibesVisible(const peers& p) {
  auto r = ::sonavel::testing::XdoSearch(p.display, {"--onlyvisible", "--class", "goodvibes"});
  return r && !r->empty();
}

void goodvibesQuit(const peers& p, const std::filesystem::path& home, ChildPeer& gv) {
  // Asked to quit, it saves its configuration as a person's quit does.
  (void)::sonavel::testing::RunProgram({.argv = {"goodvibes-client", "quit"}, .env = p.env(home)});
  if (!gv.Wait(10s)) gv.Stop();
}

// Exec to a visible window.
std::optional<double> goodvibesStart(const peers& p, const std::filesystem::path& home) {
  const auto t0 = Clock::now();
  auto gv = ChildPeer::Start({.argv = {"goodvibes"}, .env = p.env(home)});
  if (!gv) return std::nullopt;
  const auto deadline = t0 + 60s;
  while (!goodvibesVisible(p)) {
    if (Clock::now() > deadline || !gv->Running()) return std::nullopt;
  }
  const auto t1 = Clock::now();
  goodvibesQuit(p, home, *gv);
  return ms(t1 - t0);
}

void BM_ExecToFirstFrame(benchmark::State& state) {
  if (!::sonavel::testing::RequireProgram("goodvibes") ||
      !::sonavel::testing::RequireProgram("xdotool")) {
    state.SkipWithError("goodvibes or xdotool missing");
    return;
  }
  peers p;
  if (!p.ok()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> sFresh, gFresh, sLater, gLater;
    TempDir keptS, keptG;
    for (int i = 0; i < kRuns; ++i) {
      TempDir hs, hg;
      if (auto t = shellStart(p, hs.Path())) sFresh.push_back(*t);
      if (auto t = goodvibesStart(p, hg.Path())) gFresh.push_back(*t);
    }
    // Later starts: each HOME saw a start before.
    (void)shellStart(p, keptS.Path());
    (void)goodvibesStart(p, keptG.Path());
    for (int i = 0; i < kRuns; ++i) {
      if (auto t = shellStart(p, keptS.Path())) sLater.push_back(*t);
      if (auto t = goodvibesStart(p, keptG.Path())) gLater.push_back(*t);
    }
    if (sFresh.size() < kRuns || gFresh.size() < kRuns || sLater.size() < kRuns ||
        gLater.size() < kRuns) {
      state.SkipWithError("a start failed");
      return;
    }
    state.counters["shell_fresh_ms"] = median(sFresh);
    state.counters["goodvibes_fresh_ms"] = median(gFresh);
    state.counters["ratio_fresh"] = median(sFresh) / median(gFresh);
    state.counters["shell_later_ms"] = median(sLater);
    state.counters["goodvibes_later_ms"] = median(gLater);
    state.counters["ratio_later"] = median(sLater) / median(gLater);
  }
  state.counters["goal_ratio_fresh"] = 2.0;
  state.counters["goal_ratio_later"] = 1.5;
}
BENCHMARK(BM_ExecToFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace dbus = base::dbus;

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

bool audible(const std::vector<float>& s) {
  for (float x : s) {
    if (x > 0.01f || x < -0.01f) return true;
  }
  return false;
}

// From `act` to the first non-silent block the sink's monitor recorded,
// read to within about 10 ms (the recorder's 5 ms fragments, looked at every
// 5 ms): the same for every player.
// `started`, when not null, receives the moment `act` was called.
std::optional<double> toAudio(::sonavel::testing::PulseServer& pulse, Clock::time_point* started,
                              const std::function<bool()>& act) {
  auto rec = pulse.Record(5ms);
  if (!rec) return std::nullopt;
  const auto t0 = Clock::now();
  if (started) *started = t0;
  if (!act()) return std::nullopt;
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, audible, 30s, 5ms);
  const auto t1 = Clock::now();
  if (!audible(heard)) return std::nullopt;
  return ms(t1 - t0);
}
std::optional<double> toAudio(::sonavel::testing::PulseServer& pulse,
                              const std::function<bool()>& act) {
  return toAudio(pulse, nullptr, act);
}

bool sendLine(const std::string& socketPath, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Its answer says the command was taken ("error":"success").
  std::string answer;
  char buf[512];
  while (ok && answer.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && answer.find("\"success\"") != std::string::npos;
}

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
};

void BM_ClickToAudio(benchmark::State& state) {
  playRig r({"goodvibes", "mpv", "pulseaudio", "icecast2", "ffmpeg"}, true);
  if (!r.err.empty()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  const peers& p = r.p;
  auto& pulse = r.pulse;
  const std::string& url = r.url;
  trayHost& host = *r.host;
  for (auto _ : state) {
    std::vector<double> shell, gv, mpv;
    std::string why;
    for (int i = 0; i < kRuns; ++i) {
      TempDir home;
      seedStation(home.Path(), url);
      Command c = shellCommand(p, home.Path(), false);
      c.env.emplace_back("SONAVEL_TEST_STREAM", url);
      auto child = ChildPeer::Start(std::move(c), {.output = "painted"});
      if (!child) {
        why = child.error().Text();
        break;
      }
      std::string name = host.waitItem(static_cast<size_t>(i) + 1);
      // A favourite when the library holds it as one, else a station; the
      // menu is read before the click, as a tray host reads it on opening.
      auto tone = host.itemIn(name, "Favorites", "Tone");
      if (!tone) tone = host.itemIn(name, "Stations", "Tone");
      bool clicked = false;
      if (auto t = toAudio(*pulse, [&] { return clicked = tone && host.click(name, *tone); })) {
        shell.push_back(*t);
      } else {
        why = "item " + name + (clicked ? " clicked" : " not clicked") + ": " + child->Stdout() +
              child->Stderr().substr(0, 2000);
      }
      child->Stop();
    }
    for (int i = 0; i < kRuns; ++i) {
      TempDir home;
      auto env = p.env(home.Path());
      auto g = ChildPeer::Start({.argv = {"goodvibes"}, .env = env});
      if (!g) break;
      auto client = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "goodvibes-client");
        auto r = ::sonavel::testing::RunProgram({.argv = std::move(args), .env = env});
        return r && r->exitCode == 0;
      };
      // Ready once its client answers; the mount is its one station.
      while (!client({"empty"})) {
        if (!g->Running()) break;
      }
      client({"add", url});
      if (auto t = toAudio(*pulse, [&] { return client({"play"}); })) gv.push_back(*t);
      goodvibesQuit(p, home.Path(), *g);
    }
    for (int i = 0; i < kRuns; ++i) {
      TempDir home;
      const std::string sock = (home.Path() / "mpv.sock").string();
      auto m = ChildPeer::Start({.argv = {"mpv", "--idle=yes", "--no-config", "--no-terminal",
                                          "--vo=null", "--ao=pulse", "--input-ipc-server=" + sock},
                                 .env = p.env(home.Path())},
                                {.unixSocket = sock});
      if (!m) break;
      if (auto t = toAudio(*pulse, [&] {
            return sendLine(sock, R"({"command":["loadfile",")" + url + "\"]}\n");
          })) {
        mpv.push_back(*t);
      }
      m->Stop();
    }
    if (shell.size() < kRuns || gv.size() < kRuns || mpv.size() < kRuns) {
      state.SkipWithError(("a run failed: shell " + std::to_string(shell.size()) + ", goodvibes " +
                           std::to_string(gv.size()) + ", mpv " + std::to_string(mpv.size()) +
                           "; " + why)
                              .c_str());
      return;
    }
    state.counters["shell_ms"] = median(shell);
    state.counters["goodvibes_ms"] = median(gv);
    state.counters["mpv_ms"] = median(mpv);
    state.counters["ratio_goodvibes"] = median(shell) / median(gv);
    state.counters["ratio_mpv"] = median(shell) / median(mpv);
  }
  state.counters["goal_ratio_goodvibes"] = 1.0;
  state.counters["goal_ratio_mpv"] = 1.5;
}
BENCHMARK(BM_ClickToAudio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A "Vm…:" line of a process's status (VmHWM by default), in KiB; none
// when it cannot be read.
std::optional<double> peakKiB(pid_t pid, std::string_view field = "VmHWM:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  return std::nullopt;
}

// Goodvibes's windows mapped on the display now.
size_t goodvibesWindows(const peers& p) {
  auto r = ::sonavel::testing::XdoSearch(p.display, {"--onlyvisible", "--class", "goodvibes"});
  return r ? r->size() : 0;
}

// Asks goodvibes on `bus` to show its window (MPRIS Raise).
void goodvibesRaise(const std::string& bus) {
  auto c = dbus::Connection::OpenAddress(bus);
  if (!c) return;
  (void)c->Call({.destination = "org.mpris.MediaPlayer2.Goodvibes",
                 .path = "/org/mpris/MediaPlayer2",
                 .interface = "org.mpris.MediaPlayer2",
                 .member = "Raise"});
}

// Argument 0: as started bare (no tray host; goodvibes's window as it comes
// up). Argument 1: as a person has them: a tray host on the program's bus
// and goodvibes's window on the screen.
void BM_IdlePeakMemory(benchmark::State& state) {
  const bool person = state.range(0) == 1;
  if (!::sonavel::testing::RequireProgram("goodvibes") ||
      !::sonavel::testing::RequireProgram("mpv") ||
      !::sonavel::testing::RequireProgram("xdotool")) {
    state.SkipWithError("goodvibes, mpv or xdotool missing");
    return;
  }
  peers p;
  if (!p.ok()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  std::optional<trayHost> host;
  if (person) {
    host.emplace(p.bus->Address());
    if (!host->ok()) {
      state.SkipWithError("no tray host");
      return;
    }
  }
  for (auto _ : state) {
    // All of them idle at once: the 20 s are spent once for the lot.
    std::vector<TempDir> homes(3 * kRuns);
    std::vector<ChildPeer> shells, gvs, mpvs;
    // Goodvibes runs once per session bus: each gets a bus of its own.
    std::vector<::sonavel::testing::DbusSession> gvBuses;
    for (int i = 0; i < kRuns; ++i) {
      auto b = ::sonavel::testing::DbusSession::Start();
      if (!b) {
        state.SkipWithError(b.error().Text().c_str());
        return;
      }
      gvBuses.push_back(std::move(*b));
    }
    for (int i = 0; i < kRuns; ++i) {
      auto s = ChildPeer::Start(shellCommand(p, homes[i].Path(), true), {.output = "painted"});
      auto gvEnv = p.env(homes[kRuns + i].Path());
      for (auto& [k, v] : gvEnv) {
        if (k == "DBUS_SESSION_BUS_ADDRESS") v = gvBuses[i].Address();
      }
      auto g = ChildPeer::Start({.argv = {"goodvibes"}, .env = gvEnv});
      auto m = ChildPeer::Start(
          {.argv = {"mpv", "--idle=yes", "--no-config", "--no-terminal", "--vo=null", "--ao=null"},
           .env = p.env(homes[2 * kRuns + i].Path())});
      if (!s || !g || !m) {
        state.SkipWithError("a start failed");
        return;
      }
      shells.push_back(std::move(*s));
      gvs.push_back(std::move(*g));
      mpvs.push_back(std::move(*m));
    }
    if (person) {
      // Every item registered with the tray host, every goodvibes window up.
      if (host->waitItem(kRuns).empty()) {
        state.SkipWithError("a tray item did not register");
        return;
      }
      const auto deadline = Clock::now() + 60s;
      while (goodvibesWindows(p) < static_cast<size_t>(kRuns) && Clock::now() < deadline) {
        for (auto& b : gvBuses) goodvibesRaise(b.Address());
      }
    }
    std::this_thread::sleep_for(20s);
    state.counters["goodvibes_windows"] = static_cast<double>(goodvibesWindows(p));
    std::vector<double> sk, gk, mk, rss;
    for (int i = 0; i < kRuns; ++i) {
      if (auto v = peakKiB(shells[i].Pid())) sk.push_back(*v);
      // Resident now, after the heap trim 15 s into the run.
      if (auto v = peakKiB(shells[i].Pid(), "VmRSS:")) rss.push_back(*v);
      if (auto v = peakKiB(gvs[i].Pid())) gk.push_back(*v);
      if (auto v = peakKiB(mpvs[i].Pid())) mk.push_back(*v);
    }
    if (sk.size() < kRuns || gk.size() < kRuns || mk.size() < kRuns) {
      state.SkipWithError("a peak could not be read");
      return;
    }
    state.counters["shell_MiB"] = median(sk) / 1024;
    if (!rss.empty()) state.counters["shell_rss_MiB"] = median(rss) / 1024;
    state.counters["goodvibes_MiB"] = median(gk) / 1024;
    state.counters["mpv_MiB"] = median(mk) / 1024;
    state.counters["ratio_goodvibes"] = median(sk) / median(gk);
    state.counters["ratio_mpv"] = median(sk) / median(mk);
  }
  state.counters["goal_ratio_goodvibes"] = 1.0;
}
BENCHMARK(BM_IdlePeakMemory)
    ->ArgName("person")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- idle cost ----

// The minutes of idle and streaming cost are the program's own: the shell's
// test child plays through a harness of its own (its figures told nothing
// of the program: no wake-up at all idle, a busy minute streaming), so only
// the build around the program measures them.
#ifdef SONAVEL_PROGRAM

// What a process has spent so far: CPU time (its own and that of the
// children it reaped) and voluntary context switches per thread.
struct usage {
  double cpuMs = 0;
  double childMs = 0;
  std::map<pid_t, std::pair<std::string, long long>> threads;  // tid -> (name, switches)
};

std::optional<usage> readUsage(pid_t pid) {
  usage u;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, from the state (3rd).
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f;
  std::string field;
  for (char ch : text.substr(close + 2)) {
    if (ch == ' ') {
      f.push_back(field);
      field.clear();
    } else {
      field.push_back(ch);
    }
  }
  if (f.size() < 15) return std::nullopt;
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // utime, stime, cutime, cstime are fields 14 to 17 (11 to 14 here).
  u.cpuMs = (std::stod(f[11]) + std::stod(f[12])) * tick;
  u.childMs = (std::stod(f[13]) + std::stod(f[14])) * tick;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    pid_t tid = static_cast<pid_t>(std::atoll(t.path().filename().c_str()));
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(t.path() / "status");
    std::string line;
    long long sw = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) sw = std::atoll(line.c_str() + 24);
    }
    if (sw >= 0) u.threads[tid] = {name, sw};
  }
  return u;
}

// One row: what a process spent between two readings, per second of `secs`.
struct costRow {
  double cpuMs = 0;                      // own CPU over the whole window
  double childMs = 0;                    // of the children it reaped in the window
  double wakes = 0;                      // per second, all threads
  std::map<std::string, double> byName;  // per second, threads by name

  // Beside the output-device watcher's threads (its poll and its reader of
  // the sound server's events), whose once-a-second poll is by design.
  double wakesBesideWatcher() const {
    double w = wakes;
    for (const auto& [name, n] : byName) {
      if (name.starts_with("audioout.devic") || name.starts_with("pactl.subscrib")) w -= n;
    }
    return w;
  }
};

costRow costBetween(const usage& a, const usage& b, double secs) {
  costRow r;
  r.cpuMs = b.cpuMs - a.cpuMs;
  r.childMs = b.childMs - a.childMs;
  for (const auto& [tid, nameSw] : b.threads) {
    auto it = a.threads.find(tid);
    // A thread started in the window counts from zero; one that ended in it
    // is lost (its switches are no longer readable).
    long long d = nameSw.second - (it == a.threads.end() ? 0 : it->second.second);
    r.byName[nameSw.first] += static_cast<double>(d) / secs;
    r.wakes += static_cast<double>(d) / secs;
  }
  return r;
}

void printRow(const char* what, const costRow& r) {
  std::fprintf(stderr, "%-22s cpu %8.1f ms  children %8.1f ms  wake-ups %7.2f/s\n", what, r.cpuMs,
               r.childMs, r.wakes);
  for (const auto& [name, w] : r.byName) {
    if (w >= 0.05) std::fprintf(stderr, "    %-18s %7.2f/s\n", name.c_str(), w);
  }
}

// The idle minute: SONAVEL_BENCH_IDLE_SECONDS, 60 when unset.
int idleSeconds() {
  const char* v = std::getenv("SONAVEL_BENCH_IDLE_SECONDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 60;
}

void BM_IdleCost(benchmark::State& state) {
  playRig r({"goodvibes", "mpv", "pulseaudio", "pactl", "xdotool"}, false);
  if (!r.err.empty()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  const peers& p = r.p;
  trayHost& host = *r.host;
  const int secs = idleSeconds();
  for (auto _ : state) {
    TempDir hs, hg, hm;
    auto shell = ChildPeer::Start(shellCommand(p, hs.Path(), true), {.output = "painted"});
    // Goodvibes on a bus of its own, as in the memory benchmark.
    auto gvBus = ::sonavel::testing::DbusSession::Start();
    if (!shell || !gvBus) {
      state.SkipWithError("a start failed");
      return;
    }
    auto gvEnv = p.env(hg.Path());
    for (auto& [k, v] : gvEnv) {
      if (k == "DBUS_SESSION_BUS_ADDRESS") v = gvBus->Address();
    }
    auto gv = ChildPeer::Start({.argv = {"goodvibes"}, .env = gvEnv});
    auto mpv = ChildPeer::Start(
        {.argv = {"mpv", "--idle=yes", "--no-config", "--no-terminal", "--vo=null", "--ao=pulse"},
         .env = p.env(hm.Path())});
    if (!gv || !mpv) {
      state.SkipWithError("a start failed");
      return;
    }
    const std::string item = host.waitItem(1);
    if (item.empty()) {
      state.SkipWithError("the tray item did not register");
      return;
    }
    // Settled: the start-up's own work (catalog, first frames, the heap
    // trim) is over before the first window.
    std::this_thread::sleep_for(20s);
    auto window = [&](costRow& s, costRow& g, costRow& m) {
      auto s0 = readUsage(shell->Pid()), g0 = readUsage(gv->Pid()), m0 = readUsage(mpv->Pid());
      std::this_thread::sleep_for(std::chrono::seconds(secs));
      auto s1 = readUsage(shell->Pid()), g1 = readUsage(gv->Pid()), m1 = readUsage(mpv->Pid());
      if (!s0 || !g0 || !m0 || !s1 || !g1 || !m1) return false;
      s = costBetween(*s0, *s1, secs);
      g = costBetween(*g0, *g1, secs);
      m = costBetween(*m0, *m1, secs);
      return true;
    };
    costRow shown, hidden, gShown, gHidden, mShown, mHidden;
    bool visible =
        ::sonavel::testing::WaitForWindowCount(p.display, "Sonavel", [](int n) { return n >= 1; });
    if (!visible || !window(shown, gShown, mShown)) {
      state.SkipWithError("the shown window could not be measured");
      return;
    }
    // The tray icon's click hides the panel.
    if (!host.activate(item) || !::sonavel::testing::WaitForWindowCount(
                                    p.display, "Sonavel", [](int n) { return n == 0; })) {
      state.SkipWithError("the panel did not hide");
      return;
    }
    std::this_thread::sleep_for(2s);  // the hide's own frames and saves
    if (!window(hidden, gHidden, mHidden)) {
      state.SkipWithError("the hidden window could not be measured");
      return;
    }
    std::fprintf(stderr, "idle over %d s:\n", secs);
    printRow("sonavel panel shown", shown);
    printRow("sonavel panel hidden", hidden);
    printRow("goodvibes", gShown);
    printRow("mpv --idle", mShown);
    auto both = [](const costRow& a, const costRow& b) { return (a.cpuMs + b.cpuMs) / 2; };
    auto wakes = [](const costRow& a, const costRow& b) { return (a.wakes + b.wakes) / 2; };
    const double gCpu = both(gShown, gHidden), mCpu = both(mShown, mHidden);
    const double gW = wakes(gShown, gHidden), mW = wakes(mShown, mHidden);
    state.counters["shown_cpu_ms"] = shown.cpuMs + shown.childMs;
    state.counters["hidden_cpu_ms"] = hidden.cpuMs + hidden.childMs;
    state.counters["shown_wakeups_s"] = shown.wakes;
    state.counters["hidden_wakeups_s"] = hidden.wakes;
    state.counters["shown_wakeups_s_beside_watcher"] = shown.wakesBesideWatcher();
    state.counters["hidden_wakeups_s_beside_watcher"] = hidden.wakesBesideWatcher();
    state.counters["goodvibes_cpu_ms"] = gCpu;
    state.counters["goodvibes_wakeups_s"] = gW;
    state.counters["mpv_cpu_ms"] = mCpu;
    state.counters["mpv_wakeups_s"] = mW;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    state.counters["ratio_cpu_hidden_goodvibes"] = ratio(hidden.cpuMs + hidden.childMs, gCpu);
    state.counters["ratio_cpu_hidden_mpv"] = ratio(hidden.cpuMs + hidden.childMs, mCpu);
    state.counters["ratio_wakeups_hidden_goodvibes"] = ratio(hidden.wakes, gW);
    state.counters["ratio_wakeups_hidden_mpv"] = ratio(hidden.wakes, mW);
    state.counters["ratio_wakeups_shown_goodvibes"] = ratio(shown.wakes, gW);
    shell->Stop();
    gv->Stop();
    mpv->Stop();
  }
  state.counters["idle_seconds"] = secs;
}
BENCHMARK(BM_IdleCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A minute of one loopback mount: the program playing it from its tray menu
// with the panel shown, then mpv --no-video on the same mount.
void BM_StreamingCost(benchmark::State& state) {
  playRig r({"mpv", "pulseaudio", "icecast2", "ffmpeg"}, true);
  if (!r.err.empty()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  const peers& p = r.p;
  auto& pulse = r.pulse;
  const std::string& url = r.url;
  trayHost& host = *r.host;
  const int secs = idleSeconds();
  // The CPU a process spends in the next `secs` seconds (its own and its
  // reaped children's).
  auto spend = [secs](pid_t pid) -> std::optional<costRow> {
    auto a = readUsage(pid);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    auto b = readUsage(pid);
    if (!a || !b) return std::nullopt;
    return costBetween(*a, *b, secs);
  };
  for (auto _ : state) {
    TempDir hs, hm;
    seedStation(hs.Path(), url);
    Command c = shellCommand(p, hs.Path(), false);
    c.env.emplace_back("SONAVEL_TEST_STREAM", url);
    auto shell = ChildPeer::Start(std::move(c), {.output = "painted"});
    if (!shell) {
      state.SkipWithError(shell.error().Text().c_str());
      return;
    }
    const std::string item = host.waitItem(1);
    auto heard = toAudio(*pulse, [&] {
      return host.clickIn(item, "Favorites", "Tone") || host.clickIn(item, "Stations", "Tone");
    });
    if (!heard) {
      state.SkipWithError("the program did not play the mount");
      return;
    }
    std::this_thread::sleep_for(5s);  // past the connect and the first buffers
    auto sRow = spend(shell->Pid());
    shell->Stop();
    auto mpv = ChildPeer::Start(
        {.argv = {"mpv", "--no-video", "--no-config", "--no-terminal", "--ao=pulse", url},
         .env = p.env(hm.Path())});
    if (!mpv || !sRow) {
      state.SkipWithError("mpv did not start");
      return;
    }
    auto rec = pulse->Record();
    if (rec) {
      (void)::sonavel::testing::PulseServer::WaitForSamples(*rec, audible, 30s);
    }
    std::this_thread::sleep_for(5s);
    auto mRow = spend(mpv->Pid());
    mpv->Stop();
    if (!mRow) {
      state.SkipWithError("mpv's CPU could not be read");
      return;
    }
    std::fprintf(stderr, "streaming over %d s:\n", secs);
    printRow("sonavel panel shown", *sRow);
    printRow("mpv --no-video", *mRow);
    const double sCpu = sRow->cpuMs + sRow->childMs, mCpu = mRow->cpuMs + mRow->childMs;
    state.counters["shell_cpu_ms"] = sCpu;
    state.counters["mpv_cpu_ms"] = mCpu;
    state.counters["ratio_mpv"] = mCpu > 0 ? sCpu / mCpu : 0;
  }
  state.counters["goal_ratio_mpv"] = 1.0;
  state.counters["seconds"] = secs;
}
BENCHMARK(BM_StreamingCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- first sound ----

// A loopback hop in front of a stream's server that notes, for each
// connection a player opens through it, when it was opened, when the
// server's answer began and when the answer's body held `fill` bytes: what
// the first-sound row needs to tell the players' own shares of a reading
// from the server's. The hop forwards every byte unchanged as it comes.
class stageRelay {
 public:
  struct marks {
    Clock::time_point opened;
    std::optional<Clock::time_point> answered, filled;
  };

  stageRelay(uint16_t upstream, size_t fill) : upstream_(upstream), fill_(fill) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::jthread([this] { acceptLoop(); });
  }
  ~stageRelay() {
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    std::list<std::unique_ptr<hop>> all;
    {
      std::scoped_lock lock(mu_);
      all = std::move(hops_);
    }
    all.clear();  // each ends its connection and joins its threads
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  // The marks of the last connection opened at or after `since`.
  std::optional<marks> last(Clock::time_point since) const {
    std::scoped_lock lock(mu_);
    for (auto it = hops_.rbegin(); it != hops_.rend(); ++it) {
      std::scoped_lock inner((*it)->mu);
      if ((*it)->m.opened >= since) return (*it)->m;
    }
    return std::nullopt;
  }

 private:
  struct hop {
    int player = -1, server = -1;
    std::mutex mu;
    marks m;
    std::atomic<int> running{2};
    std::jthread toServer, toPlayer;
    void cut() const {
      ::shutdown(player, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    ~hop() {
      cut();
      if (toServer.joinable()) toServer.join();
      if (toPlayer.joinable()) toPlayer.join();
      ::close(player);
      if (server >= 0) ::close(server);
    }
  };

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // shut down
      }
      auto h = std::make_unique<hop>();
      h->m.opened = Clock::now();
      h->player = fd;
      h->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{.sin_family = AF_INET,
                    .sin_port = htons(upstream_),
                    .sin_addr = {htonl(INADDR_LOOPBACK)}};
      if (h->server < 0 || ::connect(h->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        continue;  // the player sees its connection closed
      }
      const int one = 1;
      for (int s : {h->player, h->server}) {
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      hop* raw = h.get();
      h->toServer = std::jthread([raw] { copy(*raw, raw->player, raw->server, nullptr); });
      h->toPlayer = std::jthread([this, raw] { copy(*raw, raw->server, raw->player, this); });
      std::scoped_lock lock(mu_);
      std::erase_if(hops_, [](const auto& x) { return x->running.load() == 0; });
      hops_.push_back(std::move(h));
    }
  }

  // Bytes from `from` to `to` until either side ends; with `answer`, the
  // marks of the server's answer.
  static void copy(hop& h, int from, int to, const stageRelay* answer) {
    char buf[65536];
    std::string tail;  // the headers' last bytes read so far
    bool inBody = false;
    size_t body = 0;
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (answer) {
        const auto now = Clock::now();
        std::scoped_lock lock(h.mu);
        if (!h.m.answered) h.m.answered = now;
        size_t bodyAt = 0;
        if (!inBody) {
          tail.append(buf, static_cast<size_t>(n));
          if (size_t end = tail.find("\r\n\r\n"); end != std::string::npos) {
            inBody = true;
            bodyAt = static_cast<size_t>(n) - (tail.size() - end - 4);
          } else {
            tail.erase(0, tail.size() > 3 ? tail.size() - 3 : 0);
          }
        }
        if (inBody && !h.m.filled) {
          body += static_cast<size_t>(n) - bodyAt;
          if (body >= answer->fill_) h.m.filled = now;
        }
      }
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
      if (sent < n) break;
    }
    h.cut();  // the other direction ends with this one
    --h.running;
  }

  uint16_t upstream_;
  size_t fill_;
  int listen_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<hop>> hops_;
  std::jthread accepting_;
};

// The program's first sound at the sink beside mpv's, one loopback Icecast
// mount, in pairs (the program's run, then mpv's; a ratio per pair):
//   cold   the program started with the station's link, exec to sound,
//          against mpv started with the stream's address;
//   link   the link handed to the program running (the second start's
//          exec to sound), against "loadfile" sent to an mpv that idles;
//   click  the station clicked in the running program's tray menu, against
//          the same "loadfile".
// Every run of the program is in a fresh copy of one HOME that it has
// started in once (its caches made, as on any start but the first), with
// the station a favourite approved for the local network.
// Each reading carries a term neither player controls: Icecast hands a new
// listener its headers and then its burst only as its source completes
// blocks of 1400 bytes (87.5 ms apart at 128 kbit/s), so every reading is
// later by a uniform share of a block. That share is uniform only when the
// action falls at a random point of the block: the sequence alone does not
// give that, as mpv's "loadfile" comes a fixed time after the program's
// first sound, which lies at a fixed point of a block. So every action waits
// a random time first, over four blocks, which leaves the point uniform even
// when the source's pace is not exactly its nominal one. The share still
// spreads each reading over a block; 21 pairs keep the median's share of it
// small.
constexpr int kSoundPairs = 21;
constexpr std::chrono::microseconds kOffBeatSpan{4 * 87'500};
// Where each reading's time goes, as the relay in front of the mount sees
// it: from the action to the player's connection ("connect"), from there to
// the first byte of the server's answer ("answer", the server's), from there
// to the answer's body holding kStartBufferBytes ("buffer", the server's:
// Icecast's burst), and from there to the sound ("heard": decoding, the
// sound server and the decoder's leading silence).
constexpr std::array<const char*, 4> kStages{"connect", "answer", "buffer", "heard"};
// 1.5 s of the mount's 128 kbit/s, what the program's start buffer holds
// decoded. The burst brings it in one piece, so mpv has its first bytes no
// sooner.
constexpr size_t kStartBufferBytes = 24'000;

void BM_FirstSound(benchmark::State& state) {
  playRig r({"mpv", "pulseaudio", "icecast2", "ffmpeg", "xdotool"}, true);
  if (!r.err.empty()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  const peers& p = r.p;
  auto& pulse = *r.pulse;
  // Both players reach the mount through one relay, which notes each
  // reading's stages.
  stageRelay relay(r.ice->Port(), kStartBufferBytes);
  if (!relay.ok()) return state.SkipWithError("the relay did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/tone.mp3";
  TempDir made;
  const std::string id = seedStation(made.Path(), url);
  if (id.empty()) return state.SkipWithError("the station could not be seeded");
  const std::string link = "sonavel://station/" + id;
  {
    auto first = ChildPeer::Start(shellCommand(p, made.Path(), false), {.output = "painted"});
    if (!first) return state.SkipWithError(first.error().Text().c_str());
    std::this_thread::sleep_for(2s);  // what the first start writes on its own
    first->Stop();
  }
  // The seeded HOME, copied for one run.
  auto fresh = [&made](TempDir& home) {
    std::error_code ec;
    for (const char* d : {"config", "cache", "data", "state"}) {
      if (std::filesystem::exists(made.Path() / d)) {
        std::filesystem::copy(made.Path() / d, home.Path() / d,
                              std::filesystem::copy_options::recursive, ec);
      }
    }
    return !ec;
  };
  TempDir mpvHome;
  const std::filesystem::path sock = mpvHome.Path() / "mpv.sock";
  auto idle =
      ChildPeer::Start({.argv = {"mpv", "--idle=yes", "--no-config", "--no-terminal", "--vo=null",
                                 "--ao=pulse", "--input-ipc-server=" + sock.string()},
                        .env = p.env(mpvHome.Path())},
                       {.unixSocket = sock});
  if (!idle) return state.SkipWithError(idle.error().Text().c_str());
  auto loadfile = [&] { return sendLine(sock, R"({"command":["loadfile",")" + url + "\"]}\n"); };
  auto mpvStop = [&] {
    (void)sendLine(sock, R"({"command":["stop"]})"
                         "\n");
  };
  const char* forms[] = {"cold", "link", "click"};
  std::map<std::string, std::vector<double>> ours, theirs, ratios;
  // Per form and player ("cold program", "cold mpv", …), each stage's
  // readings in the order of kStages.
  std::map<std::string, std::array<std::vector<double>, kStages.size()>> stages;
  auto noteStages = [&](const std::string& who, Clock::time_point t0, double heard) {
    const auto m = relay.last(t0);
    if (!m || !m->answered || !m->filled) return;
    auto& v = stages[who];
    v[0].push_back(ms(m->opened - t0));
    v[1].push_back(ms(*m->answered - m->opened));
    v[2].push_back(ms(*m->filled - *m->answered));
    v[3].push_back(heard - ms(*m->filled - t0));
  };
  std::mt19937 draws(20'261'231);
  std::uniform_int_distribution<long> share(0, kOffBeatSpan.count() - 1);
  auto offBeat = [&] { std::this_thread::sleep_for(std::chrono::microseconds(share(draws))); };
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < kSoundPairs && why.empty(); ++i) {
      for (const char* f : forms) {
        const std::string form = f;
        TempDir home;
        if (!fresh(home)) {
          why = "the HOME could not be copied";
          break;
        }
        std::optional<ChildPeer> prog, second;
        std::optional<double> t;
        Clock::time_point t0, m0;
        if (form == "cold") {
          offBeat();
          t = toAudio(pulse, &t0, [&] {
            Command c = shellCommand(p, home.Path(), false);
            c.argv.push_back(link);
            auto s = ChildPeer::Start(std::move(c));
            if (s) prog.emplace(std::move(*s));
            return prog.has_value();
          });
        } else {
          const size_t items = r.host->count();
          auto s = ChildPeer::Start(shellCommand(p, home.Path(), false), {.output = "painted"});
          if (!s) {
            why = s.error().Text();
            break;
          }
          prog.emplace(std::move(*s));
          const std::string item = r.host->waitItem(items + 1);
          std::this_thread::sleep_for(1s);  // settled, as a running program is
          std::optional<dbus::Value> tone;
          if (form == "click") tone = r.host->itemIn(item, "Favorites", "Tone");
          offBeat();
          t = toAudio(pulse, &t0, [&] {
            if (form == "click") return tone && r.host->click(item, *tone);
            Command c = shellCommand(p, home.Path(), false);
            c.argv.push_back(link);
            auto h = ChildPeer::Start(std::move(c));
            if (h) second.emplace(std::move(*h));
            return second.has_value();
          });
        }
        if (second) (void)second->Wait(10s);
        if (prog) prog->Stop();
        if (!t) {
          why = form + ": no sound from the program";
          break;
        }
        ours[form].push_back(*t);
        noteStages(form + " program", t0, *t);
        std::this_thread::sleep_for(300ms);  // the sink falls silent
        std::optional<double> m;
        std::optional<ChildPeer> cold;
        if (form == "cold") {
          offBeat();
          m = toAudio(pulse, &m0, [&] {
            auto s = ChildPeer::Start(
                {.argv = {"mpv", "--no-config", "--no-video", "--no-terminal", "--ao=pulse", url},
                 .env = p.env(mpvHome.Path())});
            if (s) cold.emplace(std::move(*s));
            return cold.has_value();
          });
          if (cold) cold->Stop();
        } else {
          offBeat();
          m = toAudio(pulse, &m0, loadfile);
          mpvStop();
        }
        if (!m) {
          why = form + ": no sound from mpv";
          break;
        }
        theirs[form].push_back(*m);
        noteStages(form + " mpv", m0, *m);
        ratios[form].push_back(*t / *m);
        std::this_thread::sleep_for(300ms);
      }
    }
  }
  if (!why.empty()) return state.SkipWithError(why.c_str());
  std::fprintf(stderr, "first sound (medians of %d pairs; the ratio's spread min..max):\n",
               kSoundPairs);
  for (const char* f : forms) {
    const std::string form = f;
    const auto& q = ratios[form];
    std::fprintf(stderr, "  %-5s program %7.1f ms  mpv %7.1f ms  ratio %.2f (%.2f..%.2f)\n",
                 form.c_str(), median(ours[form]), median(theirs[form]), median(q),
                 *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()));
    state.counters[form + "_ms"] = median(ours[form]);
    state.counters[form + "_mpv_ms"] = median(theirs[form]);
    state.counters[form + "_ratio_mpv"] = median(q);
    state.counters[form + "_ratio_mpv_min"] = *std::min_element(q.begin(), q.end());
    state.counters[form + "_ratio_mpv_max"] = *std::max_element(q.begin(), q.end());
  }
  std::fprintf(stderr, "  where the time goes (medians, ms):   connect  answer  buffer   heard\n");
  for (const char* f : forms) {
    for (const char* who : {"program", "mpv"}) {
      const std::string key = std::string(f) + " " + who;
      const auto& v = stages[key];
      if (v[0].empty()) continue;
      std::fprintf(stderr, "    %-32s", key.c_str());
      for (size_t i = 0; i < kStages.size(); ++i) {
        std::fprintf(stderr, " %7.1f", median(v[i]));
        state.counters[std::string(f) + "_" + who + "_" + kStages[i] + "_ms"] = median(v[i]);
      }
      std::fprintf(stderr, "\n");
    }
  }
  state.counters["goal_cold_ratio_mpv"] = 0.9;
  state.counters["goal_link_ratio_mpv"] = 1.0;
  state.counters["goal_click_ratio_mpv"] = 1.0;
}
BENCHMARK(BM_FirstSound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a long library ----

// The program with 1,000, 10,000 and 100,000 favourites (custom stations on
// a closed loopback port), a tray host on the bus and its panel drawn on an
// audited X server: exec to the first painted frame, the frames of the My
// list scrolled by the wheel and by a row held at its bottom edge, at
// scale 1 and 2, the longest frame and the longest stall of the UI thread
// while the custom stations read after the first frame join the list (on
// the starts after the first), the CPU of the first minute after exec
// (the sizes up to 10,000 at once), and, over SONAVEL_BENCH_QUIET_SECONDS
// (180 when unset) with the panel shown and nothing moving, the frames put
// on the screen and the X connections the program opened. The scrolled
// frames are pooled over three runs of each size, the sizes taken in turn.
// Each figure of the longer libraries comes with its ratio to the 1,000
// run. With SONAVEL_BENCH_LIBRARY_STARTS set, only the starts are
// measured, to look at them under a profiler.

bool startsOnly() {
  const char* v = std::getenv("SONAVEL_BENCH_LIBRARY_STARTS");
  return v != nullptr && *v != 0;
}

int quietSeconds() {
  const char* v = std::getenv("SONAVEL_BENCH_QUIET_SECONDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 180;
}

// The library sizes measured: 1,000, 10,000 and 100,000, or those of
// SONAVEL_BENCH_LIBRARY_SIZES (comma-separated; the ratios are to 1,000,
// which is always measured), to look at one size under a profiler.
std::vector<int> librarySizes() {
  const char* v = std::getenv("SONAVEL_BENCH_LIBRARY_SIZES");
  if (v == nullptr || *v == 0) return {1000, 10000, 100000};
  std::vector<int> out{1000};
  for (const char* at = v; *at != 0;) {
    char* end = nullptr;
    const long n = std::strtol(at, &end, 10);
    if (end == at) break;
    if (n > 0 && n != 1000) out.push_back(static_cast<int>(n));
    at = *end == ',' ? end + 1 : end;
  }
  return out;
}

// A HOME whose guest library holds `n` custom stations, each a favourite.
bool seedFavorites(const std::filesystem::path& home, int n) {
  const std::filesystem::path cfg = home / "config" / "Sonavel";
  auto store = library::OpenGuestPartition(cfg / "partitions");
  if (!store) return false;
  for (int i = 0; i < n; ++i) {
    const std::string name = "Station " + std::to_string(i);
    auto cs = (*store)->SaveCustomStation(
        {.Name = name, .InputURL = "http://127.0.0.1:9/s" + std::to_string(i)});
    if (!cs || !(*store)->AddFavorite(cs->ID, {.Name = name})) return false;
  }
  return static_cast<bool>((*store)->Close());
}

// The frame times the program said ("frame MS") from byte `from` on.
std::vector<double> framesSaid(const std::string& out, size_t from) {
  std::vector<double> v;
  for (size_t at = out.find("frame ", from); at != std::string::npos;
       at = out.find("frame ", at + 1)) {
    if (at > 0 && out[at - 1] != '\n') continue;
    v.push_back(std::atof(out.c_str() + at + 6));
  }
  return v;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The last place the program said of `key`: "rect KEY X Y W H" (logical).
std::optional<std::array<double, 4>> rectSaid(const std::string& out, const std::string& key) {
  size_t at = out.rfind("rect " + key + " ");
  if (at == std::string::npos) return std::nullopt;
  std::array<double, 4> r{};
  if (std::sscanf(out.c_str() + at + 6 + key.size(), "%lf %lf %lf %lf", &r[0], &r[1], &r[2],
                  &r[3]) != 4) {
    return std::nullopt;
  }
  return r;
}

bool xdo(const peers& p, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto r =
      ::sonavel::testing::RunProgram({.argv = std::move(args), .env = {{"DISPLAY", p.display}}});
  return r && r->exitCode == 0;
}

// Waits until the program's output holds `text` after byte `from`.
bool waitSaid(const ChildPeer& c, const std::string& text, size_t from,
              Clock::duration limit = 60s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const std::string out = c.Stdout();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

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
    std::this_thread::sleep_for(2000ms);
    frames = framesSaid(prog->Stdout(), mark);
    (void)xdo(p, {"mouseup", "1"});
    if (frames.empty()) err = "the held drag made no frame";
    return !frames.empty();
  }

  // Waits until the custom stations read after the first frame have joined
  // the list: their task, started before that frame, has ended.
  bool joined();
};

// The system calls the UI thread waits for its next event in (SDL waits on
// the X connection with poll or select).
bool waitsForEvents(long nr) {
  return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_select || nr == SYS_pselect6 ||
         nr == SYS_epoll_wait || nr == SYS_epoll_pwait;
}

// The system call the thread `tid` of `pid` is blocked in; -1 while it runs.
long blockedIn(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return -1;  // "running"
  return nr;
}

// Whether a thread of `pid` bears this name (cut to the kernel's 15 bytes).
bool hasThread(pid_t pid, std::string name) {
  name.resize(std::min<size_t>(name.size(), 15));
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm;
    if (std::getline(std::ifstream(t.path() / "comm"), comm) && comm == name) return true;
  }
  return false;
}

bool libraryRun::joined() {
  const auto limit = Clock::now() + 120s;
  while (hasThread(prog->Pid(), "library.customStations")) {
    if (Clock::now() > limit) {
      err = "the custom stations' task never ended";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The first seconds after the first frame of a long library's start, while
// the rest of its custom stations is read and joins the list: the longest
// frame put on the screen after the first and the longest stall of
// the UI thread (the program's main thread), a stretch away from its wait
// for events, sampled each millisecond. The stretch lasts until the task
// that reads the rest has ended and 3 s more (the frames it brings).
struct joinFigures {
  double frame = 0, stall = 0;
};

std::optional<joinFigures> watchJoin(const ChildPeer& prog, std::string& err) {
  const pid_t pid = prog.Pid();
  const size_t painted = prog.Stdout().find("painted");
  const auto limit = Clock::now() + 120s;
  Clock::time_point settled = Clock::time_point::max();
  Clock::duration longest{};
  bool away = false;       // the UI thread has left its wait
  Clock::time_point left;  // when it did
  int polls = 0;
  Clock::time_point now = Clock::now();
  for (; now < settled; now = Clock::now()) {
    if (now > limit) {
      err = "the custom stations' task never ended";
      return std::nullopt;
    }
    if (settled == Clock::time_point::max() && (polls++ % 50) == 0 &&
        !hasThread(pid, "library.customStations")) {
      settled = now + 3s;
    }
    const bool waiting = waitsForEvents(blockedIn(pid, pid));
    if (!waiting && !away) {
      away = true;
      left = now;
    } else if (waiting && away) {
      away = false;
      longest = std::max(longest, now - left);
    }
    std::this_thread::sleep_for(1ms);
  }
  if (away) longest = std::max(longest, now - left);
  std::vector<double> frames =
      framesSaid(prog.Stdout(), painted == std::string::npos ? 0 : painted);
  joinFigures f;
  f.frame = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
  f.stall = ms(longest);
  return f;
}

struct libraryFigures {
  double startMs = 0;
  // While the rest joins: the median over the starts after the first (whose
  // frames are the scroll's) of each start's longest, and their largest.
  double joinFrame = 0, joinFrameMax = 0, joinStall = 0, joinStallMax = 0, joinLoad = 0;
  double frame1 = 0, frame1p90 = 0, frame2 = 0, frame2p90 = 0;
  double drag1 = 0, drag1p90 = 0, drag2 = 0, drag2p90 = 0;
  double frames1 = 0, connections1 = 0;
  double cpuMinuteMs = -1;
};

// The scrolled frames of every size, in rounds that take the sizes in
// turn: each run of the program lays out its heap and code afresh and the
// machine drifts while the sizes are measured, so a size scrolled in one
// run only can differ from the next by more than its favourites make. Each
// run scrolls once the rest of the library has joined the list (the join's
// own frames are measured apart).
constexpr int kScrollRounds = 3;

template <typename Fail>
bool scrollRounds(const peers& p, const std::vector<int>& sizes,
                  const std::map<int, std::filesystem::path>& seededAt,
                  std::map<int, libraryFigures>& got, Fail&& fail) {
  struct pooled {
    std::vector<double> frames1, frames2, drags1, drags2;
    int connections = 0;
  };
  std::map<int, pooled> all;
  for (int round = 0; round < kScrollRounds; ++round) {
    for (int n : sizes) {
      pooled& into = all[n];
      for (float scale : {1.0f, 2.0f}) {
        libraryRun run(p, seededAt.at(n), scale);
        std::vector<double> frames, drags;
        int conns = 0;
        if (!run.err.empty() || !run.joined() || !run.scroll(p, scale, frames, conns) ||
            !run.drag(p, scale, drags)) {
          fail(std::to_string(n) + (scale == 1 ? ": " : " at scale 2: ") + run.err);
          return false;
        }
        run.prog->Stop();
        auto& f = scale == 1 ? into.frames1 : into.frames2;
        auto& d = scale == 1 ? into.drags1 : into.drags2;
        f.insert(f.end(), frames.begin(), frames.end());
        d.insert(d.end(), drags.begin(), drags.end());
        if (scale == 1) into.connections = std::max(into.connections, conns);
      }
    }
  }
  for (auto& [n, a] : all) {
    libraryFigures& f = got[n];
    f.frame1 = median(a.frames1);
    f.frame1p90 = quantile(a.frames1, 0.9);
    f.frame2 = median(a.frames2);
    f.frame2p90 = quantile(a.frames2, 0.9);
    f.drag1 = median(a.drags1);
    f.drag1p90 = quantile(a.drags1, 0.9);
    f.drag2 = median(a.drags2);
    f.drag2p90 = quantile(a.drags2, 0.9);
    f.frames1 = static_cast<double>(a.frames1.size()) / kScrollRounds;
    f.connections1 = a.connections;
  }
  return true;
}

void BM_LongLibrary(benchmark::State& state) {
  for (const char* prog : {"xdotool", "Xvfb"}) {
    if (!::sonavel::testing::RequireProgram(prog)) {
      state.SkipWithError((std::string(prog) + " missing").c_str());
      return;
    }
  }
  // Room for the panel at scale 2.
  peers p(true, 2560, 1600);
  if (!p.ok()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  trayHost host(p.bus->Address());
  if (!host.ok()) {
    state.SkipWithError("no tray host");
    return;
  }
  const int quiet = quietSeconds();
  const std::vector<int> sizes = librarySizes();
  std::map<int, libraryFigures> got;
  double quietFrames = -1, quietConnections = -1;
  auto fail = [&state](const std::string& why) { state.SkipWithError(why.c_str()); };
  for (auto _ : state) {
    std::deque<TempDir> made;  // the seeded homes, kept for the scroll rounds
    std::map<int, std::filesystem::path> seededAt;
    for (int n : sizes) {
      std::filesystem::path seeded = made.emplace_back().Path();
      if (const char* keep = std::getenv("SONAVEL_BENCH_SEEDED_DIR"); keep && *keep) {
        // Seeded once and kept between runs (100,000 take a minute).
        seeded = std::filesystem::path(keep) / std::to_string(n);
      }
      if (!std::filesystem::exists(seeded / "seeded")) {
        const auto t0 = Clock::now();
        std::filesystem::create_directories(seeded / "config");
        if (!seedFavorites(seeded, n)) return fail("seeding " + std::to_string(n));
        std::ofstream(seeded / "seeded") << n << "\n";
        std::fprintf(stderr, "%d favourites seeded in %.0f ms\n", n, ms(Clock::now() - t0));
      }
      seededAt[n] = seeded;
      libraryFigures& f = got[n];
      std::vector<double> starts, joinFrames, joinStalls, loads;
      for (int i = 0; i < kRuns; ++i) {
        libraryRun run(p, seeded, 1);
        if (!run.err.empty()) return fail(std::to_string(n) + ": " + run.err);
        starts.push_back(run.startMs);
        if (!startsOnly()) {
          auto j = watchJoin(*run.prog, run.err);
          if (!j) return fail(std::to_string(n) + ": " + run.err);
          joinFrames.push_back(j->frame);
          joinStalls.push_back(j->stall);
          double load[1] = {0};
          (void)::getloadavg(load, 1);
          loads.push_back(load[0]);
        }
        run.prog->Stop();
      }
      f.startMs = median(starts);
      if (!joinFrames.empty()) {
        f.joinFrame = median(joinFrames);
        f.joinFrameMax = *std::max_element(joinFrames.begin(), joinFrames.end());
        f.joinStall = median(joinStalls);
        f.joinStallMax = *std::max_element(joinStalls.begin(), joinStalls.end());
        f.joinLoad = median(loads);
      }
      if (startsOnly()) {
        std::fprintf(stderr, "%d favourites: starts", n);
        for (double s : starts) std::fprintf(stderr, " %.0f", s);
        double load[1] = {0};
        (void)::getloadavg(load, 1);
        std::fprintf(stderr, " ms, median %.0f, load %.1f\n", f.startMs, load[0]);
        continue;
      }
    }
    if (!startsOnly()) {
      // The first minute after exec of every size up to 10,000, left alone
      // with the panel shown, all at once: most of a minute is the
      // once-a-second queries of the sound server, whose cost moves with
      // the machine's load, and the sizes measured one minute after the
      // other gave ratios from 0.83 to 1.27 from run to run. Each size
      // but 1,000 has an X server, bus and tray host of its own; the 1,000
      // run goes on alone as the quiet stretch, on the audited server.
      std::deque<peers> ownPeers;
      std::deque<trayHost> ownHosts;
      std::deque<libraryRun> minutes;
      std::vector<int> minuteSizes;
      for (int n : sizes) {
        if (n > 10000) continue;
        const peers* at = &p;
        if (n != 1000) {
          at = &ownPeers.emplace_back(false, 2560, 1600);
          if (!at->ok()) return fail(at->err);
          if (!ownHosts.emplace_back(at->bus->Address()).ok()) return fail("no tray host");
        }
        libraryRun& run = minutes.emplace_back(*at, seededAt[n], 1);
        if (!run.err.empty()) return fail(std::to_string(n) + " idle: " + run.err);
        minuteSizes.push_back(n);
      }
      for (size_t i = 0; i < minutes.size(); ++i) {
        std::this_thread::sleep_until(minutes[i].exec + 60s);
        auto u = readUsage(minutes[i].prog->Pid());
        if (!u) return fail("the CPU could not be read");
        got[minuteSizes[i]].cpuMinuteMs = u->cpuMs + u->childMs;
      }
      for (size_t i = 0; i < minutes.size(); ++i) {
        if (minuteSizes[i] != 1000) minutes[i].prog->Stop();
      }
      libraryRun& run = minutes.front();  // 1,000, the first size
      const size_t mark = run.prog->Stdout().size();
      const int before = p.connections(run.prog->Pid());
      std::this_thread::sleep_for(std::chrono::seconds(quiet));
      quietFrames = static_cast<double>(framesSaid(run.prog->Stdout(), mark).size());
      quietConnections = p.connections(run.prog->Pid()) - before;
      run.prog->Stop();
    }
    if (!startsOnly() && !scrollRounds(p, sizes, seededAt, got, fail)) return;
  }
  const libraryFigures& base = got[1000];
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::fprintf(stderr, "long library (medians; frames while the wheel turns over My):\n");
  for (int n : sizes) {
    const libraryFigures& f = got[n];
    std::fprintf(stderr,
                 "  %6d favourites: start %7.1f ms (x%.2f)  frame %.2f ms p90 %.2f (x%.2f) at "
                 "scale 1, %.2f ms p90 %.2f (x%.2f) at scale 2; %g frames a run, at most %g X "
                 "connections in one",
                 n, f.startMs, ratio(f.startMs, base.startMs), f.frame1, f.frame1p90,
                 ratio(f.frame1, base.frame1), f.frame2, f.frame2p90, ratio(f.frame2, base.frame2),
                 f.frames1, f.connections1);
    std::fprintf(stderr,
                 "; edge drag %.2f ms p90 %.2f (x%.2f) at scale 1, %.2f ms p90 %.2f (x%.2f) at "
                 "scale 2",
                 f.drag1, f.drag1p90, ratio(f.drag1, base.drag1), f.drag2, f.drag2p90,
                 ratio(f.drag2, base.drag2));
    std::fprintf(stderr,
                 "; while the rest joins, longest frame %.2f ms (max %.2f, x%.2f), longest UI "
                 "stall %.2f ms (max %.2f, x%.2f), load %.1f",
                 f.joinFrame, f.joinFrameMax, ratio(f.joinFrame, base.joinFrame), f.joinStall,
                 f.joinStallMax, ratio(f.joinStall, base.joinStall), f.joinLoad);
    if (f.cpuMinuteMs >= 0) {
      std::fprintf(stderr, "; first minute %.0f ms CPU (x%.2f)", f.cpuMinuteMs,
                   ratio(f.cpuMinuteMs, base.cpuMinuteMs));
    }
    std::fprintf(stderr, "\n");
    const std::string k = std::to_string(n / 1000) + "k_";
    state.counters[k + "start_ms"] = f.startMs;
    state.counters[k + "frame_ms"] = f.frame1;
    state.counters[k + "frame_p90_ms"] = f.frame1p90;
    state.counters[k + "frame_scale2_ms"] = f.frame2;
    state.counters[k + "frame_scale2_p90_ms"] = f.frame2p90;
    state.counters[k + "drag_frame_ms"] = f.drag1;
    state.counters[k + "drag_frame_p90_ms"] = f.drag1p90;
    state.counters[k + "drag_frame_scale2_ms"] = f.drag2;
    state.counters[k + "drag_frame_scale2_p90_ms"] = f.drag2p90;
    state.counters[k + "scroll_frames"] = f.frames1;
    state.counters[k + "scroll_x_connections"] = f.connections1;
    state.counters[k + "join_frame_ms"] = f.joinFrame;
    state.counters[k + "join_frame_max_ms"] = f.joinFrameMax;
    state.counters[k + "join_ui_stall_ms"] = f.joinStall;
    state.counters[k + "join_ui_stall_max_ms"] = f.joinStallMax;
    if (n != 1000) {
      state.counters[k + "ratio_join_frame"] = ratio(f.joinFrame, base.joinFrame);
      state.counters[k + "ratio_join_ui_stall"] = ratio(f.joinStall, base.joinStall);
      state.counters[k + "ratio_start"] = ratio(f.startMs, base.startMs);
      state.counters[k + "ratio_frame"] = ratio(f.frame1, base.frame1);
      state.counters[k + "ratio_frame_scale2"] = ratio(f.frame2, base.frame2);
      state.counters[k + "ratio_drag_frame"] = ratio(f.drag1, base.drag1);
      state.counters[k + "ratio_drag_frame_scale2"] = ratio(f.drag2, base.drag2);
    }
    if (f.cpuMinuteMs >= 0) {
      state.counters[k + "first_minute_cpu_ms"] = f.cpuMinuteMs;
      if (n != 1000)
        state.counters[k + "ratio_first_minute_cpu"] = ratio(f.cpuMinuteMs, base.cpuMinuteMs);
    }
  }
  std::fprintf(stderr, "  quiet %d s with the panel shown: %g frames, %g X connections\n", quiet,
               quietFrames, quietConnections);
  state.counters["quiet_seconds"] = quiet;
  state.counters["quiet_frames"] = quietFrames;
  state.counters["quiet_x_connections"] = quietConnections;
  state.counters["goal_ratio_start_100k"] = 1.5;
  state.counters["goal_frame_ms"] = 4;
  state.counters["goal_frame_scale2_ms"] = 8;
  state.counters["goal_ratio_frame_100k"] = 1.2;
  state.counters["goal_ratio_first_minute_cpu_10k"] = 1.2;
}
BENCHMARK(BM_LongLibrary)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif  // SONAVEL_PROGRAM

}  // namespace
}  // namespace sonavel::shell
