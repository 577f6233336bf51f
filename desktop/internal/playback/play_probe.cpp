// A program that starts the way the player starts and plays one station
// address until it is stopped: the new-process side of the start-to-sound
// and streaming-cost benchmarks, run next to other players' own programs.
//
//   sonavel_playback_probe URL [eq]
//
// It runs the start-up steps that come before playback (the network gate,
// the diagnostic log and crash handling of a new session, the real-time
// counters), then the pipeline, the coordinator and the device output, and
// plays URL as an approved custom station. With "eq" the equaliser is on
// with a bass and treble lift, so every sample goes through it. The log
// folder comes from XDG_STATE_HOME, as in the program. It ends on SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "contracts/flakeid/flakeid.h"
#include "diag/crashes.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "diag/rtstats/rtstats.h"
#include "netgate/netgate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"

namespace {

using namespace sonavel;

class Approve : public playback::LocalNetworkGate {
 public:
  bool Approved(const std::string&, const std::string&) override { return true; }
  bool Confirm(const base::Context&, const playback::LocalNetworkRequest&) override {
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sonavel_playback_probe URL [eq]\n");
    return 2;
  }
  const std::string url = argv[1];
  const bool eq = argc > 2 && std::string(argv[2]) == "eq";
  // Blocked before any thread starts, so every thread leaves them to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  netgate::InstallDefault();
  std::shared_ptr<diag::Log> log = diag::Log::Open({}, diag::NewSID());
  diag::SetDefault(log);
  diag::InstallCrashHandlers();
  diag::Crashes crashes = log->Crashes();
  base::Ignore(crashes.Classify().second);
  base::Ignore(crashes.WriteMarker(log->SID(), "0.0.0", getpid(), log->LogClock().Now()));
  if (auto f = crashes.OpenFatal(log->SID()); f.has_value()) diag::SetFatalFile(std::move(*f));

  diag::rtstats::Counters counters;
  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  pipe->Stats = &counters;
  if (eq && pipe->EQ) {
    pipe->EQ->Set({.Settings = {0, 4, 3, 1, 0, 0, 1, 2, 3}, .Enabled = true, .AutoHeadroom = true});
  }
  std::unique_ptr<playback::Coordinator> c =
      playback::New({.Open = pipe->Opener(),
                     .Output = std::make_shared<playback::DeviceOutput>(),
                     .Stats = &counters});
  c->SetLocalNetworkGate(std::make_shared<Approve>());
  c->Play(contracts::flakeid::Format("cs", 123456789), url);

  int sig = 0;
  sigwait(&stop, &sig);
  c->Close();
  return 0;
}
