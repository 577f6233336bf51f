/*
 * Runs a pulseaudio daemon in a temporary folder and drives it with command-line clients, each a
 * child process. Start builds the daemon's arguments, waits for its socket, then attaches either a
 * reader of the pipe sink or a player of silence. Audio comes back as the raw standard output of a
 * recorder or of that reader, which Samples turns into floats. Shutdown runs from the clients to
 * the daemon to the folder, which the destructor and the order of the members provide together.
 */
#include "testing/pulse.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace sonavel::testing {

namespace fs = std::filesystem;

PulseServer::PulseServer(TempDir dir, ChildPeer daemon, std::string address)
    : dir_(std::move(dir)), daemon_(std::move(daemon)), address_(std::move(address)) {}

// envSet_ is cleared in the source so that only the new object restores PULSE_SERVER. The source's
// optionals stay engaged after the move, so its destructor still calls Stop on moved-from peers,
// which ChildPeer has to allow.
PulseServer::PulseServer(PulseServer&& o) noexcept
    : dir_(std::move(o.dir_)),
      daemon_(std::move(o.daemon_)),
      keepAwake_(std::move(o.keepAwake_)),
      pipeReader_(std::move(o.pipeReader_)),
      address_(std::move(o.address_)),
      envSet_(std::exchange(o.envSet_, false)),
      oldEnv_(std::move(o.oldEnv_)) {}

base::Result<PulseServer> PulseServer::Start(Options o) {
  TempDir dir;
  // sun_path must also hold the closing zero, so with its 108 bytes on Linux a path of 107
  // characters fits and one of 108 does not. The folder is swapped before any path is derived from
  // it.
  if ((dir / "native").string().size() >= sizeof(sockaddr_un::sun_path)) dir = TempDir("/tmp");
  fs::path socket = dir / "native";
  fs::path fifo = dir / "played";
  std::string home = dir.MakeDir("home").string();
  std::vector<std::string> argv = {"pulseaudio",         "-n",
                                   "--daemonize=no",     "--exit-idle-time=-1",
                                   "--disallow-exit",    "--use-pid-file=no",
                                   "--log-target=stderr"};
  if (o.pipe) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) return base::Error::New("testing: mkfifo failed");
    argv.push_back(
        "--load=module-pipe-sink sink_name=testsink rate=48000 channels=2 format=float32le "
        "use_system_clock_for_timing=yes file=" +
        fifo.string());
    // Suspends the sink as soon as it is idle, the state Sleeping looks for.
    argv.push_back("--load=module-suspend-on-idle timeout=0");
  } else {
    argv.push_back(
        std::string(
            "--load=module-null-sink sink_name=testsink rate=48000 channels=2 format=float32le") +
        (o.rewinds ? "" : " norewinds=1"));
  }
  // Loaded after the sink: modules load in order, so once the socket appears, testsink exists.
  argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string());
  SONAVEL_ASSIGN_OR_RETURN(ChildPeer daemon,
                           ChildPeer::Start({.argv = std::move(argv),
                                             // It keeps a pulse-* folder in the
                                             // temporary folder: ours, not the run's.
                                             .env = {{"XDG_RUNTIME_DIR", dir.Path().string()},
                                                     {"HOME", home},
                                                     {"XDG_CONFIG_HOME", home},
                                                     {"TMPDIR", dir.Path().string()}}},
                                            {.unixSocket = socket}));
  PulseServer server(std::move(dir), std::move(daemon), "unix:" + socket.string());
  // pipe wins over keepAwake, which is true by default and has no effect here.
  if (o.pipe) {
    // The daemon holds the pipe open for writing, so cat never sees its end.
    SONAVEL_ASSIGN_OR_RETURN(ChildPeer reader, ChildPeer::Start({.argv = {"cat", fifo.string()}}));
    server.pipeReader_.emplace(std::move(reader));
  } else if (o.keepAwake) {
    SONAVEL_RETURN_IF_ERROR(server.KeepAwake());
  }
  return server;
}

std::vector<float> PulseServer::Played() const {
  return pipeReader_ ? Samples(*pipeReader_) : std::vector<float>();
}

// Also false when pactl could not be run, so false does not prove that the sink is awake.
bool PulseServer::Sleeping() const {
  base::Result<ProgramResult> r = Pactl({"list", "sinks"});
  return r && r->out.find("State: SUSPENDED") != std::string::npos;
}

base::Result<void> PulseServer::KeepAwake() {
  SONAVEL_ASSIGN_OR_RETURN(
      ChildPeer silence,
      ChildPeer::Start(
          {.argv = {"pacat", "--playback", "--device=testsink", "--raw", "--format=float32le",
                    "--rate=48000", "--channels=2", "--latency-msec=10", "/dev/zero"},
           .env = ClientEnv()}));
  // Stored before the wait, so that a failure below still finds its stderr and the destructor
  // stops it.
  keepAwake_.emplace(std::move(silence));
  // Awake once the sink runs with a short latency (an idle one sleeps up to
  // two seconds before it takes the new stream's latency).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    SONAVEL_ASSIGN_OR_RETURN(ProgramResult r, Pactl({"list", "sinks"}));
    // The number starts 9 characters on, after "Latency: ", and is in microseconds: 9500 passes
    // the 50000 (50 ms) bound, while a sink still on two-second blocks does not. strtoll stops at
    // the unit that follows.
    size_t at = r.out.find("Latency: ");
    if (r.out.find("State: RUNNING") != std::string::npos && at != std::string::npos &&
        std::strtoll(r.out.c_str() + at + 9, nullptr, 10) < 50000) {
      return base::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Error::New("testing: pacat did not start playing silence: " + keepAwake_->Stderr());
}

void PulseServer::SetEnv() {
  // Only the first call saves the old value; a second would save this server's own address and
  // later restore that. The value is copied because setenv may invalidate getenv's pointer.
  if (!envSet_) {
    const char* old = std::getenv("PULSE_SERVER");
    oldEnv_ = old ? std::optional<std::string>(old) : std::nullopt;
    envSet_ = true;
  }
  ::setenv("PULSE_SERVER", address_.c_str(), 1);
}

// The clients stop while the daemon still runs. After this body the members go in reverse order,
// so daemon_ ends before dir_, which holds its socket.
PulseServer::~PulseServer() {
  if (keepAwake_) keepAwake_->Stop();
  if (pipeReader_) pipeReader_->Stop();
  if (envSet_) {
    // A variable that was set but empty comes back empty; one that was absent is removed.
    if (oldEnv_) {
      ::setenv("PULSE_SERVER", oldEnv_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
}

base::Result<ChildPeer> PulseServer::Record(std::chrono::milliseconds latency) const {
  constexpr auto kLimit = std::chrono::seconds(60);
  SONAVEL_ASSIGN_OR_RETURN(
      ChildPeer rec,
      ChildPeer::Start({.argv = {"parec", "--device=testsink.monitor", "--raw",
                                 "--format=float32le", "--rate=48000", "--channels=2",
                                 fmt::format("--latency-msec={}", latency.count())},
                        .env = ClientEnv()}));
  // WaitForSamples returns what it has even when the limit passes, so an empty result means that
  // nothing arrived in 60 seconds.
  if (WaitForSamples(
          rec, [](const std::vector<float>& s) { return !s.empty(); }, kLimit)
          .empty()) {
    return base::Error::New(fmt::format("testing: parec recorded nothing within {} ms: {}",
                                        std::chrono::milliseconds(kLimit).count(), rec.Stderr()));
  }
  return rec;
}

// LC_ALL=C keeps pactl's words untranslated; Sleeping and KeepAwake search for them.
std::vector<std::pair<std::string, std::string>> PulseServer::ClientEnv() const {
  return {{"PULSE_SERVER", address_}, {"XDG_RUNTIME_DIR", dir_.Path().string()}, {"LC_ALL", "C"}};
}

// A non-zero exit of pactl is not an error here: callers find it in exitCode.
base::Result<ProgramResult> PulseServer::Pactl(std::vector<std::string> args) const {
  Command cmd{.argv = {"pactl"}, .env = ClientEnv()};
  for (std::string& a : args) cmd.argv.push_back(std::move(a));
  return RunProgram(std::move(cmd), std::chrono::seconds(60));
}

std::vector<float> PulseServer::WaitForSamples(
    const ChildPeer& recorder, const std::function<bool(const std::vector<float>&)>& done,
    std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<float> s = Samples(recorder);
    // The samples are tested before the clock, so even a zero limit gives one reading. The result
    // may not satisfy done, and callers must check it.
    if (done(s) || std::chrono::steady_clock::now() >= until) return s;
    std::this_thread::sleep_for(poll);
  }
}

std::vector<float> PulseServer::Samples(const ChildPeer& recorder) {
  std::string raw = recorder.Stdout();
  // Output can be read in the middle of a sample: 10 bytes give 2 floats, and the last 2 bytes
  // wait for a later call, which converts everything again from the start. The floats alternate
  // left and right, so the count can be odd.
  std::vector<float> out(raw.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace sonavel::testing
