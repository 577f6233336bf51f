#include "shell/settings/settings_windows.h"

#include "app/app.h"
#include "dsp/eq.h"
#include "framework/links/links.h"
#include "library/store.h"
#include "shell/core/fault.h"
#include "shell/core/shell.h"
#include "shell/core/transfer.h"
#include "shell/lan/lansettings.h"
#include "shell/plugins/plugin_engine.h"
#include "ui/texts.h"

namespace sonavel::shell {

namespace fw = framework;

std::string windowTitle(std::string_view key, std::string_view locale) {
  if (key == "settings") return ui::Translate(locale, "Settings", "Настройки");
  if (key == "about") return ui::Translate(locale, "About Sonavel", "О Sonavel");
  if (key == "equalizer") return ui::Translate(locale, "Equalizer", "Эквалайзер");
  if (key == "report") return ui::Translate(locale, "Diagnostic Report", "Диагностический отчёт");
  return "Sonavel";
}

SettingsHooks settingsHooks(Shell& sh, fw::lifecycle::Lifecycle* life, const SettingsWiring& w,
                            std::function<void()> restart) {
  SettingsHooks h;
  h.OpenAtLogin = w.openAtLogin;
  h.PauseDeadline = [&sh](base::Duration d) {
    if (sh.SetPauseDeadline) sh.SetPauseDeadline(d);
  };
  h.Language = [life](const std::string& tag) {
    if (life != nullptr) life->SetLocale(tag);
  };
  h.Changed = [&sh] { sh.Changed(); };
  h.Analytics = w.analytics;
  h.LocalControl = [&sh](bool on) {
    if (sh.LocalControl) sh.LocalControl(on);
  };
  h.AutoUpdate = [&sh](bool on) { sh.applyAutoUpdate(on); };
  h.DownloadLogos = w.downloadLogos;
  h.SettingChanged = w.settingChanged;
  h.DiscoverPersonalize = w.discoverRefresh;
  h.VolumeLeveling = w.leveling;
  if (!w.deviceDir.empty()) {
    h.WindowModeRead = [dir = w.deviceDir] { return readWindowModeFile(dir); };
    h.WindowModeWrite = [dir = w.deviceDir](const std::string& mode) {
      if (auto r = writeWindowModeFile(dir, mode); !r) fault("windowMode", "internal", r.error());
    };
  }
  h.WindowModeRestart = std::move(restart);
  return h;
}

// ---- commands ----

void settingsWindowCmds::SetBool(const std::string& key, bool on) {
  if (key == "autoDownload") return sh_.setAutoDownload(on);
  // The equalizer's switches also change what the filter does: through the
  // equalizer, which stores them and publishes the curve, as its window does.
  if (w_.eqController && key == "eqEnabled") return w_.eqController->SetEnabled(on);
  if (w_.eqController && key == "eqAuto") return w_.eqController->SetAuto(on);
  ctl_.SetBool(key, on);
}

void settingsWindowCmds::SetChoice(const std::string& key, const std::string& value) {
  ctl_.SetChoice(key, value);
}

void settingsWindowCmds::SetPanelPinned(bool on) { shell::SetPanelPinned(sh_, on); }

void settingsWindowCmds::SetShortcutEnabled(const std::string& action, bool on) {
  ctl_.SetShortcutEnabled(action, on);
}

void settingsWindowCmds::CheckSystem() { sh_.CheckSystem(); }
void settingsWindowCmds::OpenAboutLink(const std::string& name) { sh_.OpenAboutLink(name); }
void settingsWindowCmds::CheckForUpdates() { sh_.CheckForUpdates(); }
void settingsWindowCmds::OpenUpdateDownload() { sh_.OpenUpdateDownload(); }

void settingsWindowCmds::ClearHistoryAndCache() {
  if (w_.clearHistory)
    if (auto r = w_.clearHistory(); !r) fault("library", "internal", r.error());
  if (w_.forgetHistory) w_.forgetHistory();
  if (w_.clearCovers) w_.clearCovers();
  if (w_.deleteLogs)
    if (auto r = w_.deleteLogs(); !r) fault("diag", "internal", r.error());
  sh_.Changed();
}

void settingsWindowCmds::DeleteLogs() {
  if (w_.deleteLogs)
    if (auto r = w_.deleteLogs(); !r) fault("diag", "internal", r.error());
  sh_.invalidateAll();
}

void settingsWindowCmds::OpenLogFolder() {
  if (w_.logFolder.empty()) return;
  if (sh_.openURL) {
    sh_.openURL("file://" + w_.logFolder.string());
  } else {
    openMailTo(w_.logFolder.string());
  }
}

void settingsWindowCmds::PrepareReport(const std::string& sessionID) {
  if (w_.prepareReport) w_.prepareReport(sessionID);
}

settingsWindowCmds::~settingsWindowCmds() {
  // A preview waiting for the render slot watches the cache's context.
  if (previews_) previews_->clear();
  tasks_.Close();
}

void settingsWindowCmds::ResetStatistics() {
  if (previews_) previews_->clear();
  shown_.clear();
  if (!w_.resetStatistics) return;
  w_.resetStatistics();
  sh_.Changed();
}

std::optional<ui::UsageReport> settingsWindowCmds::readyReport(const std::string& period) {
  if (!w_.usage) return std::nullopt;
  std::optional<ui::Usage> u = w_.usage();
  if (!u || !u->Ready || !u->Error.empty()) return std::nullopt;
  return ui::usageReportFor(*u, period);
}

ShareRender settingsWindowCmds::renderer() const {
  if (w_.render) return w_.render;
  return [](const base::Context& ctx, const UsageReport& r, const UsageShareOptions& o) {
    return ui::RenderUsageShare(ctx, r, o);
  };
}

void settingsWindowCmds::ShareStatistics(const std::string& period, const std::string& metric,
                                         const std::string& tmpl) {
  std::optional<ui::UsageReport> r = readyReport(period);
  if (!r || !w_.clipboard) return;
  const std::string locale = sh_.localeTag();
  UsageShareOptions o{.Period = period,
                      .Metric = metric,
                      .Locale = locale,
                      .Template = ui::ValidShareTemplate(tmpl) ? tmpl : "info"};
  tasks_.Start("shell.shareStatistics",
               [this, r = std::move(*r), o, locale](const base::Context& ctx) {
                 auto png = renderer()(ctx, r, o);
                 if (!png) return fault("stats", "internal", png.error());
                 if (auto put = w_.clipboard->WriteImage(*png); !put)
                   return fault("stats", "internal", put.error());
                 if (w_.shareNotice)
                   w_.shareNotice(ui::Translate(locale, "Image copied to clipboard",
                                                "Изображение скопировано в буфер обмена"),
                                  ui::Translate(locale, "Paste it into a message to share it.",
                                                "Вставьте его в сообщение, чтобы поделиться."));
               });
}

std::shared_ptr<const std::string> settingsWindowCmds::SharePreview(const std::string& period,
                                                                    const std::string& metric,
                                                                    const std::string& tmpl) {
  if (!ui::ValidShareTemplate(tmpl)) return nullptr;
  std::optional<ui::UsageReport> r = readyReport(period);
  if (!r) return nullptr;
  if (!previews_)
    previews_ = newSharePreviews(
        renderer(), [this] { sh_.Changed(); },
        [this](std::function<void()> job) { tasks_.Start("shell.sharePreview", std::move(job)); });
  UsageShareOptions o{.Period = period,
                      .Metric = metric,
                      .Locale = sh_.localeTag(),
                      .Template = tmpl,
                      .PreviewWidth = 300};
  const std::string key = shareKey(o);
  std::optional<std::string> png = previews_->get(key, shareStamp(*r), *r, o);
  if (!png || png->empty()) return nullptr;
  std::shared_ptr<const std::string>& held = shown_[key];
  if (!held || *held != *png) held = std::make_shared<const std::string>(std::move(*png));
  return held;
}

void settingsWindowCmds::ManageDownloads() { sh_.ManageDownloads(); }

// ---- the window ----

settingsWindows::settingsWindows(Shell& sh, fw::app::Application& fwk,
                                 fw::lifecycle::Lifecycle& life, SettingsWiring w,
                                 std::function<bool()> quitting)
    : sh_(sh), fw_(fwk), life_(life), w_(std::move(w)), quitting_(std::move(quitting)) {
  if (!sh_.Settings) return;
  cmds_ = std::make_unique<settingsWindowCmds>(*sh_.Settings, sh_, w_);
  view_ = std::make_unique<ui::Settings>([this] { return Model(); }, cmds_.get());
  if (!w_.equalizer && w_.eqController) {
    EQController* eq = w_.eqController;
    eqView_ = std::make_unique<ui::Equalizer>([eq] { return eq->Model(); }, eq);
  }
  view_->WithEqualizer(w_.equalizer ? w_.equalizer : eqView_.get());
  if (w_.pluginSnapshot) view_->WithPluginSnapshot(w_.pluginSnapshot);
  view_->Links = w_.links;
  if (w_.pluginsBody) view_->WithPluginsBody(w_.pluginsBody);
  if (w_.setPopularLocale && w_.popularBlock) {
    view_->WithPopular(w_.popularBlock, [this] { return sh_.Model().Stations; })
        .WithCatalogFacets([this] { return sh_.Model().Catalog; });
  }
  if (sh_.LAN)
    view_->WithLAN(
        [this] {
          std::shared_ptr<const app::LANSettings> m = sh_.Model().LANSettings;
          return m ? *m : app::LANSettings{};
        },
        sh_.LAN.get());
}

settingsWindows::~settingsWindows() {
  for (fw::app::Window* w : {win_, aboutWin_, eqWin_, reportWin_}) {
    if (w == nullptr) continue;
    w->onCloseRequest = nullptr;
    w->onClose = nullptr;
    w->SetView(nullptr);
  }
}

void fillDiagnostics(ui::SettingsModel& m, const CrashReports& flow) {
  auto [crashes, sent] = DiagnosticsRows(flow);
  m.Crashes.clear();
  m.Sent.clear();
  for (CrashRow& r : crashes) m.Crashes.push_back({std::move(r.SID), r.At});
  for (SentRow& r : sent) m.Sent.push_back({std::move(r.ID), r.At});
}

ui::SettingsModel settingsWindows::Model() {
  if (!sh_.Settings) return {};
  ui::SettingsModel m = sh_.Settings->Model("linux", sh_.Version);
  app::Model am = sh_.Model();
  m.System.assign(am.System.begin(), am.System.end());
  m.PanelPinned = sh_.panelPinned.load();
  sh_.fillUpdater(m);
  m.Account = sh_.accountSnapshot();
  sh_.fillPodcasts(m);
  // The rows are read from the crash folder and the sent-report file, so
  // only while the page that lists them shows.
  if (sh_.Reports && view_ && view_->section == "advanced") fillDiagnostics(m, *sh_.Reports);
  if (w_.usage)
    if (std::optional<ui::Usage> u = w_.usage()) m.Usage = std::move(*u);
  return m;
}

void settingsWindows::Open(const std::string& section) {
  if (!view_) return;
  if (!section.empty()) view_->Open(section);
  if (win_ == nullptr) {
    auto w = fw_.CreateWindow({.title = windowTitle("settings", life_.ShownLocale()),
                               .size = {720, 520},
                               .minSize = fw::Size{640, 440},
                               .maximizable = false,
                               .stateKey = "settings"});
    if (!w) return fault("window", "internal", w.error());
    win_ = *w;
    view_->redraw = [&fwk = fw_, id = win_->Id()] { fwk.Invalidate(id); };
    win_->SetView([this](fw::ui::Ctx& c) { view_->View(c); });
    win_->onCloseRequest = [this] {
      if (quitting_ && quitting_()) return true;
      if (onHiding) onHiding(win_);
      win_->Hide();
      return false;
    };
    win_->onClose = [this] {
      win_ = nullptr;
      focusHooked_ = false;
    };
  }
  trackSettingsFocus();
  view_->Shown();
  win_->Show();
  win_->Raise();
  win_->Focus();
  win_->Invalidate();
  sh_.checkAccount();
}

bool settingsWindows::anyShown(const fw::app::Window* except) const {
  for (fw::app::Window* w : {win_, aboutWin_, eqWin_, reportWin_}) {
    if (w != nullptr && w != except && w->IsVisible()) return true;
  }
  return false;
}

void settingsWindows::localeChanged() {
  const std::string loc = life_.ShownLocale();
  if (win_ != nullptr) win_->SetTitle(windowTitle("settings", loc));
  if (aboutWin_ != nullptr) aboutWin_->SetTitle(windowTitle("about", loc));
  if (eqWin_ != nullptr) eqWin_->SetTitle(windowTitle("equalizer", loc));
  if (reportWin_ != nullptr) reportWin_->SetTitle(windowTitle("report", loc));
}

}  // namespace sonavel::shell
