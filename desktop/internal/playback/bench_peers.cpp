/*
 * Builds the command lines of the compared players and measures what they play from the raw
 * recording of the test sink. The recorder's output file is the one shared state: its size tells
 * how many frames exist, and the searches read on from the last frame they saw until a
 * steady-clock deadline. CPU time is read from /proc, and a median sums up repeated runs.
 */
#include "playback/bench_peers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace sonavel::playback::bench {

using namespace std::chrono_literals;

testing::Command Probe(const std::string& url, bool eq, const Env& env) {
  testing::Command c{.argv = {PLAYBACK_PROBE, url}, .env = env};
  if (eq) c.argv.push_back("eq");
  return c;
}

testing::Command Mpv(const std::string& url, const Env& env) {
  return {.argv = {"mpv", "--no-config", "--no-video", "--no-terminal", "--ao=pulse", url},
          .env = env};
}

testing::Command MpvIdle(const std::filesystem::path& socket, const Env& env) {
  return {.argv = {"mpv", "--no-config", "--no-video", "--no-terminal", "--ao=pulse", "--idle=yes",
                   "--input-ipc-server=" + socket.string()},
          .env = env};
}

base::Result<void> MpvCommand(const std::filesystem::path& socket, const std::string& json) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New("bench: no socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  // mpv's IPC protocol takes one JSON message per line, so the newline is what completes the
  // command.
  std::string line = json + "\n";
  // A short write counts as failure too. Success means that the socket took the bytes; mpv's reply
  // is not read.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return base::Error::New("bench: mpv did not take the command " + json);
  return base::Ok();
}

testing::Command Gst(const std::string& url, const Env& env) {
  return {.argv = {"gst-launch-1.0", "-q", "playbin", "uri=" + url, "flags=audio",
                   "audio-sink=pulsesink"},
          .env = env};
}

base::Result<void> RequirePeers() {
  // Stops at the first missing program, so its error names that one alone.
  for (const char* p : {"mpv", "gst-launch-1.0", "parec", "pulseaudio", "icecast2", "ffmpeg"}) {
    SONAVEL_RETURN_IF_ERROR(testing::RequireProgram(p));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<testing::Icecast>> FedIcecast(bool burst) {
  base::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // An attempt that fails to start or to feed leaves its server to be destroyed at the end of
    // the round, before the next one starts. The last error is what the caller gets after three
    // failures.
    auto ice = testing::Icecast::Start({.burst = burst});
    if (!ice) {
      last = ice.error();
      continue;
    }
    if (auto r = (*ice)->Feed(); !r) {
      last = r.error();
      continue;
    }
    return std::move(*ice);
  }
  return last;
}

// ---- Recording ----

Recording::Recording(testing::ChildPeer rec)
    : rec_(std::move(rec)), path_(rec_.Dir() / "peer.stdout") {}

base::Result<Recording> Recording::Start(const testing::PulseServer& pulse) {
  SONAVEL_ASSIGN_OR_RETURN(testing::ChildPeer rec, pulse.Record());
  return Recording(std::move(rec));
}

int64_t Recording::Frames() const {
  struct stat st;
  // A frame is two 4-byte floats, 8 bytes. The division drops a frame still being written: 20
  // bytes give 2 frames. A missing file counts as 0.
  return ::stat(path_.c_str(), &st) == 0 ? st.st_size / 8 : 0;
}

std::vector<float> Recording::Read(int64_t from, int64_t to) const {
  std::vector<float> buf;
  if (to <= from) return buf;
  std::ifstream in(path_, std::ios::binary);
  in.seekg(from * 8);
  buf.resize(static_cast<size_t>(to - from) * 2);
  in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 4));
  // The file may yield less than was asked. For 10 frames the buffer has 20 floats; if 48 bytes
  // arrive it shrinks to 12, which is 6 frames. A file that cannot be opened gives an empty
  // buffer.
  buf.resize(static_cast<size_t>(in.gcount()) / 4);
  return buf;
}

int64_t Recording::FirstLoud(int64_t from, std::chrono::milliseconds limit, float level) const {
  auto end = std::chrono::steady_clock::now() + limit;
  int64_t at = from;
  while (std::chrono::steady_clock::now() < end) {
    int64_t have = Frames();
    std::vector<float> buf = Read(at, have);
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
      if (std::abs(buf[i]) > level) return at + static_cast<int64_t>(i / 2);
    }
    // Moves on by the frames really read, so after a short read the rest is fetched in the next
    // round.
    at += static_cast<int64_t>(buf.size() / 2);
    std::this_thread::sleep_for(2ms);
  }
  return -1;
}

int64_t Recording::FirstQuiet(int64_t from, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds limit) const {
  // 48 frames make a millisecond at 48 kHz, so 100 ms of silence needs 4800 frames.
  const int64_t need = quiet.count() * 48;
  auto end = std::chrono::steady_clock::now() + limit;
  int64_t at = from, runStart = from;
  while (std::chrono::steady_clock::now() < end) {
    int64_t have = Frames();
    std::vector<float> buf = Read(at, have);
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
      int64_t f = at + static_cast<int64_t>(i / 2);
      // A loud sample in either channel restarts the run behind it. With 4800 frames needed and
      // the last loud frame at 999, runStart is 1000 and frame 5799 completes the run, so 1000 is
      // returned. The run carries over from one poll to the next.
      if (std::abs(buf[i]) > 1e-4f || std::abs(buf[i + 1]) > 1e-4f) runStart = f + 1;
      if (f + 1 - runStart >= need) return runStart;
    }
    at += static_cast<int64_t>(buf.size() / 2);
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

float Recording::Peak(int64_t from, int64_t to) const {
  float peak = 0;
  for (float s : Read(from, to)) peak = std::max(peak, std::abs(s));
  return peak;
}

void Recording::WaitFrames(int64_t frames, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Frames() < frames && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
}

// ---- measures ----

double CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  // The command name may hold spaces; the fields after it do not.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space, so the first field read is number 3 of the stat line.
  // Fields 14 and 15 are user and system time in clock ticks, hence the division by the tick rate
  // below.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // An odd count has a middle value; an even one takes the mean of the two in the middle: 1, 2, 3,
  // 10 gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace sonavel::playback::bench
