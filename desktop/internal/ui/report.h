// The report window: a crash report (offered after a crash) or a diagnostic
// report (prepared by the user) before it leaves the machine — its size,
// events and period, the full text, the station-address switch, a note, and
// the buttons to send, save or cancel; after sending, the report's
// identifier with a copy button.
//
//   ui::Report r([&] { return flow.Model(); }, &flow);   // flow: ReportCommands
//   window.SetView([&](tk::Ctx& c) { r.View(c); });
//
// The view follows the shell's snapshot and keeps only the report's text,
// converted from the bytes once per change of the bytes.
//
// Thread safety: the view and its commands run on the UI thread only; the
// formatting functions may run anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ui/ctx.h"
#include "ui/texts.h"

namespace sonavel::ui {

using WallTime = std::chrono::system_clock::time_point;

// 0 none, 1 ready, 2 sending, 3 sent, 4 sending failed, 5 sending not
// available.
using ReportPhase = int;
inline constexpr ReportPhase kReportNone = 0, kReportReady = 1, kReportSending = 2, kReportSent = 3,
                             kReportFailed = 4, kReportUnavailable = 5;

// 0 none, 1 an e-mail address in the note, 2 the note is too long.
using ReportNoteProblem = int;

struct ReportModel {
  ReportPhase Phase = kReportNone;
  bool Manual = false;  // a diagnostic report prepared by the user
  // The report as it would be sent (UTF-8 JSON); a new buffer per change.
  std::shared_ptr<const std::string> Report;
  int64_t Size = 0;
  int64_t Events = 0;
  WallTime From{}, To{};  // the zero time when the report holds no event time
  bool StationAddresses = false;
  std::string Note;
  ReportNoteProblem NoteProblem = 0;
  std::string ReportID;
  bool UploadAvailable = false;
  bool CanSend = false;
  bool CanSave = false;
  std::string SavedPath;
};

class ReportCommands {
 public:
  virtual ~ReportCommands() = default;
  virtual void Cancel() = 0;
  virtual void SaveToFile() = 0;
  virtual void Send() = 0;
  virtual void SetNote(const std::string& note) = 0;
  virtual void SetStationAddresses(bool on) = 0;
};

// The date of a language in local time: "Mar 5, 2025" (en), "05.03.2025"
// (ru), "2025-03-05" (others).
std::string defaultDate(WallTime t, std::string_view lang);
// "—" for the zero time, else the default date, a space and "HH:MM" (local).
std::string reportTime(WallTime t, const strs& s);
// "1023 B", "1.5 KB", "1.0 MB"; Russian "Б", "КБ", "МБ" with a decimal comma.
std::string reportSize(int64_t bytes, const strs& s);

class Report {
 public:
  Report(std::function<ReportModel()> model, ReportCommands* cmd)
      : model_(std::move(model)), cmd_(cmd) {}

  void View(framework::ui::Ctx& c);

  // Conversions of report bytes to text so far (tests).
  long conversions() const { return conversions_; }

 private:
  void status(framework::ui::Ctx& c, const ReportModel& m, const strs& s, float ts);
  void buttons(framework::ui::Ctx& c, const ReportModel& m, const strs& s);
  void sentView(framework::ui::Ctx& c, const ReportModel& m, const strs& s, float ts);

  std::function<ReportModel()> model_;
  ReportCommands* cmd_;
  const void* bodyKey_ = nullptr;
  size_t bodyLen_ = 0;
  std::string bodyText_;
  std::vector<std::string_view> bodyLines_;  // into bodyText_
  long conversions_ = 0;
  framework::ui::ListState body_;
};

}  // namespace sonavel::ui
