// The crash folder: what must outlive a crash.
//
// It lies in the log folder ("<log folder>/crashes", 0700) and holds
//   "running.json"              the marker of the run in progress
//   "fatal-<sid>.txt"           the fatal report of session <sid> (fatal.h)
//   "<type>-<sid>.json"         crash records, type "panic", "fatal" or "unclean"
//   "exits.json"                how the last classified run ended
// Every file but the fatal file is replaced atomically (0600), so readers
// see whole files only.
//
// The shell's diagnostic session, at start and end:
//
//   diag::Crashes crashes = log.Crashes();
//   auto [exit, err] = crashes.Classify();           // judges and removes the old marker
//   if (!err || !exit.Kind.empty()) log.Emit(diag::PreviousExit(exit.Kind, exit.PrevSID));
//   crashes.WriteMarker(sid, version, getpid(), start);
//   if (auto f = crashes.OpenFatal(sid)) diag::SetFatalFile(std::move(*f));
//   ...
//   diag::DeferFatalFile(crashes.FatalPath(sid));    // a later report still lands
//   crashes.Finish(sid);
//
// Without a log folder (no home and no state folder) there is no crash
// folder: `Dir()` is empty and every operation fails with ErrNoCrashFolder
// without touching the disk, so the session neither classifies nor writes
// markers.
//
// Errors: ErrBadSID, ErrBadCrashType, ErrNotRegularFile, ErrNoCrashFolder,
// "diag: no crash record for <sid>", and the operating system's
// (files::PathError, ErrNotExist for a missing file).
//
// Threads: `Crashes` has no lock; it is a small value that any thread may
// copy and use. Writers are the session's start and end, a panicking task
// and the crash-report flow; atomic replacement keeps them apart.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/timeutil/timeutil.h"
#include "diag/builders.h"
#include "diag/logfiles.h"

namespace sonavel::diag {

inline const base::ErrorId ErrBadCrashType{"diag: bad crash type"};
inline const base::ErrorId ErrNotRegularFile{"diag: not a regular file"};
inline const base::ErrorId ErrNoCrashFolder{"diag: no crash folder"};

struct CrashRecord {
  std::string Type;  // "panic", "fatal" or "unclean"
  std::string SID;
  base::timeutil::Time At{};
  std::string TaskName;
  std::string Message;    // scrubbed, at most 1024 code points
  std::string Stack;      // scrubbed, at most 65536 code points
  std::string Signature;  // 16 hex digits
  std::string State;      // "new"; the crash-report flow sets "declined", "saved"
  bool operator==(const CrashRecord&) const = default;
};

// How the previous run ended.
struct Exit {
  ExitKind Kind;
  std::string PrevSID;
  std::optional<CrashRecord> Record;  // what explains a "crash"
};

class Crashes {
 public:
  // The crash folder of a log folder; creates nothing. An empty log folder
  // gives a Crashes without a folder. `clock` (the system clock when null)
  // ages records; it must outlive the Crashes.
  explicit Crashes(const std::filesystem::path& logDir, base::Clock* clock = nullptr);

  const std::filesystem::path& Dir() const noexcept { return dir_; }
  std::filesystem::path FatalPath(std::string_view sid) const;

  // Creates the folder, then the session's fatal file (emptied if present,
  // never through a symbolic link, 0600). Errors: ErrBadSID, PathError.
  base::Result<base::files::Fd> OpenFatal(std::string_view sid) const;
  // Writes "running.json".
  base::Result<void> WriteMarker(std::string_view sid, std::string_view appVersion, pid_t pid,
                                 base::timeutil::Time startedAt) const;
  // Removes the session's fatal file when it is empty, then the marker; a
  // missing marker is no error. A session ID of the wrong form leaves every
  // fatal file alone and still removes the marker.
  base::Result<void> Finish(std::string_view sid) const;

  // Writes a record as "<type>-<sid>.json", then prunes to the 5 newest
  // records of the last 30 days. Errors: ErrBadSID, ErrBadCrashType.
  base::Result<void> Write(const CrashRecord& r) const;
  // Every readable record, oldest first.
  base::Result<std::vector<CrashRecord>> Records() const;
  // The records still "new", oldest first.
  base::Result<std::vector<CrashRecord>> Pending() const;
  // Sets the state of every record of session `sid`. Errors: "diag: no
  // crash record for <sid>".
  base::Result<void> SetState(std::string_view sid, std::string_view state) const;
  // Removes the one record file "<type>-<sid>.json" (a sent report's crash
  // is neither pending nor listed again); a missing file is no error.
  // Errors: ErrNoCrashFolder, ErrBadSID, ErrBadCrashType, PathError.
  base::Result<void> Remove(std::string_view type, std::string_view sid) const;

  // Judges the previous run from its marker, fatal report, panic record
  // and log files, and removes its marker. Called once at start, before
  // WriteMarker. Without a marker, a fatal file that is not empty (written
  // after its session had ended) makes the run a crash. The kind may be set
  // together with an error (an unreadable marker: "clean" and the error).
  std::pair<Exit, base::Error> Classify() const;

 private:
  struct Found {
    std::filesystem::path path;
    CrashRecord record;
  };
  base::Result<std::vector<Found>> readRecords() const;
  void prune() const;
  std::optional<CrashRecord> convertFatal(std::string_view sid) const;
  std::optional<CrashRecord> panicRecord(std::string_view sid) const;
  // Converts the fatal files left without a marker; the newest record.
  std::optional<CrashRecord> lateFatal() const;
  base::timeutil::Time lastWrite(std::string_view sid, base::timeutil::Time start) const;
  base::Result<void> writeAtomic(const std::filesystem::path& path, std::string_view bytes) const;

  std::filesystem::path dir_;
  std::filesystem::path logDir_;
  base::Clock* clock_;
};

// Reads at most 1 MiB of a crash-folder file without following a link.
// Errors: ErrNotRegularFile for anything but a regular file, PathError.
base::Result<std::string> readRegular(const std::filesystem::path& path,
                                      base::timeutil::Time* modified = nullptr);

// True for 32 lower-case hex digits.
bool ValidSID(std::string_view sid) noexcept;

}  // namespace sonavel::diag
