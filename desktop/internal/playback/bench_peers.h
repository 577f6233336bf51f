// What the playback benchmarks share: the players they compare (this one's
// probe program, mpv, GStreamer's gst-launch-1.0), a recording of the test
// sink read while it grows, and the CPU time of a process.
//
//   bench::Recording rec(*pulse);                   // records the sink's monitor
//   int64_t t0 = rec.Frames();
//   auto mpv = testing::ChildPeer::Start(bench::Mpv(url, env));
//   int64_t loud = rec.FirstLoud(t0, 20s);          // frames after t0, or -1
//   double cpu = bench::CPUSeconds(mpv->Pid());
//
// The peers come from scripts/install-deps (mpv, gstreamer1.0-tools,
// gstreamer1.0-pulseaudio); a benchmark skips with the install hint when one
// is missing. Benchmarks only: the waits here poll real time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/icecast.h"
#include "testing/peers.h"
#include "testing/pulse.h"

namespace sonavel::playback::bench {

using Env = std::vector<std::pair<std::string, std::string>>;

// The probe program: this player started as a new process, playing `url`
// (with the equaliser on when `eq`).
testing::Command Probe(const std::string& url, bool eq, const Env& env);
// mpv as people start it for a stream, without video or a configuration.
testing::Command Mpv(const std::string& url, const Env& env);
// mpv waiting for commands on the IPC socket `socket`.
testing::Command MpvIdle(const std::filesystem::path& socket, const Env& env);
// Sends one JSON command line to an mpv IPC socket.
base::Result<void> MpvCommand(const std::filesystem::path& socket, const std::string& json);
// gst-launch-1.0 with playbin and the PulseAudio sink.
testing::Command Gst(const std::string& url, const Env& env);
// The first of the peers that is not installed, as RequireProgram's error.
base::Result<void> RequirePeers();
// A loopback Icecast whose mount is fed and plays; on a busy machine a
// start can lose its port to another program, so it is tried three times.
base::Result<std::unique_ptr<testing::Icecast>> FedIcecast(bool burst);

// The sink's monitor, recorded by parec from construction on (48 kHz stereo
// float), read while it grows.
class Recording {
 public:
  static base::Result<Recording> Start(const testing::PulseServer& pulse);
  // Frames recorded so far.
  int64_t Frames() const;
  // The first frame at or after `from` whose absolute level is above
  // `level` (left channel); -1 when none came within `limit`.
  int64_t FirstLoud(int64_t from, std::chrono::milliseconds limit, float level = 0.05f) const;
  // The first frame at or after `from` that begins `quiet` of silence; -1
  // when none came within `limit`.
  int64_t FirstQuiet(int64_t from, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds limit) const;
  // The peak level of frames [from, to).
  float Peak(int64_t from, int64_t to) const;
  // Waits until `frames` frames exist (or `limit` passed).
  void WaitFrames(int64_t frames, std::chrono::milliseconds limit) const;

 private:
  explicit Recording(testing::ChildPeer rec);
  std::vector<float> Read(int64_t from, int64_t to) const;
  testing::ChildPeer rec_;
  std::filesystem::path path_;
};

// CPU seconds (user and system, all threads) the process has used so far;
// negative when it cannot be read.
double CPUSeconds(pid_t pid);

// The median of the values (0 for none).
double Median(std::vector<double> v);

}  // namespace sonavel::playback::bench
