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
//     ratio reported.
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
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/dbus/connection.h"
#include "framework/testkit/xvfb.h"
#include "library/partition.h"
#include "shell/localnet_gate.h"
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

// The X server and the bus every process of a run shares.
struct peers {
  std::optional<framework::testkit::Xvfb> x;
  std::optional<::sonavel::testing::DbusSession> bus;
  std::string err;

  peers() {
    auto xs = framework::testkit::Xvfb::Start({.width = 1280, .height = 800});
    if (!xs) {
      err = xs.error().Text();
      return;
    }
    x.emplace(std::move(*xs));
    auto b = ::sonavel::testing::DbusSession::Start();
    if (!b) {
      err = b.error().Text();
      return;
    }
    bus.emplace(std::move(*b));
  }
  bool ok() const { return err.empty(); }

  // The environment of a desktop program living in `home`.
  std::vector<std::pair<std::string, std::string>> env(const std::filesystem::path& home) const {
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    return {{"DISPLAY", x->Display()},
            {"HOME", home.string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus->Address()},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"}};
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
// in the guest library of the program living in `home`.
void seedStation(const std::filesystem::path& home, const std::string& url) {
  const std::filesystem::path cfg = home / "config" / "Sonavel";
  auto store = library::OpenGuestPartition(cfg / "partitions");
  if (!store) return;
  if (auto cs = (*store)->SaveCustomStation({.Name = "Tone", .InputURL = url})) {
    (void)(*store)->AddFavorite(cs->ID, {.Name = "Tone"});
    LocalNetworkGate(cfg, {}).approve(cs->ID, url);
  }
  (void)(*store)->Close();
}
#else
void seedStation(const std::filesystem::path&, const std::string&) {}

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
  auto r = ::sonavel::testing::XdoSearch(p.x->Display(), {"--onlyvisible", "--class", "goodvibes"});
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

  // The bus name of the n-th item registered (from 1).
  std::string waitItem(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return items_.size() >= n; })) return "";
    return items_[n - 1];
  }

  // Clicks the item of the submenu `sub` labelled `label`.
  bool clickIn(const std::string& name, const std::string& sub, const std::string& label) {
    auto layout = call(name, "GetLayout",
                       {dbus::Value::Int32(0), dbus::Value::Int32(-1), dbus::Value::Strings({})});
    if (!layout) return false;
    for (const auto& it : layout->args[1].Items()[2].Items()) {
      const dbus::Value& item = it.Inner();
      const dbus::Value* l = item.Items()[1].Find("label");
      if (!l || l->Inner().AsString() != sub) continue;
      for (const auto& c : item.Items()[2].Items()) {
        const dbus::Value& child = c.Inner();
        const dbus::Value* cl = child.Items()[1].Find("label");
        if (!cl || cl->Inner().AsString() != label) continue;
        return call(name, "Event",
                    {child.Items()[0], dbus::Value::String("clicked"),
                     dbus::Value::Variant(dbus::Value::Int32(0)), dbus::Value::Uint32(0)})
            .has_value();
      }
    }
    return false;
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

// From `act` to the first non-silent block the sink's monitor recorded.
std::optional<double> toAudio(::sonavel::testing::PulseServer& pulse,
                              const std::function<bool()>& act) {
  auto rec = pulse.Record();
  if (!rec) return std::nullopt;
  const auto t0 = Clock::now();
  if (!act()) return std::nullopt;
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, audible, 30s);
  const auto t1 = Clock::now();
  if (!audible(heard)) return std::nullopt;
  return ms(t1 - t0);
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

void BM_ClickToAudio(benchmark::State& state) {
  for (const char* prog : {"goodvibes", "mpv", "pulseaudio", "icecast2", "ffmpeg"}) {
    if (!::sonavel::testing::RequireProgram(prog)) {
      state.SkipWithError((std::string(prog) + " missing").c_str());
      return;
    }
  }
  peers p;
  if (!p.ok()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  auto pulse = ::sonavel::testing::PulseServer::Start();
  if (!pulse) {
    state.SkipWithError(pulse.error().Text().c_str());
    return;
  }
  pulse->SetEnv();
  auto ice = ::sonavel::testing::Icecast::Start({});
  if (!ice || !(*ice)->Feed()) {
    state.SkipWithError("icecast did not start");
    return;
  }
  const std::string url = (*ice)->Url("/tone.mp3");
  trayHost host(p.bus->Address());
  if (!host.ok()) {
    state.SkipWithError("no tray host");
    return;
  }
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
      bool clicked = false;
      if (auto t = toAudio(*pulse, [&] {
            // A favourite when the library holds it as one, else a station.
            return clicked = host.clickIn(name, "Favorites", "Tone") ||
                             host.clickIn(name, "Stations", "Tone");
          })) {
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

void BM_IdlePeakMemory(benchmark::State& state) {
  if (!::sonavel::testing::RequireProgram("goodvibes") ||
      !::sonavel::testing::RequireProgram("mpv")) {
    state.SkipWithError("goodvibes or mpv missing");
    return;
  }
  peers p;
  if (!p.ok()) {
    state.SkipWithError(p.err.c_str());
    return;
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
    std::this_thread::sleep_for(20s);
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
  state.counters["goal_ratio_goodvibes"] = 1.5;
}
BENCHMARK(BM_IdlePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell
