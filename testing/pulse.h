// A private PulseAudio server with a null sink, for tests of audio output.
//
//   SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
//   SONAVEL_ASSERT_OK_AND_ASSIGN(PulseServer pulse, PulseServer::Start());
//   pulse.SetEnv();                                   // PULSE_SERVER until it ends
//   SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer rec, pulse.Record());
//   ... play through the code under test ...
//   rec.Stop();
//   std::vector<float> heard = PulseServer::Samples(rec);   // 48 kHz stereo float
//
// The server runs without a configuration script (-n), loads one null sink
// "testsink" at 48000 Hz stereo float and a native-protocol socket in its
// private folder that accepts anonymous clients, and never exits on idle. The
// null sink plays in real time, so a test that plays a second of sound takes a
// second. It never rewinds: a rewind re-renders audio that its monitor has
// already recorded, so on a busy machine the recording would hold pieces twice
// or lose some; without rewinds the monitor records exactly what was played,
// with only the silence of a starved stream in between.
//
// A `pacat` plays silence into the sink for the server's whole life, with a
// 10 ms latency. An idle null sink sleeps in blocks of up to two seconds and
// takes a new stream's latency only when it wakes, so without this the first
// writes of a stream under test could wait that long; a running sink also
// makes its monitor record silence during a pause, as a sound card would.
//
// Threads: as ChildPeer. SetEnv and the destructor touch the process
// environment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::testing {

class PulseServer {
 public:
  struct Options {
    // The pacat above; without it the sink's latency is what the streams
    // under test ask for (for benchmarks of their cost), and an idle sink
    // may take up to two seconds to start a new stream.
    bool keepAwake = true;
    // Lets the sink rewind, as a sound card's does; its monitor may then
    // record re-rendered pieces twice (see above).
    bool rewinds = false;
    // A pipe sink in place of the null sink: it writes what it plays, in
    // real time, into a pipe that Played() reads, and it sleeps (writing
    // nothing) while no stream plays; corked streams do not wake it. So
    // Played() holds what streams really played, without the idle sink's
    // silence. No monitor (Record does not work) and no keep-awake.
    bool pipe = false;
  };
  // Errors: as ChildPeer::Start.
  static base::Result<PulseServer> Start(Options o);
  static base::Result<PulseServer> Start() { return Start(Options{}); }

  PulseServer(PulseServer&&) noexcept;
  PulseServer& operator=(PulseServer&&) = delete;
  // Restores PULSE_SERVER if SetEnv changed it, then stops the server.
  ~PulseServer();

  // "unix:/tmp/sonavel-XXXXXX/native".
  const std::string& Address() const { return address_; }
  // Points PULSE_SERVER at this server until destruction.
  void SetEnv();
  // Starts `parec` recording the null sink's monitor as raw 48 kHz stereo
  // float32 to its standard output, and returns once it records (the sink
  // always runs, so silence arrives at once): what is played afterwards is
  // recorded from its start, however slowly parec started. Stop it to end
  // the recording. Errors: as ChildPeer::Start; "testing: parec recorded
  // nothing within N ms: STDERR". `latency` is how much of the monitor's
  // audio the server gathers before it hands it to parec: the resolution of
  // a reading of when a sound began.
  base::Result<ChildPeer> Record(
      std::chrono::milliseconds latency = std::chrono::milliseconds(20)) const;
  // With Options::pipe: every frame the sink has played so far (48 kHz
  // stereo float), and whether it sleeps now.
  std::vector<float> Played() const;
  bool Sleeping() const;
  // Runs `pactl` with these arguments against this server.
  base::Result<ProgramResult> Pactl(std::vector<std::string> args) const;
  // The samples a recorder wrote so far (all of them once it is stopped).
  static std::vector<float> Samples(const ChildPeer& recorder);
  // Waits until `done` holds for the samples recorded so far, or `limit`
  // passed (a safety net, not a timing expectation); returns those samples.
  // It looks again every `poll`.
  static std::vector<float> WaitForSamples(
      const ChildPeer& recorder, const std::function<bool(const std::vector<float>&)>& done,
      std::chrono::milliseconds limit = std::chrono::seconds(20),
      std::chrono::milliseconds poll = std::chrono::milliseconds(20));

  ChildPeer& Daemon() { return daemon_; }

 private:
  PulseServer(TempDir dir, ChildPeer daemon, std::string address);
  base::Result<void> KeepAwake();
  // The environment of the clients started here: this server, and its
  // runtime folder, so the client library keeps nothing in the run's
  // temporary folder or the home folder's runtime link.
  std::vector<std::pair<std::string, std::string>> ClientEnv() const;

  TempDir dir_;  // the runtime folder; outlives the daemon
  ChildPeer daemon_;
  std::optional<ChildPeer> keepAwake_;   // stopped before the daemon
  std::optional<ChildPeer> pipeReader_;  // copies the pipe sink's output into its stdout
  std::string address_;
  bool envSet_ = false;
  std::optional<std::string> oldEnv_;
};

}  // namespace sonavel::testing
