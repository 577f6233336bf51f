// The control socket under load: `status` round trips over 8 connections
// at once, each timed alone, against the same over mpv's JSON IPC socket
// (`get_property`) in the same run. Counters: the median and 99th
// percentile in microseconds of each, and ours divided by mpv's.
//
// mpv runs idle, with no configuration, video or audio output, and its
// event lines are skipped: only its answers to our requests count.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/idle_player.h"
#include "shell/core/control_host.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr int kRequests = 3000;  // per connection

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `line` holds `want` not followed by a digit (so "id":1 is not
// found in "id":12).
bool Holds(std::string_view line, std::string_view want) {
  for (size_t at = line.find(want); at != std::string_view::npos; at = line.find(want, at + 1)) {
    size_t end = at + want.size();
    if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return true;
  }
  return false;
}

// Reads lines until one holds `want`; false at end of input.
bool ReadAnswer(int fd, std::string& buf, std::string_view want) {
  for (;;) {
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      bool hit = Holds(std::string_view(buf).substr(0, nl), want);
      buf.erase(0, nl + 1);
      if (hit) return true;
    }
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    buf.append(b, size_t(n));
  }
}

// Times `kRequests` round trips on each of `kConnections` connections at
// once; `request(i)` is the i-th line sent, `answer(i)` a text its answer
// holds. Microseconds, sorted; empty when a connection failed.
std::vector<double> RoundTrips(const std::string& path,
                               const std::function<std::string(int)>& request,
                               const std::function<std::string(int)>& answer) {
  std::vector<int> fds;
  for (int c = 0; c < kConnections; ++c) {
    int fd = Connect(path);
    if (fd < 0) {
      for (int f : fds) ::close(f);
      return {};
    }
    fds.push_back(fd);
  }
  std::mutex mu;
  std::vector<double> all;
  std::atomic<bool> failed = false;
  std::vector<std::thread> ts;
  for (int c = 0; c < kConnections; ++c) {
    ts.emplace_back([&, fd = fds[size_t(c)], c] {
      std::vector<double> mine;
      mine.reserve(kRequests);
      std::string buf;
      for (int i = 0; i < kRequests; ++i) {
        int id = c * kRequests + i;
        std::string req = request(id);
        auto t0 = Clock::now();
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()) ||
            !ReadAnswer(fd, buf, answer(id))) {
          failed = true;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::scoped_lock lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  for (int f : fds) ::close(f);
  if (failed) return {};
  std::sort(all.begin(), all.end());
  return all;
}

double At(const std::vector<double>& v, int percent) {
  return v[std::min(v.size() - 1, v.size() * size_t(percent) / 100)];
}

void BM_StatusRoundTrips(benchmark::State& state) {
  testing::TempDir dir;
  auto a = app::App::New(
      {{.ID = "st_1", .Name = "One"}},
      std::make_shared<app::IdlePlayer>(playback::Snapshot{.Gen = 3,
                                                           .State = playback::State::kPlaying,
                                                           .StationID = "st_1",
                                                           .Title = "Artist - Title"}));
  std::string path = (dir / "control.sock").string();
  auto host = NewControlHost(path, *a, nullptr);
  host->Apply(true);

  auto mpvRequired = testing::RequireProgram("mpv");
  if (!mpvRequired) {
    state.SkipWithError(mpvRequired.error().Text().c_str());
    return;
  }
  std::string mpvPath = (dir / "mpv.sock").string();
  auto mpv = testing::ChildPeer::Start(
      {.argv = {"mpv", "--idle", "--no-config", "--no-terminal", "--vo=null", "--ao=null",
                "--input-ipc-server=" + mpvPath}},
      {.unixSocket = mpvPath});
  if (!mpv) {
    state.SkipWithError(mpv.error().Text().c_str());
    return;
  }

  std::vector<double> ours, theirs;
  for (auto _ : state) {
    ours = RoundTrips(
        path,
        [](int id) {
          return R"({"schemaVersion":1,"id":"r)" + std::to_string(id) + R"(","command":"status"})" +
                 "\n";
        },
        [](int id) { return "\"id\":\"r" + std::to_string(id) + "\""; });
    theirs = RoundTrips(
        mpvPath,
        [](int id) {
          return R"({"command":["get_property","volume"],"request_id":)" + std::to_string(id) +
                 "}\n";
        },
        [](int id) { return "\"request_id\":" + std::to_string(id); });
  }
  if (ours.empty() || theirs.empty()) {
    state.SkipWithError("a connection failed");
    return;
  }
  state.counters["p50_us"] = At(ours, 50);
  state.counters["p99_us"] = At(ours, 99);
  state.counters["mpv_p50_us"] = At(theirs, 50);
  state.counters["mpv_p99_us"] = At(theirs, 99);
  state.counters["p50_vs_mpv"] = At(ours, 50) / At(theirs, 50);
  state.counters["p99_vs_mpv"] = At(ours, 99) / At(theirs, 99);
  host->Close();
  a->Quit();
}
BENCHMARK(BM_StatusRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell
