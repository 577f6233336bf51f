// The diagnostic report: the one document that leaves the machine when
// the user sends a problem or crash report ("report.json", at most 1 MiB),
// and the ZIP archive it is saved in.
//
//   auto [events, unreadable] = log.ReportEvents(record.SID);
//   SONAVEL_ASSIGN_OR_RETURN(std::string doc, diag::BuildReport({
//       .Kind = "crash", .CreatedAt = clock.Now(), .App = app, .System = sys,
//       .Crash = &record, .StationAddresses = allowed, .Note = note,
//       .Events = std::move(events), .Dropped = unreadable}));
//   SONAVEL_ASSIGN_OR_RETURN(std::string zip, diag::ReportZip(doc));
//   std::string name = diag::ZipName(clock.Now(), record.SID);
//
// Everything in the document is scrubbed again for the report's privacy
// setting: with StationAddresses off, every URL, station ID and the host
// names of network errors read "<removed>". Events that break the catalog
// are left out; the oldest are dropped beyond 5000 events or the byte
// budgets, and counted in "logDropped".
//
// Errors: ErrReportKind (wrapped: "diag: report kind \"x\""),
// ErrCrashNeedsRecord, ErrNoteEmail, ErrNoteTooLong, ErrReportTooLarge.
//
// Threads: BuildReport, ReportZip, ZipName and LogEvents work on their
// arguments (and the log folder) only and may run on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil/timeutil.h"
#include "diag/builders.h"
#include "diag/crashes.h"
#include "diag/event.h"

namespace sonavel::diag {

inline const base::ErrorId ErrReportKind{"diag: report kind"};
inline const base::ErrorId ErrCrashNeedsRecord{"diag: a crash report needs a crash record"};
inline const base::ErrorId ErrNoteEmail{"diag: the note contains an e-mail address"};
inline const base::ErrorId ErrNoteTooLong{"diag: the note has more than 500 characters"};
inline const base::ErrorId ErrReportTooLarge{"diag: report over 1 MiB"};

struct ReportInput {
  std::string Kind;  // "crash" or "manual"
  base::timeutil::Time CreatedAt{};
  AppInfo App;
  SystemInfo System;
  const CrashRecord* Crash = nullptr;  // borrowed for the call; required for "crash"
  bool StationAddresses = false;
  std::string Note;           // as typed; refused with an e-mail address or past 500 code points
  std::vector<Event> Events;  // oldest first
  int64_t Dropped = 0;        // events already lost (unreadable lines)
  std::string Home;           // for scrubbing; empty: the process's home folder
};

// The document. Errors: see above.
base::Result<std::string> BuildReport(const ReportInput& in);

// A ZIP archive of "report.json" and "README.txt", both deflated, dated
// 1980-01-01 00:00:00, without extra fields: equal documents give equal
// archives. Errors: the archive writer's.
base::Result<std::string> ReportZip(std::string_view document);

// "sonavel-report-YYYYMMDD-HHMMSS-<sid8>.zip" (UTC), without the session
// part when `sid` is not 32 lower-case hex digits.
std::string ZipName(base::timeutil::Time t, std::string_view sid);

struct LoggedEvents {
  std::vector<Event> events;
  int64_t unreadable = 0;  // lines that did not decode
};

// The events of the log folder's files up to and including the last file
// of session `sid` (all files when `sid` is empty), oldest first. No file
// of the session gives no events and no error. Errors: the folder listing.
base::Result<LoggedEvents> LogEvents(const std::filesystem::path& dir, std::string_view sid);

// The README text of the archive, for tests and the report window.
std::string_view ReportReadme();

}  // namespace sonavel::diag
