// What the supervisor's tests share: the real host program, the guest
// fixtures, a log of state changes and the host processes of this test.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "pluginsupervisor/supervisor.h"

namespace sonavel::pluginsupervisor::testsupport {

inline std::string HostPath() { return SONAVEL_PLUGIN_HOST; }

inline std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(std::string(SONAVEL_SUPERVISOR_FIXTURES) + "/" + name + ".wasm",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A timer.fired event whose timer ID names a mode of the echo guest ("spin",
// "empty", "huge", ...) or nothing special.
inline std::string Timer(std::string_view id) {
  return R"({"kind":"timer.fired","timerID":")" + std::string(id) + "\"}";
}

// The states a supervisor reports, in order.
class StateLog {
 public:
  std::function<void(State)> Sink() {
    return [this](State s) { base::Ignore(q_.TryPush(s)); };
  }
  // Waits (real time, as a safety net only) for the next reported state.
  State Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                           std::chrono::seconds(30));
    auto s = q_.Pop(ctx);
    cancel();
    return s ? *s : static_cast<State>(-1);
  }
  // Skips states until `want` is reported; false when it never is.
  bool Await(State want) {
    for (int i = 0; i < 64; ++i) {
      State s = Next();
      if (s == want) return true;
      if (static_cast<int>(s) < 0) return false;
    }
    return false;
  }

 private:
  base::Queue<State> q_{1024};
};

// Waits (in real time, as a safety net only) until a timer of `clock` falls
// due exactly `d` from now: the way to know which wait the supervisor is in.
inline bool WaitForTimerIn(const base::FakeClock& clock, base::Duration d) {
  for (int i = 0; i < 30000; ++i) {
    auto next = clock.NextTimer();
    if (next && *next == clock.Monotonic() + d) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Children of this process that run the host program.
inline std::vector<pid_t> HostChildren() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  char self[64];
  std::snprintf(self, sizeof self, "%d", ::getpid());
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) continue;
    size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::string rest = all.substr(close + 2);
    char state = rest[0];
    pid_t ppid = static_cast<pid_t>(std::atoi(rest.c_str() + 2));
    if (ppid != ::getpid() || state == 'Z') continue;
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == HostPath()) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace sonavel::pluginsupervisor::testsupport
