// sonavel-plugin-host: runs sandboxed WebAssembly plugins for the desktop
// program over standard input and output.
//
// Command line: no argument for one actor; exactly "-protocol=2" for up to 16
// actors on multiplexed channels; any other argument list is the one-actor
// mode. Environment: PLUGIN_HOST_MEMLIMIT ("160MiB", "1GiB"), a soft ceiling
// of the host's heap; nothing else is read. Nothing is written to standard
// error. Exit status 0 for an orderly end, 2 for every failure.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "host.h"
#include "sandbox.h"

namespace {

// A stalled frame ends the process at once: the read it waits in cannot be
// given up any other way, and the desktop program restarts the host.
[[noreturn]] void EndOnStall() { _exit(sonavel::hostprogram::kExitFailure); }

// Broken pipes and an oversized output file become write errors (status 2)
// instead of signals that would end the process with another status.
bool IgnoreWriteSignals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  return sigaction(SIGPIPE, &ign, nullptr) == 0 && sigaction(SIGXFSZ, &ign, nullptr) == 0;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: the leak check at exit starts a tracing process,
// which the system-call filter rightly refuses. The same code's leaks are
// checked by the in-process tests.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  using namespace sonavel::hostprogram;
  CloseInheritedFDs();
  if (!ApplyLimits()) return kExitFailure;
  const char* memlimit = std::getenv("PLUGIN_HOST_MEMLIMIT");
  ConfigureHeap(ParseMemoryLimit(memlimit ? memlimit : ""));
  if (!IgnoreWriteSignals() || !InstallSyscallFilter()) return kExitFailure;

  std::vector<std::string_view> args(argv + 1, argv + argc);
  sonavel::pluginruntime::FdReader in(STDIN_FILENO);
  sonavel::pluginruntime::FdWriter out(STDOUT_FILENO);
  const auto ctx = sonavel::base::Context::Background();
  const auto partial = std::chrono::nanoseconds::zero();
  return IsMuxMode(args) ? RunMux(ctx, in, out, partial, EndOnStall)
                         : Run(ctx, in, out, partial, EndOnStall);
}
