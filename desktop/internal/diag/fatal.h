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
//   diag::DeferFatalFile(crashes.FatalPath(sid));   // at the session's end,
//   crashes.Finish(sid);                            // before Finish
//
// A process dies of a report by the report's signal. Its normal ways out
// wait for a report that another thread has begun (for at most the
// watchdog's time, then they end the process by that signal): exit and the
// end of main (an exit handler the diagnostics register before any static
// object exists), AwaitFatalReport, ExitNow in place of _exit, and every
// change of the destination. After exit's last handler, or in ExitNow, a
// failure ends the process by its signal without a report.
//
// The handlers run on an alternate signal stack in threads started by
// StartTask and in the thread that first set them up, so a stack overflow
// there is reported too. The report of a signal is written from the signal
// handler: its first line needs no heap, so it lands even when the signal
// struck inside the heap's lock; the stack follows on a best-effort basis
// (symbol names need the heap), and should writing it hang, a watchdog ends
// the process by the report's signal.
//
// Threads: any thread may call these; the last change of the destination
// wins.
#pragma once

#include <filesystem>

#include "base/files/files.h"

namespace sonavel::diag {

// Installs the handlers (once) and makes `file` the fatal destination; the
// diagnostics own the descriptor from now on and close the previous one.
void SetFatalFile(base::files::Fd file);

// Closes the fatal destination; later reports go to standard error only.
void ResetFatalFile();

// Closes the fatal destination, removes its file `path` when nothing was
// written to it, and names `path` for later reports: one that begins from
// now on creates the file afresh (0600, never through a link). The end of a
// diagnostic session uses it, so that a failure during the rest of the quit
// still leaves its report for the next start.
void DeferFatalFile(const std::filesystem::path& path);

// Returns once no other thread is writing a fatal report; a report under
// way ends the process (or, past the watchdog's time, this call does, by
// the report's signal). For the end of main, before static destructors run
// beside a report.
void AwaitFatalReport() noexcept;

// The process's end without exit's handlers (_exit), after standard I/O is
// flushed and a report under way has ended the process, if one has begun.
[[noreturn]] void ExitNow(int status) noexcept;

// Installs the terminate handler and the fatal-signal handlers, once. The
// diagnostics do it themselves on SetFatalFile, SetDefault and the first
// task; a program calls it early to be covered from its first line.
void InstallCrashHandlers();

}  // namespace sonavel::diag
