// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C in a terminal, the terminal
// closed), told on a thread of their own rather than through the UI
// thread's event queue: the quit they start, and what makes sure the
// process ends, must not wait for a UI thread that is busy or stuck. A
// SIGHUP that was ignored when the watch began (nohup) stays ignored.
//
//   auto stop = app::StopSignals::Watch([&](int sig) { startQuit(); });
//   if (!stop) report(stop.error());   // the signals keep their old handling
//
// One watcher at a time in the process. Install it after the Application
// exists: SDL puts its own handler in place when it starts, and the watcher
// gives it back when it goes.
//
// A program that marks itself running before its watcher can begin calls
// Hold first: a stop signal of that time is kept instead of ending the
// process at once, which would leave the run looking like a crash, and the
// watcher tells it as soon as it begins; a second one ends the process as
// before.
//
//   app::StopSignals::Hold();          // first thing the program does
//   ...                                // a SIGTERM here is kept
//   auto stop = app::StopSignals::Watch(fn);   // fn(SIGTERM) now
//
// Threads: `fn` runs on the watcher's thread, one signal after the other;
// Watch and the destructor on any thread, but not from `fn`.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace sonavel::framework::app {

class StopSignals {
 public:
  // Errors: "app: stop signals are already watched", or the system's error.
  static base::Result<std::unique_ptr<StopSignals>> Watch(std::function<void(int)> fn);
  // Keeps the stop signals that come before the watcher (a hang-up ignored
  // now stays ignored). The watcher's end gives them their default
  // handling back.
  static void Hold();
  // Puts the handling from before Watch back, then stops the thread (a call
  // of `fn` under way ends first).
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals() = default;
  void run();

  std::function<void(int)> fn_;
  int read_ = -1, write_ = -1, stop_ = -1;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
  struct sigaction oldHup_ {};
  std::thread thread_;
};

}  // namespace sonavel::framework::app
