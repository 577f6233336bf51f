// The default output sink and its changes, through the sound server's
// command-line client `pactl` (PulseAudio's, also what PipeWire's PulseAudio
// server is asked with).
//
//   SONAVEL_ASSIGN_OR_RETURN(linux::SinkInfo sink, linux::DefaultSink());
//   SONAVEL_ASSIGN_OR_RETURN(auto listener, linux::NewSinkListener());
//   while (listener->Changes().Pop(ctx)) Recheck();       // coalesced notices
//   listener->Close();
//
// `pactl` is found on the executable search path and must resolve to an
// absolute path; it is started with arguments (never through a shell), with
// the program's environment and "LC_ALL=C" in place of the user's LC_ALL, so
// its output is not localised.
// Each query may run 2 s before it is killed; outputs are read up to 1 MiB.
//
// Threads: DefaultSink shares nothing and may run on any thread. A listener
// has one reader task of its own; Close may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/process/process.h"
#include "base/queue.h"

namespace sonavel::platform::linux {

inline const base::ErrorId ErrPactlMissing{"linux: pactl is not installed"};

// The default sink; every text is empty when absent.
struct SinkInfo {
  std::string Name;
  std::string Description;
  std::string Port;        // the active port's name
  std::string PortType;    // the type of the port of that name, as pactl writes it
  std::string Bus;         // property "device.bus"
  std::string API;         // property "device.api"
  std::string FormFactor;  // property "device.form_factor"
  bool operator==(const SinkInfo&) const = default;
};

// The absolute path of `pactl` on the search path. Errors: ErrPactlMissing
// ("…: exec: \"pactl\": executable file not found in $PATH", "…: relative
// path \"bin/pactl\"").
base::Result<std::string> PactlPath();

// Asks pactl for "--format=json info" and "--format=json list sinks" and
// describes the default sink. Errors: those of PactlPath; "linux: pactl
// [--format=json info]: <cause>" when a query cannot start, fails or runs
// past 2 s (killed; the cause then also matches base::ErrDeadlineExceeded);
// those of ParseDefaultSink.
base::Result<SinkInfo> DefaultSink();

// The default sink in the two outputs. Errors: "linux: pactl info: %w",
// "linux: no default sink", "linux: pactl list sinks: %w", "linux: default
// sink %q is not in the sink list".
base::Result<SinkInfo> ParseDefaultSink(std::string_view info, std::string_view sinks);

// Whether a `pactl subscribe` line may mean a new default sink: an event on
// the server, a sink or a card ("Event 'change' on sink #3", "Event 'change'
// on server #4294967295").
bool SubscribeSignals(std::string_view line);

// One notice: the default sink may have changed.
struct SinkChange {};

// Keeps one `pactl subscribe` running and turns its event lines into
// notices.
class SinkListener {
 public:
  // Closes.
  ~SinkListener();

  // The notices: room for one, so a burst leaves one pending; never closed.
  // When pactl ends by itself (the sound server restarted) the listener
  // stays open but silent.
  base::Queue<SinkChange>& Changes() { return changes_; }
  // Ends pactl, waits for the reader task and reaps the process. Only the
  // first call does anything; never fails.
  base::Result<void> Close();
  // Waits until pactl has ended (by itself or by Close) and its output has
  // been read to the end: from then on the listener is silent and its user
  // polls. Errors: the context's.
  base::Result<void> WaitEnded(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<SinkListener>> NewSinkListener();
  SinkListener() = default;
  void Read();

  // Set by the reader task before NewSinkListener returns, never again;
  // Kill from any thread, Wait by Close only.
  std::optional<base::process::Child> child_;
  base::Queue<SinkChange> changes_{1};
  std::mutex mu_;
  base::CondVar endedCv_;
  bool ended_ = false;  // guarded by mu_: the reader task has finished
  std::once_flag once_;
};

// Starts `pactl subscribe` and its reader task; pactl gets SIGKILL as its
// parent-death signal, so a program killed outright leaves none behind.
// Errors: those of PactlPath; "linux: pactl subscribe: %w" when it cannot
// start.
base::Result<std::unique_ptr<SinkListener>> NewSinkListener();

}  // namespace sonavel::platform::linux
