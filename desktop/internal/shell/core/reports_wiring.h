// How the shell feeds its reports and telemetry: the crash-report flow made
// over the run's diagnostic session, and the operations of Shell that the
// ready step, the refresh, now playing, the sleep timer, the system monitor,
// the quit sequence, the settings controller and the favourite and search
// commands call (defined in reports_wiring.cpp).
//
//   auto reports = shell::NewSessionReports(
//       {.Log = [&] { return diag::Default(); }, .App = app, .System = sys,
//        .Emit = [](diag::Event e) { diag::Emit(std::move(e)); }},
//       configDir / "sent-reports.json", [&] { return dialogs; });
//   shell->Reports = reports;                   // before Run
//   shell->Telemetry = shell::AnalyticsTelemetry(client);
//   ...                                         // the ready step, on the UI thread:
//   shell->readyReports({.locale = shown, .displays = ..., .openReport = ...,
//                        .after = ...});
//
// Threads: readyReports on the UI thread; the other operations from any
// task (each takes only the locks of the object it drives).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "diag/builders.h"
#include "diag/event.h"
#include "diag/log.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"
#include "shell/reports/crashreport.h"
#include "shell/reports/telemetry.h"
#include "shell/reports/usage.h"

namespace sonavel::shell {

// What the crash-report flow reads of the run's diagnostic session.
struct DiagSessionPort {
  // The open log, or null while none is open.
  std::function<std::shared_ptr<diag::Log>()> Log;
  diag::AppInfo App;
  diag::SystemInfo System;
  // The session's Emit (events before the log opens are buffered there).
  std::function<void(diag::Event)> Emit;
};

// The flow over a diagnostic session: the crash folder and the report events
// of the open log, the sent-report file at `sentPath`, the framework's
// warning box and save dialog (from `dialogs`, asked at each use; none: the
// dialog fails and counts as "don't send", saving fails), the desktop's
// opener for the mail, owner-only file writes and the system clock.
std::shared_ptr<CrashReports> NewSessionReports(
    DiagSessionPort session, std::filesystem::path sentPath,
    std::function<std::shared_ptr<framework::dialogs::Dialogs>()> dialogs);

// What the ready step hands the reports and telemetry.
struct ReportsReady {
  // The shown locale (for the report texts and the offer).
  std::string locale;
  // The open diagnostic log's session ID; "" when there is none.
  std::string sid;
  // The framework's screen list (empty: the report lists no displays).
  std::function<std::vector<framework::app::DisplayInfo>()> displays;
  // Opens the report window (empty: nothing opens).
  std::function<void()> openReport;
  // Runs a function once after a delay, on a timer (the offer's 5 s).
  std::function<void(base::Duration, std::function<void()>)> after;
};

}  // namespace sonavel::shell
