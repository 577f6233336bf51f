// Where the fatal report of this process goes.
//
// When the program dies of an exception nobody caught (std::terminate) or
// of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), the
// diagnostics write a fatal report: the failure message on the first line,
// an empty line, then the stack dump of the failing thread (layout in
// stack.h). It goes to standard error and, while one is set, to the fatal
// file of the session, which the next start turns into a "fatal" crash
// record (Crashes::Classify). Only these handlers write the fatal file;
// standard error is never redirected into it, so library warnings never
// become crash records.
//
//   SONAVEL_ASSIGN_OR_RETURN(base::files::Fd fatal, crashes.OpenFatal(sid));
//   diag::SetFatalFile(std::move(fatal));
//   ...
//   diag::ResetFatalFile();          // before crashes.Finish(sid)
//
// The handlers run on an alternate signal stack in threads started by
// StartTask and in the thread that first set them up, so a stack overflow
// there is reported too. The report of a signal is written from the signal
// handler on a best-effort basis (symbol names need the heap); a watchdog
// ends the process if writing it hangs.
//
// Threads: any thread may call these; the last call wins.
#pragma once

#include "base/files/files.h"

namespace sonavel::diag {

// Installs the handlers (once) and makes `file` the fatal destination; the
// diagnostics own the descriptor from now on and close the previous one.
void SetFatalFile(base::files::Fd file);

// Closes the fatal destination; later reports go to standard error only.
void ResetFatalFile();

// Installs the terminate handler and the fatal-signal handlers, once. The
// diagnostics do it themselves on SetFatalFile, SetDefault and the first
// task; a program calls it early to be covered from its first line.
void InstallCrashHandlers();

}  // namespace sonavel::diag
