// The About, equalizer and diagnostic report windows beside the settings
// window: each made on first use, kept for the run and raised on every
// later request; closing one hides it until quit.
#include "shell/core/fault.h"
#include "shell/core/shell.h"
#include "shell/settings/settings_windows.h"

namespace sonavel::shell {

namespace fw = framework;

namespace {

// The report view's commands for its window: a report closed by the
// window's own button or Escape takes the window away with it, as the
// title bar's close does; a report still being sent keeps it.
class reportWindowCmds final : public ui::ReportCommands {
 public:
  reportWindowCmds(ReportView& view, std::function<void()> hide)
      : view_(view), hide_(std::move(hide)) {}
  void Cancel() override {
    view_.Cancel();
    if (view_.Model().Phase == ui::kReportNone) hide_();
  }
  void SaveToFile() override { view_.SaveToFile(); }
  void Send() override { view_.Send(); }
  void SetNote(const std::string& note) override { view_.SetNote(note); }
  void SetStationAddresses(bool on) override { view_.SetStationAddresses(on); }

 private:
  ReportView& view_;
  std::function<void()> hide_;
};

}  // namespace

fw::app::Window* settingsWindows::secondary(fw::app::Window*& slot,
                                            std::function<void(fw::ui::Ctx&)> view,
                                            const fw::app::WindowOptions& o) {
  if (slot == nullptr) {
    auto w = fw_.CreateWindow(o);
    if (!w) {
      fault("window", "internal", w.error());
      return nullptr;
    }
    fw::app::Window* win = *w;
    win->SetView(std::move(view));
    win->onCloseRequest = [this, win] {
      if (quitting_ && quitting_()) return true;
      if (onHiding) onHiding(win);
      win->Hide();
      return false;
    };
    // The slot is a member; the window tells when it really went.
    win->onClose = [&slot] { slot = nullptr; };
    slot = win;
  }
  slot->Show();
  slot->Raise();
  slot->Focus();
  slot->Invalidate();
  return slot;
}

void settingsWindows::OpenAbout() {
  if (!view_) return;
  if (!aboutView_) {
    aboutView_ = std::make_unique<ui::About>([this] { return aboutModel(Model()); });
    aboutView_->WithCommands(cmds_.get());
  }
  secondary(aboutWin_, [this](fw::ui::Ctx& c) { aboutView_->View(c); },
            {.title = windowTitle("about", life_.ShownLocale()),
             .size = {360, 440},
             .resizable = false,
             .minimizable = false,
             .maximizable = false,
             .fullscreenable = false,
             .stateKey = "about"});
}

void settingsWindows::OpenEqualizer() {
  ui::Equalizer* eq = w_.equalizer ? w_.equalizer : eqView_.get();
  if (eq == nullptr) return;
  secondary(eqWin_, [eq](fw::ui::Ctx& c) { eq->View(c); },
            {.title = windowTitle("equalizer", life_.ShownLocale()),
             .size = {540, 384},
             .resizable = false,
             .maximizable = false,
             .fullscreenable = false,
             .stateKey = "equalizer"});
}

void settingsWindows::OpenReport() {
  std::shared_ptr<CrashReports> reports = sh_.Reports;
  if (!reports) return;
  if (!reportView_) {
    // A send or a save reaches the reports (and a save asks in a dialog):
    // the Shell's own tasks, ended before the windows and the reports go.
    reportCmds_ = std::make_unique<ReportView>(
        *reports, [this](std::string_view name, std::function<void()> fn) {
          sh_.startTask(std::string(name), std::move(fn));
        });
    reportWinCmds_ = std::make_unique<reportWindowCmds>(*reportCmds_, [this] {
      if (reportWin_ == nullptr) return;
      if (onHiding) onHiding(reportWin_);
      reportWin_->Hide();
    });
    reportView_ =
        std::make_unique<ui::Report>([this] { return reportCmds_->Model(); }, reportWinCmds_.get());
  }
  const bool fresh = reportWin_ == nullptr;
  fw::app::Window* w = secondary(reportWin_, [this](fw::ui::Ctx& c) { reportView_->View(c); },
                                 {.title = windowTitle("report", life_.ShownLocale()),
                                  .size = {560, 640},
                                  .minSize = fw::Size{480, 480},
                                  .maximizable = false,
                                  .stateKey = "report"});
  if (w == nullptr || !fresh) return;
  // Closing always abandons the open report, also while quitting.
  w->onCloseRequest = [this, w, reports] {
    reports->Cancel();
    if (quitting_ && quitting_()) return true;
    if (onHiding) onHiding(w);
    w->Hide();
    return false;
  };
}

void settingsWindows::invalidateStatistics() {
  if (win_ != nullptr) win_->Invalidate();
}

void settingsWindows::invalidateAll() {
  for (fw::app::Window* w : {win_, aboutWin_, eqWin_, reportWin_}) {
    if (w != nullptr) w->Invalidate();
  }
}

}  // namespace sonavel::shell
