// The Desktop's settings part: the settings ports it binds, the end of an
// import flow, the settings start-up and the windows it opens.

#include "shell/desktop.h"

#include "app/app.h"
#include "dsp/eq.h"
#include "framework/links/links.h"
#include "library/store.h"
#include "shell/content_bridges.h"
#include "shell/core/fault.h"
#include "shell/core/shell.h"
#include "shell/core/transfer.h"
#include "shell/lan/lansettings.h"
#include "shell/plugins/plugin_engine.h"
#include "ui/texts.h"

namespace sonavel::shell {

namespace fw = framework;

void Desktop::bindSettingsPorts(SettingsWiring& w) {
  // The login item is the desktop's autostart entry for this program.
  if (!w.openAtLogin)
    w.openAtLogin = [entry = o_.schemeEntry](bool on) {
      return fw::links::SetOpenAtLogin(entry, on);
    };
  if (!w.leveling && o_.bridges && o_.bridges->filter())
    w.leveling = [eq = o_.bridges->filter()](const std::string& mode) {
      eq->SetLeveling(dsp::ParseLevelMode(mode));
    };
  // The switch stops station logos and episode images alike.
  w.downloadLogos = [this, given = std::move(w.downloadLogos)](bool on) {
    if (shell_.logos) shell_.logos->SetEnabled(on);
    shell_.epImagesOff.store(!on);
    if (given) given(on);
  };
  if (!w.discoverRefresh) w.discoverRefresh = [this] { shell_.discoverPersonalizeChanged(); };
  if (!w.clearHistory)
    w.clearHistory = [this]() -> base::Result<void> {
      auto* lib = dynamic_cast<uiLibrary*>(shell_.Store.get());
      library::Store* store = lib ? lib->Library() : nullptr;
      if (store == nullptr) return base::Ok();
      SONAVEL_RETURN_IF_ERROR(store->ClearHistory());
      app_.LibraryChanged();
      return base::Ok();
    };
  if (!w.forgetHistory)
    w.forgetHistory = [this] {
      if (o_.plugins) o_.plugins->resetSearchHistory();
      if (o_.bridges && o_.bridges->favs) o_.bridges->favs->resetDeviceHistory();
    };
  // The statistics page reads the worker's latest snapshot.
  if (!w.usage && shell_.Stats)
    w.usage = [this]() -> std::optional<ui::Usage> { return shell_.UsageSnapshot(); };
  if (!w.resetStatistics) w.resetStatistics = [this] { shell_.ResetStatistics(); };
}

void Desktop::afterImport(bool applied) {
  if (applied) {
    if (shell_.Telemetry) shell_.Telemetry->FeatureUsed("import");
    // An applied file brings its own settings, presets and shortcuts.
    if (shell_.Settings) shell_.Settings->Reload();
    // The equalizer's switches, curve and presets came with the file: the
    // filter plays them from now on, not after the next start.
    if (o_.bridges && o_.bridges->eq) o_.bridges->eq->Load();
    if (shortcuts_) shortcuts_->Reload();
    // The favourites' display names may come from the file's records.
    if (o_.bridges && o_.bridges->favs) o_.bridges->favs->namesChanged();
  }
  shell_.Changed();
}

void Desktop::initSettings() {
  SettingsWiring w = o_.settings;
  if (w.deviceDir.empty()) w.deviceDir = o_.deviceDir;
  DialogsSource dialogs = [this] { return o_.dialogs; };
  if (!w.exportSettings)
    w.exportSettings = [this, dialogs] {
      tasks_.Start("shell.exportSettings", [this, dialogs] {
        appTransfer t(app_);
        nativePrompter p(dialogs);
        if (runExport(t, p, shell_.localeTag()) && shell_.Telemetry)
          shell_.Telemetry->FeatureUsed("export");
        shell_.Changed();
      });
    };
  if (!w.importSettings)
    w.importSettings = [this, dialogs] {
      tasks_.Start("shell.importSettings", [this, dialogs] {
        appTransfer t(app_);
        nativePrompter p(dialogs);
        bool applied = runImportFlow(t, p, shell_.localeTag(), t.BeginImportFile());
        if (applied && shell_.ReloadImported) shell_.ReloadImported();
        post([this, applied] { afterImport(applied); });
        shell_.Changed();
      });
    };
  if (!w.prepareReport && shell_.Reports)
    w.prepareReport = [this, reports = shell_.Reports](const std::string& sid) {
      tasks_.Start("shell.prepareReport", [this, reports, sid] {
        if (auto r = reports->Open(sid); !r) return fault("report", "internal", r.error());
        post([this] { OpenReport(); });
      });
    };
  if (!w.setPopularLocale)
    w.setPopularLocale = [this](const std::string& country, const std::string& language) {
      if (o_.plugins) return o_.plugins->SetPopularLocale(country, language);
      return app_.SetPopularLocale(country, language);
    };
  // The diagnostics plugin's flags hide the system check and the privacy
  // part of the diagnostics while it is stopped.
  if (!w.pluginSnapshot && o_.plugins)
    w.pluginSnapshot = [pe = o_.plugins] { return pe->pluginSnapshot(); };
  // One opener serves the settings window's links and the documentation
  // window's confirmed addresses.
  if (!docsBrowser_) docsBrowser_ = framework::links::NewDesktopOpener();
  if (!w.links) w.links = docsBrowser_.get();
  if (!w.popularBlock)
    w.popularBlock = [this] {
      return o_.plugins ? o_.plugins->popularBlock() : app_.Model().Popular;
    };
  bindSettingsPorts(w);
  if (!shell_.Settings) {
    auto restart = [this] {
      // The panel window changes its kind only at start: relaunch shortly
      // after the choice, once its write reached the file.
      restartTimer_.Stop();
      restartTimer_ = clock_->AfterFunc(std::chrono::milliseconds(400), [this] {
        post([this] {
          if (o_.settings.relaunch) return o_.settings.relaunch();
          RelaunchAfterExit({});
          RequestQuit();
        });
      });
    };
    SettingsHooks hooks = settingsHooks(shell_, life_.get(), w, std::move(restart));
    shell_.bindUsageHooks(hooks);
    shell_.Settings =
        std::make_shared<SettingsController>(shell_.Store, shell_.Prefs, std::move(hooks));
    shell_.Settings->Load();
  }
  // The equalizer needs the settings controller for its switches.
  if (o_.bridges) {
    o_.bridges->startEqualizer();
    if (o_.bridges->eqRefresh) shell_.SetEqualizer(o_.bridges->eqRefresh);
  }
  if (!w.eqController && o_.bridges) w.eqController = o_.bridges->eq.get();
  initPluginWindows(w);
  settingsWin_ = std::make_unique<settingsWindows>(shell_, *fw_, *life_, std::move(w),
                                                   [this] { return quitting_.load(); });
  settingsWin_->onHiding = [this](fw::app::Window* going) { windowHidden(going); };
}

void Desktop::OpenSettings(const std::string& section) {
  if (!settingsWin_) return;
  lendKeyboard();
  settingsWin_->Open(section);
}
void Desktop::OpenAbout() {
  if (!settingsWin_) return;
  lendKeyboard();
  settingsWin_->OpenAbout();
}
void Desktop::OpenEqualizer() {
  if (!settingsWin_) return;
  lendKeyboard();
  settingsWin_->OpenEqualizer();
}
void Desktop::OpenReport() {
  if (settingsWin_) settingsWin_->OpenReport();
}

}  // namespace sonavel::shell
