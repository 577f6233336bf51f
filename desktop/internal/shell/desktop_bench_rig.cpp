/*
 * Drives a desktop program on a virtual X display and measures how it behaves. A run picks a free
 * display, builds the child's command line and environment around a home folder, and may first
 * write a station into that folder. The child is then worked through a Unix socket or xdotool, and
 * results are read back from its standard output, the recorded sound and /proc. SONAVEL_PROGRAM
 * decides at build time whether the child is the program itself or a test child, and the
 * long-library helpers exist only with the former. startAudited has to succeed before xdo, which
 * sends its input to the display stored there.
 */
#include "shell/desktop_bench_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>

#include "library/partition.h"
#include "shell/content/localnet_gate.h"

namespace sonavel::shell::bench {

// Takes a copy, so the caller's order is kept. With an even count it gives the upper of the two
// middle values: 1, 2, 3, 4 yields 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Tries displays :140 to :239 and keeps the first server that starts. A number whose socket or
// lock file exists is passed over, and a failed start moves on to the next. The error is set only
// when the whole range is used up.
void peers::startAudited(int width, int height) {
  for (int n = 140; n < 240; ++n) {
    const std::string number = std::to_string(n), name = ":" + number;
    const std::filesystem::path sock = "/tmp/.X11-unix/X" + number;
    std::error_code ec;
    if (std::filesystem::exists(sock, ec) ||
        std::filesystem::exists("/tmp/.X" + number + "-lock", ec)) {
      continue;
    }
    auto c =
        ChildPeer::Start({.argv = {"Xvfb", name, "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-audit", "4", "-nolisten", "tcp"}},
                         {.unixSocket = sock});
    if (!c) continue;
    audited.emplace(std::move(*c));
    display = name;
    return;
  }
  err = "no audited X server started";
}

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

std::string seedStation(const std::filesystem::path& home, const std::string& url) {
  const std::filesystem::path cfg = home / "config" / "Sonavel";
  auto store = library::OpenGuestPartition(cfg / "partitions");
  if (!store) return "";
  std::string id;
  if (auto cs = (*store)->SaveCustomStation({.Name = "Tone", .InputURL = url})) {
    (void)(*store)->AddFavorite(cs->ID, {.Name = "Tone"});
    LocalNetworkGate(cfg, {}).approve(cs->ID, url);
    // The id is handed back only once the volume is stored too, so a caller can take an empty
    // string as a failed seeding.
    if ((*store)->SetSetting("playbackVolume", "1")) id = cs->ID;
  }
  (void)(*store)->Close();
  return id;
}
#else
// The test child is seeded through its environment instead, by the flag given to shellCommand.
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

// Replaces the first entry with this key in place and appends only when there is none, so setting
// a key twice adds no second entry.
void setEnv(Command& c, const std::string& key, std::string value) {
  for (auto& [k, v] : c.env) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  c.env.emplace_back(key, std::move(value));
}

void goodvibesQuit(const peers& p, const std::filesystem::path& home, ChildPeer& gv) {
  // Asked to quit, it saves its configuration as a person's quit does.
  (void)::sonavel::testing::RunProgram({.argv = {"goodvibes-client", "quit"}, .env = p.env(home)});
  if (!gv.Wait(10s)) gv.Stop();
}

bool audible(const std::vector<float>& s) {
  for (float x : s) {
    if (x > 0.01f || x < -0.01f) return true;
  }
  return false;
}

std::optional<double> toAudio(::sonavel::testing::PulseServer& pulse, Clock::time_point* started,
                              const std::function<bool()>& act) {
  // Recording starts before the action, so sound that follows at once is not missed.
  auto rec = pulse.Record(5ms);
  if (!rec) return std::nullopt;
  const auto t0 = Clock::now();
  if (started) *started = t0;
  if (!act()) return std::nullopt;
  // The action may move the start through the pointer. If it spends 200 ms preparing, then stores
  // the current time, sound heard 500 ms after t0 is reported as 300 ms.
  const auto begun = started ? *started : t0;
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, audible, 30s, 5ms);
  // The time is taken before the samples are checked again, which keeps that scan out of the
  // result. The check turns a wait that ended in silence into no value.
  const auto t1 = Clock::now();
  if (!audible(heard)) return std::nullopt;
  return ms(t1 - begun);
}
std::optional<double> toAudio(::sonavel::testing::PulseServer& pulse,
                              const std::function<bool()>& act) {
  return toAudio(pulse, nullptr, act);
}

// The line is sent exactly as given, so any newline the receiver needs must already be in it. A
// short write counts as failure.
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
  // A stream may deliver the answer in pieces, so reading goes on until a newline, the end of the
  // stream or an error.
  while (ok && answer.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && answer.find("\"success\"") != std::string::npos;
}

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
  // Milliseconds per clock tick: at 100 ticks a second this is 10, so 250 user and 50 system ticks
  // give 3000 ms.
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // utime, stime, cutime, cstime are fields 14 to 17 (11 to 14 here).
  u.cpuMs = (std::stod(f[11]) + std::stod(f[12])) * tick;
  // The kernel adds a child's time here only after it has been waited for, so children still
  // running are absent.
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
      // The prefix is 24 characters long, and matching at the line start keeps out the
      // nonvoluntary count.
      if (line.starts_with("voluntary_ctxt_switches:")) sw = std::atoll(line.c_str() + 24);
    }
    // A thread that ended before its status could be read still has -1 and is left out.
    if (sw >= 0) u.threads[tid] = {name, sw};
  }
  return u;
}

#ifdef SONAVEL_PROGRAM
// ---- a long library ----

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
  // Seeding succeeds only if the store also closes without error.
  return static_cast<bool>((*store)->Close());
}

std::vector<double> framesSaid(const std::string& out, size_t from) {
  std::vector<double> v;
  for (size_t at = out.find("frame ", from); at != std::string::npos;
       at = out.find("frame ", at + 1)) {
    // Only a "frame " that opens a line counts. The check looks at the whole output, so it holds
    // even when the search begins in mid-line.
    if (at > 0 && out[at - 1] != '\n') continue;
    v.push_back(std::atof(out.c_str() + at + 6));
  }
  return v;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is q times the count, rounded down and capped at the last element. With ten values,
  // 0.95 picks index 9, and 1.0 would give 10 but is held at 9.
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::optional<std::array<double, 4>> rectSaid(const std::string& out, const std::string& key) {
  // Searching from the end finds the latest report, so a rectangle printed again after a layout
  // change wins.
  size_t at = out.rfind("rect " + key + " ");
  if (at == std::string::npos) return std::nullopt;
  std::array<double, 4> r{};
  // The 6 covers "rect " and the space after the key: for "play" the numbers begin 10 characters
  // in.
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

// Text before the offset is ignored, so a caller can note the output's size, act, and then wait
// for a fresh message.
bool waitSaid(const ChildPeer& c, const std::string& text, size_t from, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const std::string out = c.Stdout();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool hasThread(pid_t pid, std::string name) {
  // Linux keeps at most 15 characters of a thread name, so "library.customStations" has to be
  // compared as "library.customS".
  name.resize(std::min<size_t>(name.size(), 15));
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm;
    if (std::getline(std::ifstream(t.path() / "comm"), comm) && comm == name) return true;
  }
  return false;
}

// Polls until no thread of that name is left, for up to 120 seconds. Absence is all it tests, so
// it also returns true if the thread has not begun yet.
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
#endif  // SONAVEL_PROGRAM

}  // namespace sonavel::shell::bench
