// Named background tasks whose failures are written down before the
// program ends.
//
//   diag::StartTask("shell.crashOffer", [this] { OfferCrashReport(); });
//
// A task is a detached thread: StartTask returns at once, keeps no table of
// tasks and gives no handle; an object that starts tasks stops them itself
// (a base::Context, a flag, a queue it closes).
//
// A panic is an exception that escapes the task's function. The task's
// thread holds no handler, so nothing is unwound: std::terminate runs at
// the throw site, and the diagnostics' terminate handler (fatal.h) writes,
// in this order,
//   1. the crash record of type "panic" (Crashes::Write, crashes.h) and
//   2. the "panic" event, straight into the default log (emitSync),
// both with the stack of the throw site, then the fatal report, and the
// program ends with SIGABRT. Without a default log nothing is recorded, and
// the program still ends. A fatal signal (SIGSEGV…) in a task leaves the
// fatal report only.
//
// StartTask is also the base library's task starter (base/task.h), so the
// tasks of base::TaskGroup and base::WorkerPool are guarded the same way.
//
// Task names: by convention a dotted area and action ("shell.crashOffer",
// "lan-server-serve"). A name is recorded only when it matches
// "^[A-Za-z][A-Za-z0-9_.-]{0,63}$"; names beginning with "plugin." never
// have their panic message recorded.
//
// Threads: every function here may be called from any thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace sonavel::diag {

// Starts `fn` as a new detached task named `name`, guarded by Recover.
// Ends the program (as a panic of the caller) when the system cannot start
// another thread.
void StartTask(std::string_view name, std::function<void()> fn) noexcept;

// Runs `fn` on the calling thread as the task `name`: an exception that
// escapes it and that no caller of Recover catches is recorded as that
// task's panic. For threads the program does not start itself.
void Recover(std::string_view name, const std::function<void()>& fn);

// Reports a failure that the caller caught and survives: one "error" event
// (kind "panic", component `name`, the given error code, the text
// "panic <signature>: <message>") through the default log's queue. No
// crash record; nothing is raised. `stack` is typically CaptureStack().
void Contained(std::string_view name, std::string_view code, const std::exception_ptr& value,
               std::string_view stack);

// The message of a raised value: what() of a std::exception, the text of a
// base::Error or of a thrown string, a thrown number in decimal ("42"),
// otherwise the thrown type's name.
std::string panicText(const std::exception_ptr& value);

}  // namespace sonavel::diag
