/*
 * Takes one diagnostic report from opening to upload, saving or cancelling, and offers it after a
 * crash. Open gathers a crash record, log events and system facts into the session s_.
 * rebuildLocked turns them into the report text, and Preview, Send and SaveToFile read that same
 * text, so the window shows what is uploaded. The phase decides which steps are allowed, and the
 * upload, the dialogs and the file write work on copies taken under mu_. OfferPending goes through
 * the same Open and Send, and ReportView adapts the flow to the report window.
 */
#include "shell/reports/crashreport.h"

#include <filesystem>
#include <utility>

#include "base/files/files.h"
#include "diag/task.h"
#include "shell/reports/reportmail.h"

namespace sonavel::shell {
namespace {

// The start of one event as it stands in the report text. countEvents depends on this exact
// indentation, so it has to follow the layout that BuildReport writes.
constexpr std::string_view kEventLine = "\n    {";

// An error that matches none of the four counts as refused. kNotAvailable matters most to Send,
// which then stops offering retries.
ReportFailure failureOf(const base::Error& e) {
  if (base::Is(e, ErrUploadNotAvailable)) return ReportFailure::kNotAvailable;
  if (base::Is(e, ErrTooManyReports)) return ReportFailure::kTooMany;
  if (base::Is(e, ErrReportTooLarge)) return ReportFailure::kTooLarge;
  if (base::Is(e, ErrReportUnreachable)) return ReportFailure::kUnreachable;
  return ReportFailure::kRefused;
}

// Counts in the finished text, not in the session's event list, so the number describes the report
// itself. Text holding "\n    {" twice gives 2, and an empty report gives 0.
int64_t countEvents(std::string_view report) {
  int64_t n = 0;
  for (size_t at = report.find(kEventLine); at != std::string_view::npos;
       at = report.find(kEventLine, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

// Buttons and Kinds are filled in step, so one index fits both; crashDialogAnswer relies on that
// to turn a pressed index into a kind.
CrashDialogSpec crashDialogSpec(std::string_view locale, bool canSend) {
  const bool ru = russianLocale(locale);
  CrashDialogSpec s;
  if (ru) {
    s.Message = "Sonavel неожиданно завершил работу";
    s.Detail =
        "Вы можете отправить отчёт о сбое разработчикам Sonavel. Отчёт содержит технические данные "
        "из журнала приложения, в том числе адреса станций, которые вы недавно слушали. В нём нет "
        "избранного, поисковых запросов и названий треков. Отчёт можно просмотреть перед "
        "отправкой.";
    s.CheckboxLabel = "Больше не спрашивать";
  } else {
    s.Message = "Sonavel quit unexpectedly";
    s.Detail =
        "You can send a crash report to the Sonavel developers. The report contains technical "
        "data from the app log. It includes the addresses of stations that you listened to "
        "recently. It does not contain your favorites, searches, or track titles. You can view "
        "the report before you send it.";
    s.CheckboxLabel = "Don't ask again";
  }
  s.Buttons.push_back(ru ? "Показать отчёт…" : "Show Report…");
  s.Kinds.push_back(CrashButton::kShowReport);
  if (canSend) {
    s.Buttons.push_back(ru ? "Отправить отчёт" : "Send Report");
    s.Kinds.push_back(CrashButton::kSendReport);
  }
  s.Buttons.push_back(ru ? "Не отправлять" : "Don't Send");
  s.Kinds.push_back(CrashButton::kDontSend);
  s.DefaultIndex = 0;
  // Taken from the size because the send button is optional: three buttons give 2, two give 1. A
  // fixed 1 would make "Send Report" the cancel button whenever sending is possible.
  s.CancelIndex = static_cast<int>(s.Buttons.size()) - 1;
  return s;
}

std::pair<CrashDialogResult, base::Error> crashDialogAnswer(
    const CrashDialogSpec& spec, const base::Result<MessageBoxAnswer>& answer) {
  if (!answer) return {CrashDialogResult{}, answer.error()};
  // An answer left at its default index of -1 ends here too. With two kinds, 0 and 1 pass and 2 is
  // an error.
  if (answer->Index < 0 || static_cast<size_t>(answer->Index) >= spec.Kinds.size()) {
    return {CrashDialogResult{}, base::Error::New("shell: no such button in the crash dialog")};
  }
  return {CrashDialogResult{spec.Kinds[answer->Index], answer->Checked}, base::Error()};
}

base::Result<void> writeOwnerOnly(const std::string& path, std::string_view bytes) {
  base::files::WriteOptions o;
  o.mode = 0600;
  return base::files::WriteAtomic(path, bytes, o);
}

CrashReports::CrashReports(CrashReportsConfig cfg) : cfg_(std::move(cfg)) {}

base::Clock& CrashReports::clock() const { return cfg_.Now ? *cfg_.Now : base::SystemClock(); }

// Asks the callback on every call, so a log opened or closed later is noticed; each caller has to
// handle "none".
std::optional<diag::Crashes> CrashReports::crashes() const {
  return cfg_.Crashes ? cfg_.Crashes() : std::nullopt;
}

// Open and Send call this with mu_ held, and the mutex is not recursive, so the Emit callback must
// not call back into a method that locks it.
void CrashReports::emit(std::string_view action, std::string_view id) const {
  if (cfg_.Emit) cfg_.Emit(diag::Report(action, id));
}

void CrashReports::BindSession(std::string_view locale, std::string_view sid,
                               std::string_view uploadSwitch, std::string_view uploadURL) {
  std::scoped_lock lock(mu_);
  cfg_.Locale = std::string(locale);
  cfg_.SID = std::string(sid);
  // An uploader already set is kept: a second call changes the locale and session ID only.
  if (cfg_.Upload || !UploadAvailable(locale, uploadSwitch)) return;
  base::Result<std::unique_ptr<Uploader>> up = NewUploader(uploadURL, nullptr);
  // Upload stays empty on failure, and Send later reports that as kUnavailable.
  if (!up) return;
  // std::function needs a copyable callable, which a captured unique_ptr would prevent. Shared
  // ownership also keeps the uploader alive in the copy that Send takes.
  std::shared_ptr<Uploader> shared = std::move(*up);
  cfg_.Upload = [shared](const base::Context& ctx, std::string_view bytes) {
    return shared->Upload(ctx, bytes);
  };
}

// Only stores the two sources; they are asked anew at each Open. A null one leaves the configured
// facts as they are.
void CrashReports::BindEnvironment(std::function<std::vector<diag::DisplayInfo>()> displays,
                                   std::function<PopularLocale()> popular) {
  std::scoped_lock lock(mu_);
  cfg_.Environment = [displays = std::move(displays),
                      popular = std::move(popular)](diag::SystemInfo& sys) {
    if (displays) sys.Displays = displays();
    if (popular) {
      PopularLocale p = popular();
      sys.Country = std::move(p.Country);
      sys.CountrySource = std::move(p.CountrySource);
      sys.Language = std::move(p.Language);
      sys.LanguageSource = std::move(p.LanguageSource);
    }
  };
}

void CrashReports::BindPreview(std::function<void()> fn) { cfg_.OpenPreview = std::move(fn); }

// A missing folder and a failed read both look like "no records", so Open answers either with
// ErrNoCrashRecord.
std::vector<diag::CrashRecord> CrashReports::Records() const {
  std::optional<diag::Crashes> c = crashes();
  if (!c) return {};
  base::Result<std::vector<diag::CrashRecord>> r = c->Records();
  return r ? std::move(*r) : std::vector<diag::CrashRecord>{};
}

std::vector<SentReport> CrashReports::Sent() const {
  return cfg_.Sent ? cfg_.Sent->Load() : std::vector<SentReport>{};
}

// Collects everything before it touches s_, so an unknown session returns with the open report
// intact. A failed build comes later and leaves no report open.
base::Result<void> CrashReports::Open(std::string_view sid) {
  std::optional<diag::CrashRecord> rec;
  if (!sid.empty()) {
    for (diag::CrashRecord& r : Records()) {
      if (r.SID == sid) rec = std::move(r);  // oldest first: the last is the newest
    }
    if (!rec) return std::unexpected(base::Error(ErrNoCrashRecord));
  }
  diag::SystemInfo sys;
  std::function<void(diag::SystemInfo&)> env;
  {
    std::scoped_lock lock(mu_);
    sys = cfg_.System;
    env = cfg_.Environment;
  }
  // Works on a copy outside the lock: the callbacks may take their time, and cfg_.System keeps its
  // set-up values for the next Open.
  if (env) env(sys);
  diag::LoggedEvents logged;
  if (cfg_.Events) logged = cfg_.Events(sid);

  std::scoped_lock lock(mu_);
  // A fresh Session drops the earlier note, failure, report ID and saved path, and turns station
  // addresses back on.
  s_ = Session{};
  s_.open = true;
  s_.rec = std::move(rec);
  s_.events = std::move(logged.events);
  s_.skipped = logged.unreadable;
  s_.createdAt = clock().Now();
  s_.system = std::move(sys);
  s_.phase = ReportPhase::kReady;
  if (base::Error e = rebuildLocked()) {
    s_ = Session{};
    return std::unexpected(std::move(e));
  }
  emit("shown");
  return {};
}

// The caller holds mu_. A refused note is kept in s_.problem and returns no error, so the report
// stays open for the user to correct it; other build errors go to the caller.
base::Error CrashReports::rebuildLocked() {
  diag::ReportInput in;
  in.Kind = s_.rec ? "crash" : "manual";
  in.CreatedAt = s_.createdAt;
  in.App = cfg_.App;
  in.System = s_.system;
  in.Crash = s_.rec ? &*s_.rec : nullptr;
  in.StationAddresses = s_.addresses;
  in.Note = s_.note;
  in.Events = s_.events;
  in.Dropped = s_.skipped;
  base::Result<std::string> doc = diag::BuildReport(in);
  if (!doc) {
    // The last good report text stays in place, while the problem blocks sending until a later
    // rebuild succeeds.
    if (base::Is(doc.error(), diag::ErrNoteEmail)) {
      s_.problem = NoteProblem::kEmail;
      return {};
    }
    if (base::Is(doc.error(), diag::ErrNoteTooLong)) {
      s_.problem = NoteProblem::kTooLong;
      return {};
    }
    return doc.error();
  }
  s_.problem = NoteProblem::kNone;
  s_.report = std::move(*doc);
  return {};
}

void CrashReports::SetStationAddresses(bool on) {
  std::scoped_lock lock(mu_);
  // Edits stop while sending and after it, since the text must stay the one that was uploaded.
  if (!s_.open || (s_.phase != ReportPhase::kReady && s_.phase != ReportPhase::kSendFailed &&
                   s_.phase != ReportPhase::kUnavailable)) {
    return;
  }
  s_.addresses = on;
  (void)rebuildLocked();
}

void CrashReports::SetNote(std::string_view note) {
  std::scoped_lock lock(mu_);
  if (!s_.open || (s_.phase != ReportPhase::kReady && s_.phase != ReportPhase::kSendFailed &&
                   s_.phase != ReportPhase::kUnavailable)) {
    return;
  }
  // Kept even when the rebuild refuses it, so the preview can return the typed text together with
  // its problem.
  s_.note = std::string(note);
  (void)rebuildLocked();
}

// Copies all fields under one lock, so they belong to the same moment. Without an open report the
// result is the default one, with phase kNone and an empty Kind.
ReportPreview CrashReports::Preview() const {
  std::scoped_lock lock(mu_);
  if (!s_.open) return {};
  ReportPreview p;
  p.Phase = s_.phase;
  p.Kind = s_.rec ? "crash" : "manual";
  p.Report = s_.report;
  p.Size = static_cast<int64_t>(s_.report.size());
  p.Events = countEvents(s_.report);
  // front() and back() need a non-empty list, and they give the time span only if the events are
  // in time order.
  if (!s_.events.empty()) {
    p.From = s_.events.front().T;
    p.To = s_.events.back().T;
  }
  p.StationAddresses = s_.addresses;
  p.Note = s_.note;
  p.NoteProblem = s_.problem;
  p.ReportID = s_.id;
  p.Failure = s_.failure;
  p.SavedPath = s_.savedPath;
  const bool upload = static_cast<bool>(cfg_.Upload);
  // Says whether sending exists at all, while CanSend says whether it may start now. During an
  // upload this is true and CanSend is false.
  p.UploadAvailable = upload && s_.phase != ReportPhase::kUnavailable;
  p.CanSend = upload && s_.problem == NoteProblem::kNone && !s_.report.empty() &&
              (s_.phase == ReportPhase::kReady || s_.phase == ReportPhase::kSendFailed);
  // Saving stays possible in kSendFailed and kUnavailable, so the user can still get the report
  // out by mail.
  p.CanSave =
      s_.phase != ReportPhase::kSending && s_.phase != ReportPhase::kSent && !s_.report.empty();
  return p;
}

// Works in three steps: claim the report under the lock, upload without it, then lock again to
// record the outcome.
void CrashReports::Send(const base::Context& ctx) {
  std::string bytes;
  std::optional<diag::CrashRecord> rec;
  std::function<base::Result<std::string>(const base::Context&, std::string_view)> upload;
  {
    std::scoped_lock lock(mu_);
    if (!s_.open || s_.phase == ReportPhase::kSending || s_.phase == ReportPhase::kSent ||
        s_.phase == ReportPhase::kUnavailable) {
      return;
    }
    // Shown as an outcome, so the window can tell the user why nothing was sent.
    if (!cfg_.Upload) {
      s_.phase = ReportPhase::kUnavailable;
      s_.failure = ReportFailure::kNotAvailable;
      return;
    }
    if (s_.problem != NoteProblem::kNone || s_.report.empty() ||
        (s_.phase != ReportPhase::kReady && s_.phase != ReportPhase::kSendFailed)) {
      return;
    }
    // Set under the same lock as the checks above, so only one of two simultaneous calls gets to
    // upload.
    s_.phase = ReportPhase::kSending;
    s_.failure = ReportFailure::kNone;
    bytes = s_.report;
    rec = s_.rec;
    upload = cfg_.Upload;
  }
  base::Result<std::string> id = upload(ctx, bytes);
  std::scoped_lock lock(mu_);
  if (!id) {
    s_.failure = failureOf(id.error());
    // kSendFailed lets Send run again; kUnavailable does not.
    s_.phase = s_.failure == ReportFailure::kNotAvailable ? ReportPhase::kUnavailable
                                                          : ReportPhase::kSendFailed;
    emit("failed");
    return;
  }
  s_.phase = ReportPhase::kSent;
  s_.id = *id;
  // The upload has already succeeded, so a failure to note it or to remove the crash record does
  // not change the outcome.
  if (cfg_.Sent) (void)cfg_.Sent->Add({*id, clock().Now()});
  if (rec) {
    if (std::optional<diag::Crashes> c = crashes()) (void)c->Remove(rec->Type, rec->SID);
  }
  emit("sent", *id);
}

// Success does not prove that a file was written: it is also returned when there is nothing to
// save or the user dismisses the dialog.
base::Result<void> CrashReports::SaveToFile() {
  std::string bytes;
  std::optional<diag::CrashRecord> rec;
  base::timeutil::Time created;
  std::string sid;
  {
    std::scoped_lock lock(mu_);
    if (!s_.open || s_.phase == ReportPhase::kSending || s_.phase == ReportPhase::kSent ||
        s_.report.empty()) {
      return {};
    }
    bytes = s_.report;
    rec = s_.rec;
    created = s_.createdAt;
    // The archive is named after the session that crashed, or after this run for a manual report.
    sid = rec ? rec->SID : cfg_.SID;
  }
  if (!cfg_.SaveDialog) return std::unexpected(base::Error(ErrNoSaveDialog));
  base::Result<SaveChoice> choice = cfg_.SaveDialog(diag::ZipName(created, sid));
  if (!choice) return std::unexpected(choice.error());
  if (!choice->Chosen || choice->Path.empty()) return {};
  base::Result<std::string> zip = diag::ReportZip(bytes);
  if (!zip) return std::unexpected(zip.error());
  // A configured writer replaces writeOwnerOnly completely, including its file permissions.
  if (cfg_.WriteFile) {
    if (base::Result<void> w = cfg_.WriteFile(choice->Path, *zip); !w) return w;
  } else if (base::Result<void> w = writeOwnerOnly(choice->Path, *zip); !w) {
    return w;
  }
  std::string locale;
  {
    std::scoped_lock lock(mu_);
    s_.savedPath = choice->Path;
    locale = cfg_.Locale;
  }
  // A "saved" record still appears in DiagnosticsRows, which leaves out only "sent" ones.
  if (rec) {
    if (std::optional<diag::Crashes> c = crashes()) (void)c->SetState(rec->SID, "saved");
  }
  emit("saved");
  if (cfg_.OpenURL) {
    // The mail names the file without its folder: /tmp/a/report.zip becomes report.zip.
    const std::string file = std::filesystem::path(choice->Path).filename().string();
    std::string subject, body;
    if (russianLocale(locale)) {
      subject = rec ? "Отчёт о сбое Sonavel" : "Диагностический отчёт Sonavel";
      body = "Приложите к письму файл " + file + ".";
    } else {
      subject = rec ? "Sonavel crash report" : "Sonavel diagnostic report";
      body = "Attach the file " + file + " to this message.";
    }
    cfg_.OpenURL(mailtoLink(cfg_.SupportAddress, subject, body));
  }
  return {};
}

void CrashReports::Cancel() {
  std::scoped_lock lock(mu_);
  // Send writes its outcome into s_ after the upload, so the session has to last until then.
  if (s_.phase == ReportPhase::kSending) return;
  s_ = Session{};
}

void CrashReports::BindOffer(std::function<bool()> offerOn, std::function<void(bool)> setOfferOn) {
  std::scoped_lock lock(mu_);
  cfg_.OfferOn = std::move(offerOn);
  cfg_.SetOfferOn = std::move(setOfferOn);
}

void CrashReports::ScheduleOffer(
    const std::function<void(base::Duration, std::function<void()>)>& scheduler) {
  // The task holds a bare pointer to the flow, which must still exist when the delay ends.
  if (scheduler) scheduler(kOfferDelay, [this] { OfferPending(); });
}

void CrashReports::OfferPending() {
  std::function<bool()> offerOn;
  std::function<void(bool)> setOfferOn;
  std::string locale;
  bool canSend = false;
  {
    std::scoped_lock lock(mu_);
    if (offered_) return;
    // Set before the other checks, so a call that finds no crash folder or a disabled offer also
    // uses up the one chance.
    offered_ = true;
    offerOn = cfg_.OfferOn;
    setOfferOn = cfg_.SetOfferOn;
    locale = cfg_.Locale;
    canSend = static_cast<bool>(cfg_.Upload);
  }
  std::optional<diag::Crashes> c = crashes();
  if (!c || !offerOn || !offerOn() || !cfg_.Dialog) return;
  base::Result<std::vector<diag::CrashRecord>> pending = c->Pending();
  if (!pending || pending->empty()) return;
  const diag::CrashRecord offered = pending->back();
  // Every pending crash is offered once, even when the program dies while
  // the box is open or the user only looks.
  for (const diag::CrashRecord& r : *pending) (void)c->SetState(r.SID, "declined");

  auto [answer, err] = cfg_.Dialog(crashDialogSpec(locale, canSend));
  // The tick counts with whichever button was pressed, but not when the dialog failed.
  if (!err && answer.DontAskAgain && setOfferOn) setOfferOn(false);
  const CrashButton button = err ? CrashButton::kDontSend : answer.Button;
  switch (button) {
    case CrashButton::kShowReport:
      if (!Open(offered.SID)) return;
      if (cfg_.OpenPreview) cfg_.OpenPreview();
      break;
    case CrashButton::kSendReport:
      if (!canSend) return;
      if (!Open(offered.SID)) return;
      // Waits for the upload to end, so the preview then opens on its outcome, sent or failed.
      Send(base::Context::Background());
      if (cfg_.OpenPreview) cfg_.OpenPreview();
      break;
    // A failed dialog is also recorded as declined.
    case CrashButton::kDontSend:
      emit("declined");
      break;
  }
}

// ---- ReportView ----

ReportView::ReportView(CrashReports& flow, TaskStarter startTask)
    : flow_(flow), start_(std::move(startTask)) {
  if (!start_) {
    start_ = [](std::string_view name, std::function<void()> fn) {
      diag::StartTask(name, std::move(fn));
    };
  }
}

ReportModel ReportView::Model() const {
  ReportPreview p = flow_.Preview();
  ReportModel m;
  // Converted by number, so both enums must keep the same values, such as 4 for a failed send; the
  // same holds for the note problem below.
  m.Phase = static_cast<ui::ReportPhase>(p.Phase);
  // Also true when no report is open, because Kind is then empty.
  m.Manual = p.Kind != "crash";
  // Copies of the model share one immutable text instead of duplicating the whole report.
  m.Report = std::make_shared<const std::string>(std::move(p.Report));
  m.Size = p.Size;
  m.Events = p.Events;
  m.From = p.From;
  m.To = p.To;
  m.StationAddresses = p.StationAddresses;
  m.Note = std::move(p.Note);
  m.NoteProblem = static_cast<ui::ReportNoteProblem>(p.NoteProblem);
  m.ReportID = std::move(p.ReportID);
  m.UploadAvailable = p.UploadAvailable;
  m.CanSend = p.CanSend;
  m.CanSave = p.CanSave;
  m.SavedPath = std::move(p.SavedPath);
  return m;
}

void ReportView::Cancel() { flow_.Cancel(); }
void ReportView::SetNote(const std::string& note) { flow_.SetNote(note); }
void ReportView::SetStationAddresses(bool on) { flow_.SetStationAddresses(on); }
void ReportView::Send() {
  // The task uses this view and its flow, so both must outlive it.
  start_("report-send", [this] { flow_.Send(base::Context::Background()); });
}
void ReportView::SaveToFile() {
  start_("report-save", [this] { (void)flow_.SaveToFile(); });
}

std::pair<std::vector<CrashRow>, std::vector<SentRow>> DiagnosticsRows(const CrashReports& flow) {
  std::pair<std::vector<CrashRow>, std::vector<SentRow>> out;
  std::vector<diag::CrashRecord> recs = flow.Records();
  // Records come oldest first, so walking backwards turns a, b, c into c, b, a.
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    if (it->State != "sent") out.first.push_back({it->SID, it->At});
  }
  for (const SentReport& r : flow.Sent()) out.second.push_back({r.ID, r.At});
  return out;
}

}  // namespace sonavel::shell
