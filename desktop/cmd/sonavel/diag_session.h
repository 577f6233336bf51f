// The diagnostic session of one run: its log, its crash folder and the file
// that receives the process's fatal report.
//
// Start-up makes the session first, before anything can fail, and starts it
// once it holds the single-instance lock (a second start that hands its
// command line over never opens a log):
//
//   auto session = startup::newDiagSession({}, version, locale);
//   ...                                   // faults go to session->Emit
//   session->Start();                     // opens the log, judges the last run
//   ...
//   session->End("quit");                 // the next start judges this run clean
//
// Start opens the log, makes it the process-wide log, installs the decoder
// panic hook, writes "session_start" and "previous_exit", writes the run
// marker ("running.json") and opens the fatal file; then it replays the
// events that arrived before it (at most 64). End writes "session_end",
// flushes, closes the fatal file (removing it when empty), removes the
// hook, closes the log and removes the marker. A run that never reaches End
// (killed, crashed) leaves its marker, which the next Start turns into a
// "previous_exit" that is not "clean" (and, for a crash, a crash record the
// offer shows). A run that fails after End writes its fatal report to the
// same file all the same, and the next Start judges it a crash by that file.
//
// Threads: every operation from any thread; one mutex guards the session.
// Emit never waits on the disk.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/builders.h"
#include "diag/event.h"
#include "diag/log.h"

namespace sonavel::startup {

struct DiagOptions {
  std::filesystem::path Dir;  // empty: the default log folder
  std::string SID;            // empty: a new one when the log opens
  diag::AppInfo App;
  diag::SystemInfo System;
};

class DiagSession {
 public:
  explicit DiagSession(DiagOptions opts) : opts_(std::move(opts)) {}
  DiagSession(const DiagSession&) = delete;
  DiagSession& operator=(const DiagSession&) = delete;
  ~DiagSession();

  // Opens the log once; no effect when open or after End.
  void Start();
  // To the open log, or (before Start) into the early buffer of 64.
  void Emit(diag::Event e);
  // Once, and only after Start: "session_end" with the reason when it is
  // "quit", "logout", "update" or "forced" (no reason attribute otherwise).
  void End(std::string_view reason);

  // The open (or, after End, closed) log; null before Start.
  std::shared_ptr<diag::Log> Log() const;
  // The log's folder, else the options' folder, else the default one.
  std::filesystem::path Dir() const;
  // Deletes the log files and crash records; nothing before Start.
  base::Result<void> Delete();

  const DiagOptions& Options() const noexcept { return opts_; }

 private:
  const DiagOptions opts_;  // immutable after construction
  mutable std::mutex mu_;
  std::shared_ptr<diag::Log> log_;  // guarded by mu_
  bool fatal_ = false;              // guarded by mu_: the fatal file is set
  std::vector<diag::Event> early_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_
};

// The session of this run: the program's version, channel "stable" and the
// build's source revision; the system facts for `locale`. Not started.
std::shared_ptr<DiagSession> newDiagSession(std::filesystem::path dir, std::string_view version,
                                            std::string_view locale);

}  // namespace sonavel::startup
