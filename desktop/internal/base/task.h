// Named background tasks: the one place where the program starts a thread.
//
//   base::StartTask("catalog.refresh", [this] { RefreshLoop(); });
//
// Every thread (task groups, worker pools, the system clock's timer workers)
// starts through the process-wide task starter. The default starter runs the
// function on a new detached thread named after the task. The diagnostics
// subsystem replaces it once, at start-up, with one that records tasks and
// turns an exception escaping a task into a crash record:
//
//   base::SetTaskStarter([](std::string name, std::function<void()> fn) {
//     base::StartThread(std::move(name), [name, fn = std::move(fn)] { Guard(name, fn); });
//   });
//
// To wait for a task, count it in a `TaskGroup` (base/sync.h); StartTask
// itself offers no handle.
#pragma once

#include <functional>
#include <string>

namespace sonavel::base {

// Runs `fn` on a new thread; `name` identifies the task.
using TaskStarter = std::function<void(std::string name, std::function<void()> fn)>;

// Starts `fn` as a named task through the current starter. Any thread may call
// it. The starter is called with no lock held. Starting a thread cannot fail in
// a way a caller could handle: if the system refuses a thread, the default
// starter ends the process with a message.
void StartTask(std::string name, std::function<void()> fn);

// Installs `starter` (an empty one restores the default) and returns the
// previous one (empty if it was the default). A starter must run `fn` on a
// new thread (through StartThread) without waiting for it: the system clock's
// callback workers and every pool start through it. Tasks already started keep
// running as they were. Any thread may call it; meant for start-up and tests.
TaskStarter SetTaskStarter(TaskStarter starter);

// The default starter: a new detached thread whose system name is `name` cut
// to 15 bytes. Starters that wrap tasks call this to make the thread.
void StartThread(std::string name, std::function<void()> fn);

}  // namespace sonavel::base
