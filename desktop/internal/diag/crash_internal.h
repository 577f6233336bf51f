// Inside the diagnostics: stack capture, the task a thread runs, the fatal
// handlers. Not for other components.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace sonavel::diag {
class Log;
}

namespace sonavel::diag::internal {

// ---- stacks (stack.cpp) ----

// Frames of the calling thread, innermost first, as the symbolizer gives
// them (names are raw, possibly mangled, owned by the symbolizer forever).
struct RawFrame {
  uintptr_t pc = 0;
  const char* function = nullptr;
  const char* file = nullptr;
  int line = 0;
};
struct Frames {
  static constexpr int kMax = 256;
  RawFrame f[kMax];
  int n = 0;
};

// Makes the symbolizer's state once; later calls return at once. Cheap:
// the symbol and line tables are read when the first stack is collected.
void InitSymbolizer();
// Fills `out` with the calling thread's frames.
void CollectFrames(Frames& out);

// Index of the first frame to show below the raise line: past the last
// raise routine (__cxa_throw, std::terminate…) near the top, or the frame
// whose pc is `faultPc` when a signal names one.
int KeepFrom(const Frames& frames, uintptr_t faultPc);

// Writes one dump block: header, "panic(raised)" with `raisedLoc` when
// `raised` is not empty, frames from `from` on, the starter line inside a
// task.
std::string FormatBlock(const Frames& frames, int from, std::string_view raised,
                        std::string_view raisedLoc);

// The location text of a frame: "file:line", else "module+0xoffset".
std::string LocationOf(const RawFrame& frame);

// The demangled name of the exception type being handled, or empty.
std::string CurrentExceptionType();

// ---- the task of this thread (task.cpp) ----

// The name the calling thread runs under (set by StartTask and Recover),
// or null outside a task. Valid until the task ends; readable from a signal
// handler.
const char* CurrentTaskName() noexcept;

// The text of a raised value (panicText).
std::string PanicTextOf(const std::exception_ptr& value);

// Runs `fn` on the process-wide default log, if any, keeping it alive for
// the call without taking a lock (a panic may strike while SetDefault
// waits).
void WithDefaultLog(const std::function<void(Log&)>& fn);

// Steps of handing the default log over, for tests that must stop a reader
// or see a SetDefault wait at an exact point.
enum class DefaultStep {
  kReaderBeforeEnter,  // a reader has read the epoch and is about to count itself
  kSetterWaiting,      // SetDefault waits for the readers of the old epoch
};
// Tests only: `hook` (null: none) runs at each step, on the thread taking it.
void SetDefaultStepHook(void (*hook)(DefaultStep));

// Makes StartTask the base library's task starter.
void InstallTaskStarter();

// Writes the crash record and the "panic" event of a task failure
// (recordPanic). `stack` is the dump block as captured.
void RecordPanic(std::string_view name, std::string_view message, std::string_view stack);

// ---- fatal handlers (crash_handler.cpp) ----

// Installs the terminate handler and the fatal-signal handlers once.
void InstallCrashHandlers();
// Gives the calling thread an alternate signal stack (for stack overflows);
// returns a token for ReleaseAltStack.
void* InstallAltStack();
void ReleaseAltStack(void* token);

}  // namespace sonavel::diag::internal
