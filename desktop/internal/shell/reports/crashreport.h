// The crash and problem report flow: at most one open diagnostic report
// (a crash report built from an earlier session's crash record, or a manual
// report of this run) that the report window previews, sends, saves and
// mails; and the crash-report offer after a run that crashed.
//
//   CrashReports flow(cfg);
//   flow.BindSession(locale, log->SID());
//   if (auto err = flow.Open(crashSID); !err) ...   // "" for a manual report
//   ReportPreview p = flow.Preview();                // the window's drawing
//   flow.SetNote("it stopped after the ad");
//   flow.SaveToFile();                                // save dialog, archive, mail
//   flow.ScheduleOffer(scheduler);                    // the ready step, once
//
// Every step is recorded as a "report" event ("shown", "sent", "saved",
// "declined", "failed") through `Emit`.
//
// Threads: every operation from any thread. One mutex guards the open
// report and `offered`; uploads, dialogs and file writes run without it,
// and phase 2 (sending) keeps a second Send and Cancel away meanwhile.
// Configuration fields are set before use (BindSession, BindEnvironment
// and BindPreview during set-up).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil/timeutil.h"
#include "buildinfo/buildinfo.h"
#include "diag/builders.h"
#include "diag/crashes.h"
#include "diag/event.h"
#include "diag/report.h"
#include "shell/reports/reportupload.h"
#include "ui/report.h"

namespace sonavel::shell {

inline const base::ErrorId ErrNoCrashRecord{"shell: no crash record for this session"};
inline const base::ErrorId ErrNoSaveDialog{"shell: no save dialog"};

enum class ReportPhase : int {
  kNone = 0,
  kReady = 1,
  kSending = 2,
  kSent = 3,
  kSendFailed = 4,   // may be retried
  kUnavailable = 5,  // sending not available
};

enum class ReportFailure : int {
  kNone = 0,
  kNotAvailable = 1,
  kTooMany = 2,
  kTooLarge = 3,
  kUnreachable = 4,
  kRefused = 5,
};

enum class NoteProblem : int { kNone = 0, kEmail = 1, kTooLong = 2 };

// What the report window reads.
struct ReportPreview {
  ReportPhase Phase = ReportPhase::kNone;
  std::string Kind;  // "manual" or "crash"; empty with no report
  std::string Report;
  int64_t Size = 0;
  int64_t Events = 0;
  base::timeutil::Time From{}, To{};
  bool StationAddresses = false;
  std::string Note;
  shell::NoteProblem NoteProblem = NoteProblem::kNone;
  std::string ReportID;
  ReportFailure Failure = ReportFailure::kNone;
  bool UploadAvailable = false;
  bool CanSend = false;
  bool CanSave = false;
  std::string SavedPath;
};

// ---- the offer's dialog ----

enum class CrashButton : int { kShowReport = 0, kSendReport = 1, kDontSend = 2 };

struct CrashDialogSpec {
  std::string Message;
  std::string Detail;
  std::vector<std::string> Buttons;  // labels, in display order
  std::vector<CrashButton> Kinds;    // one per label
  int DefaultIndex = 0;
  int CancelIndex = 0;
  std::string CheckboxLabel;
};

struct CrashDialogResult {
  CrashButton Button = CrashButton::kDontSend;
  bool DontAskAgain = false;
};

// The offer's texts: Russian for a locale beginning "ru" (any case), else
// English; "Send Report" only when sending is possible; the default is
// "Show Report…", the cancel button the last one.
CrashDialogSpec crashDialogSpec(std::string_view locale, bool canSend);

// A message box's answer: the index of the pressed button and the check
// box's state.
struct MessageBoxAnswer {
  int Index = -1;
  bool Checked = false;
};

// The answer of the message box as the offer's result: an error, or an
// index outside the CrashDialogSpec's kinds, gives "don't send" unticked (and the
// error).
std::pair<CrashDialogResult, base::Error> crashDialogAnswer(
    const CrashDialogSpec& spec, const base::Result<MessageBoxAnswer>& answer);

// ---- the flow ----

struct SaveChoice {
  std::string Path;
  bool Chosen = false;
};

struct CrashReportsConfig {
  // The crash folder of the open diagnostic log; none while no log is open.
  std::function<std::optional<diag::Crashes>()> Crashes;
  // The log events of a session for a report.
  std::function<diag::LoggedEvents(std::string_view sid)> Events;
  diag::AppInfo App;
  diag::SystemInfo System;
  // Completes the system facts (displays, country, language) in place.
  std::function<void(diag::SystemInfo&)> Environment;
  std::string SID;             // this run's session ID
  base::Clock* Now = nullptr;  // null: the system clock
  // None while uploads are off (this build).
  std::function<base::Result<std::string>(const base::Context&, std::string_view)> Upload;
  std::shared_ptr<SentStore> Sent;
  std::function<bool()> OfferOn;
  std::function<void(bool)> SetOfferOn;
  std::function<std::pair<CrashDialogResult, base::Error>(const CrashDialogSpec&)> Dialog;
  std::function<base::Result<SaveChoice>(std::string_view suggestedName)> SaveDialog;
  std::function<base::Result<void>(const std::string& path, std::string_view bytes)> WriteFile;
  std::function<void(std::string_view address)> OpenURL;
  std::function<void()> OpenPreview;
  std::function<void(diag::Event)> Emit;
  std::string Locale;
  std::string SupportAddress = std::string(buildinfo::kSupportAddress);
};

// Writes a whole file with owner-only permissions (0600), atomically.
base::Result<void> writeOwnerOnly(const std::string& path, std::string_view bytes);

class CrashReports {
 public:
  explicit CrashReports(CrashReportsConfig cfg);

  // Stores the shown locale and this run's session ID; makes an uploader
  // when none is set and uploads are available for the locale (never with
  // this build's switch "off"). `uploadSwitch` and `uploadURL` are the
  // build's unless a test passes others.
  void BindSession(std::string_view locale, std::string_view sid,
                   std::string_view uploadSwitch = buildinfo::kReportUpload,
                   std::string_view uploadURL = buildinfo::kReportUploadURL);
  // Displays from `displays` (the framework's screen list), then country
  // and language from `popular` when given.
  struct PopularLocale {
    std::string Country, CountrySource, Language, LanguageSource;
  };
  void BindEnvironment(std::function<std::vector<diag::DisplayInfo>()> displays,
                       std::function<PopularLocale()> popular);
  void BindPreview(std::function<void()> fn);

  // The crash records, oldest first (empty without a crash folder).
  std::vector<diag::CrashRecord> Records() const;
  // The uploaded reports, newest first.
  std::vector<SentReport> Sent() const;
  bool HasSentStore() const { return cfg_.Sent != nullptr; }

  // Opens the newest record of session `sid`, or a manual report for "".
  // Errors: ErrNoCrashRecord (the open report stays), BuildReport's.
  base::Result<void> Open(std::string_view sid);
  void SetStationAddresses(bool on);
  void SetNote(std::string_view note);
  ReportPreview Preview() const;
  // Uploads the open report; the outcome shows in the preview.
  void Send(const base::Context& ctx);
  // Save dialog, archive, crash record "saved", "saved" event, mail.
  // Errors: ErrNoSaveDialog, the dialog's, ReportZip's, WriteFile's.
  base::Result<void> SaveToFile();
  void Cancel();

  // ---- the offer ----
  // Offers the newest pending crash once per process.
  void OfferPending();
  // Hands OfferPending to `scheduler` with a delay of 5 seconds.
  void ScheduleOffer(const std::function<void(base::Duration, std::function<void()>)>& scheduler);
  void BindOffer(std::function<bool()> offerOn, std::function<void(bool)> setOfferOn);

  static constexpr base::Duration kOfferDelay = std::chrono::seconds(5);

 private:
  struct Session {
    bool open = false;
    std::optional<diag::CrashRecord> rec;
    std::vector<diag::Event> events;
    int64_t skipped = 0;
    base::timeutil::Time createdAt{};
    diag::SystemInfo system;
    bool addresses = true;
    std::string note;
    NoteProblem problem = NoteProblem::kNone;
    std::string report;
    ReportPhase phase = ReportPhase::kNone;
    ReportFailure failure = ReportFailure::kNone;
    std::string id;
    std::string savedPath;
  };

  base::Error rebuildLocked();
  void emit(std::string_view action, std::string_view id = "") const;
  base::Clock& clock() const;
  std::optional<diag::Crashes> crashes() const;

  CrashReportsConfig cfg_;  // set-up fields written under mu_ before use
  mutable std::mutex mu_;   // guards offered_, s_ and the config's bindings
  bool offered_ = false;
  Session s_;
};

// ---- the report window and the settings window's lists ----

// The report window's model and buttons are the ui's own.
using ReportModel = ui::ReportModel;
using ReportCommands = ui::ReportCommands;

// The command object of the report window over the flow. Send and
// SaveToFile run in background tasks ("report-send", "report-save");
// `startTask` is diag::StartTask unless the owner passes its own, one that
// ends them before the flow goes.
class ReportView final : public ReportCommands {
 public:
  using TaskStarter = std::function<void(std::string_view, std::function<void()>)>;
  explicit ReportView(CrashReports& flow, TaskStarter startTask = nullptr);
  ReportModel Model() const;
  void Cancel() override;
  void SaveToFile() override;
  void Send() override;
  void SetNote(const std::string& note) override;
  void SetStationAddresses(bool on) override;

 private:
  CrashReports& flow_;
  TaskStarter start_;
};

struct CrashRow {
  std::string SID;
  base::timeutil::Time At{};
  bool operator==(const CrashRow&) const = default;
};
struct SentRow {
  std::string ID;
  base::timeutil::Time At{};
  bool operator==(const SentRow&) const = default;
};

// The diagnostics section's lists: crashes not "sent", newest first; the
// uploaded reports, newest first.
std::pair<std::vector<CrashRow>, std::vector<SentRow>> DiagnosticsRows(const CrashReports& flow);

}  // namespace sonavel::shell
