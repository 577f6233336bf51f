// The settings window of the shell: the settings controller with its hooks
// bound to the program (`initSettings` of the desktop), the one `Settings`
// view, its model filled afresh every frame, its command object, and the OS
// window, made on first opening and hidden, not closed, until quit.
//
//   settingsWindows w(shell, *fw, *life, wiring, [&] { return quitting; });
//   w.Open("statistics");          // makes or raises the window on that section
//   w.localeChanged();             // the title in the new language
//
// What the program has not got (a statistics worker, a podcast bridge, the
// account pages, the plugins page) stays out: its section or block is not
// drawn, or the statistics read "Loading statistics…".
//
// Threads: every operation on the UI thread; the commands start their slow
// work as tasks and ask for a refresh when done.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "framework/app/application.h"
#include "framework/clipboard/clipboard.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/links/links.h"
#include "shell/content/eq_controller.h"
#include "shell/core/settings.h"
#include "shell/reports/crashreport.h"
#include "shell/reports/sharepreviews.h"
#include "shell/settings/window_mode.h"
#include "ui/about.h"
#include "ui/account_state.h"
#include "ui/equalizer.h"
#include "ui/report.h"
#include "ui/settings.h"

namespace sonavel::shell {

class Shell;

// What start-up gives the settings machinery; every member may stay empty,
// and then the hook or the command it serves does nothing.
struct SettingsWiring {
  // Where the window-mode file lives; empty: neither read nor written.
  std::filesystem::path deviceDir;
  // The login item (the desktop's autostart entry).
  std::function<base::Result<void>(bool on)> openAtLogin;
  // The leveling mode of the equalizer filter ("off", "track", "album", "auto").
  std::function<void(const std::string& mode)> leveling;
  // The station-logo and episode-image switch.
  std::function<void(bool on)> downloadLogos;
  // The analytics consent and a setting's analytics name.
  std::function<void(bool on)> analytics;
  std::function<void(const std::string& name)> settingChanged;
  // Refreshes the discover feed (not forced).
  std::function<void()> discoverRefresh;
  // The library's search history ("Clear history and cache"); the cover
  // cache and the diagnostic logs.
  std::function<base::Result<void>()> clearHistory;
  // What else remembers the history: the search plugin's last query, the
  // recents, the favourites' undo and the last played list.
  std::function<void()> forgetHistory;
  std::function<void()> clearCovers;
  std::function<base::Result<void>()> deleteLogs;
  // The diagnostic log folder (shown in the file manager) and the report
  // of a crashed session ("" for the current run).
  std::filesystem::path logFolder;
  std::function<void(const std::string& sessionID)> prepareReport;
  // The statistics worker's latest snapshot; none without a worker.
  std::function<std::optional<ui::Usage>()> usage;
  // Asks the worker to delete the local statistics.
  std::function<void()> resetStatistics;
  // The view of the equalizer window, shared by the settings section.
  ui::Equalizer* equalizer = nullptr;
  // The equalizer controller; without `equalizer` the windows make the view
  // over it. Null: no equalizer window.
  EQController* eqController = nullptr;
  // The built-in plugins' snapshot (the diagnostics plugin's switches).
  std::function<pluginhost::Snapshot()> pluginSnapshot;
  // Opens web addresses in the browser (the podcast sources card); must
  // outlive the windows. None: those links open nothing.
  framework::links::Opener* links = nullptr;
  // Relaunches the program (the window mode's restart).
  std::function<void()> relaunch;
  // Where a shared statistics picture goes, and the notice that says so
  // (title, body); without a clipboard nothing is shared.
  std::shared_ptr<framework::clipboard::Clipboard> clipboard;
  std::function<void(const std::string& title, const std::string& body)> shareNotice;
  // The renderer of the share pictures (RenderUsageShare when empty).
  ShareRender render;
  // The backup card's flows (each runs its dialogs on a task of its own).
  std::function<void()> exportSettings, importSettings;
  // The installed plugins' page (none: the "plugins" section is absent).
  std::function<void(framework::ui::Ctx&, const ui::strs&, float, const ui::Palette&)> pluginsBody;
  // The popular row of "general": the block it shows and the locale it sets
  // (the active popular source's, else the App's); without the setter the
  // row is not drawn.
  std::function<app::PopularBlock()> popularBlock;
  std::function<base::Result<void>(const std::string& country, const std::string& language)>
      setPopularLocale;
};

// "settings", "about", "equalizer" and "report" in the language of the tag;
// "Sonavel" for any other key.
std::string windowTitle(std::string_view key, std::string_view locale);

// The hooks of the settings controller over the shell and the wiring.
SettingsHooks settingsHooks(Shell& sh, framework::lifecycle::Lifecycle* life,
                            const SettingsWiring& w, std::function<void()> restart);

class settingsWindows;

// The command object of the settings window, over the controller and the
// shell.
class settingsWindowCmds final : public ui::SettingsCommands,
                                 public ui::panelPinner,
                                 public ui::shortcutSetter,
                                 public ui::systemChecker,
                                 public ui::aboutLinks,
                                 public ui::aboutUpdates,
                                 public ui::historyClearer,
                                 public ui::settingsExporter,
                                 public ui::settingsImporter,
                                 public ui::diagnosticsCommands,
                                 public ui::statsCommands,
                                 public ui::statsShareCommands,
                                 public ui::statsSharePreviews,
                                 public ui::pluginsAvailability,
                                 public ui::accountCommands,
                                 public ui::accountManageCommands,
                                 public ui::accountStatsCommands,
                                 public ui::popularLocaleSetter,
                                 public ui::downloadsManager {
 public:
  settingsWindowCmds(SettingsController& ctl, Shell& sh, const SettingsWiring& w)
      : ctl_(ctl), sh_(sh), w_(w) {}
  // The share renders reach this object, the wiring and the Shell: those
  // under way are abandoned and end first.
  ~settingsWindowCmds() override;

  // "autoDownload" goes to the shell's self-updater switch, "eqEnabled" and
  // "eqAuto" to the equalizer when there is one, every other key to the
  // controller.
  void SetBool(const std::string& key, bool on) override;
  void SetChoice(const std::string& key, const std::string& value) override;
  void SetPanelPinned(bool on) override;
  void SetShortcutEnabled(const std::string& action, bool on) override;
  void CheckSystem() override;
  void OpenAboutLink(const std::string& name) override;
  void CheckForUpdates() override;
  void OpenUpdateDownload() override;
  void ExportSettings() override {
    if (w_.exportSettings) w_.exportSettings();
  }
  void ImportSettings() override {
    if (w_.importSettings) w_.importSettings();
  }
  // The library's search history, the cover cache and the logs, then a
  // refresh; each failure is a fault event.
  void ClearHistoryAndCache() override;
  void DeleteLogs() override;
  void OpenLogFolder() override;
  void PrepareReport(const std::string& sessionID) override;
  // Drops the share previews, then hands the reset to the statistics
  // worker (nothing more without one).
  void ResetStatistics() override;
  // Renders the period's picture on a task and puts it on the clipboard;
  // nothing without a ready snapshot or a clipboard.
  void ShareStatistics(const std::string& period, const std::string& metric,
                       const std::string& tmpl) override;
  // The preview the cache holds (the same buffer until it is rendered
  // again); starts a render when it is missing or stale.
  std::shared_ptr<const std::string> SharePreview(const std::string& period,
                                                  const std::string& metric,
                                                  const std::string& tmpl) override;
  bool PluginsAvailable() override { return static_cast<bool>(w_.pluginsBody); }
  // The podcast card's "Manage downloads…": the panel on its downloads.
  void ManageDownloads() override;
  // The popular row's pick: the wiring's setter; nothing without one.
  base::Result<void> SetPopularLocale(const std::string& country,
                                      const std::string& language) override {
    if (!w_.setPopularLocale) return base::Ok();
    return w_.setPopularLocale(country, language);
  }

  // The account commands: the sign-in ones go to the shell's account port,
  // the rest to its management side; without either they do nothing.
  void StartAccountSignIn() override;
  void CancelAccountSignIn() override;
  void BackAccountSignIn() override;
  void RequestAccountPIN(const std::string& email) override;
  void ResendAccountPIN() override;
  void VerifyAccountPIN(const std::string& pin) override;
  void SignOutAccount() override;
  void RefreshAccountDevices() override;
  void RevokeAccountDevice(const std::string& id) override;
  void StartAccountLinkHost() override;
  void CopyAccountLink() override;
  void ApproveAccountLink() override;
  void RejectAccountLink() override;
  void BackAccountLinkHost() override;
  void CloseAccountAction() override;
  void StartAccountEmailChange() override;
  void SubmitAccountNewEmail(const std::string& email) override;
  void BackAccountEmailChange() override;
  void ConfirmAccountNewEmail(const std::string& pin) override;
  void StartAccountDelete() override;
  void ConfirmAccountDelete() override;
  void StartAccountLinkClaim() override;
  void SubmitAccountLink(const std::string& link) override;
  void ResetAccountStatistics() override;

 private:
  // The ready snapshot's report of the period; none without one.
  std::optional<ui::UsageReport> readyReport(const std::string& period);
  ShareRender renderer() const;
  // Takes a copied device link off the clipboard when it is still there.
  void clearLinkClipboard();

  SettingsController& ctl_;
  Shell& sh_;
  const SettingsWiring& w_;
  std::shared_ptr<SharePreviews> previews_;
  // The last bytes handed out per key, so an unchanged preview is the same
  // buffer frame after frame.
  std::map<std::string, std::shared_ptr<const std::string>> shown_;
  // The share picture and preview renders.
  base::TaskScope tasks_;
};

class settingsWindows {
 public:
  // `fw`, `life` and `sh` must outlive this; `quitting` tells whether a
  // close really closes the window.
  settingsWindows(Shell& sh, framework::app::Application& fw, framework::lifecycle::Lifecycle& life,
                  SettingsWiring w, std::function<bool()> quitting);
  ~settingsWindows();
  settingsWindows(const settingsWindows&) = delete;
  settingsWindows& operator=(const settingsWindows&) = delete;

  // Nothing without a settings controller. A section of the table becomes
  // the shown one; then the window is made (first time) or shown and raised.
  void Open(const std::string& section);
  // A fresh snapshot for the view.
  ui::SettingsModel Model();
  // The window's title in the shown language (every secondary window's).
  void localeChanged();
  // The About, equalizer and diagnostic report windows: made on first use,
  // raised afterwards, hidden (not closed) until quit. Nothing without
  // their controller (the equalizer's, the crash reports).
  void OpenAbout();
  void OpenEqualizer();
  void OpenReport();
  // Redraws every secondary window that exists.
  void invalidateAll();
  // Redraws the window that shows the listening statistics, when it exists.
  void invalidateStatistics();
  framework::app::Window* aboutWindow() { return aboutWin_; }
  framework::app::Window* equalizerWindow() { return eqWin_; }

  // Called on the UI thread when a close request hides one of these
  // windows, just before it goes: the window that opened it takes the
  // keyboard back while this one still holds it, so that the window
  // manager, seeing it go, has no keyboard to hand elsewhere.
  std::function<void(framework::app::Window* going)> onHiding;
  // Whether one of these windows other than `except` is on the screen.
  bool anyShown(const framework::app::Window* except = nullptr) const;

  ui::Settings& view() { return *view_; }
  framework::app::Window* window() { return win_; }
  // Once the window exists: keeps the shell's focus flag in step with it.
  void trackSettingsFocus();

 private:
  Shell& sh_;
  framework::app::Application& fw_;
  framework::lifecycle::Lifecycle& life_;
  const SettingsWiring w_;
  std::function<bool()> quitting_;
  std::unique_ptr<settingsWindowCmds> cmds_;
  std::unique_ptr<ui::Settings> view_;
  framework::app::Window* win_ = nullptr;
  bool focusHooked_ = false;

  framework::app::Window* secondary(framework::app::Window*& slot,
                                    std::function<void(framework::ui::Ctx&)> view,
                                    const framework::app::WindowOptions& o);
  std::unique_ptr<ui::Equalizer> eqView_;
  std::unique_ptr<ui::About> aboutView_;
  std::unique_ptr<ReportView> reportCmds_;
  // The report window's commands: the report view's, and the window hides
  // once its report is closed (Cancel, Close, Escape).
  std::unique_ptr<ui::ReportCommands> reportWinCmds_;
  std::unique_ptr<ui::Report> reportView_;
  framework::app::Window* aboutWin_ = nullptr;
  framework::app::Window* eqWin_ = nullptr;
  framework::app::Window* reportWin_ = nullptr;
};

// The diagnostics block's rows from the crash-report flow: the crashes not
// yet sent, newest first, and the sent reports.
void fillDiagnostics(ui::SettingsModel& m, const CrashReports& flow);

}  // namespace sonavel::shell
