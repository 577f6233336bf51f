/*
 * Builds the consent and documentation windows on demand and supplies the models that their views
 * and the plugins page draw. The constructor puts its own window hooks into the ports before
 * PluginCommands takes them, so a command reaches back here to show, hide or redraw. Window close
 * requests go the other way, to the command object, which decides whether the window may really
 * close. The window pointers stay null until a first successful creation and become null again
 * when a window closes.
 */
#include "shell/plugins/plugin_windows.h"

#include "ui/texts.h"

namespace sonavel::shell {

namespace app = framework::app;

// The manager pointer is copied out of the ports first, because building cmds_ moves them away.
// The command adapters dereference cmds_, so it must stay declared before them in the class.
PluginWindows::PluginWindows(app::Application& a, PluginCommandPorts ports,
                             framework::links::Opener* links, PluginWindowsOptions o)
    : app_(a),
      pm_(ports.Manager),
      opts_(std::move(o)),
      cmds_([&] {
        ports.OpenConsentWindow = [this] { openConsent(); };
        ports.HideConsentWindow = [this] {
          if (consentWin_ != nullptr) consentWin_->Hide();
        };
        ports.ShowDocs = [this](PluginDocsModel m) { showDocs(std::move(m)); };
        ports.HideDocsWindow = [this] {
          if (docsWin_ != nullptr) docsWin_->Hide();
        };
        ports.Invalidate = [this] { invalidate(); };
        return std::make_unique<PluginCommands>(std::move(ports));
      }()),
      consentView_([this] { return pm_ != nullptr ? pm_->State() : ui::ConsentModel{}; },
                   &consent_),
      docsView_([this] { return docsModel_; }, &docs_, links),
      page_([this] { return pluginsModel(); }, &plugins_) {}

// Built afresh on each call. Without a manager the rows stay empty, but the published panels are
// still filled in.
ui::PluginsModel PluginWindows::pluginsModel() {
  ui::PluginsModel m;
  if (pm_ != nullptr) {
    PluginRows rows = pm_->Rows();
    m.Rows = std::move(rows.Rows);
    m.Publishers = std::move(rows.Publishers);
  }
  if (opts_.Views) m.Views = opts_.Views();
  return m;
}

void PluginWindows::openConsent() {
  if (pm_ == nullptr) return;
  if (consentWin_ == nullptr) {
    auto w = app_.CreateWindow(
        {.title = ui::Translate(app_.Language(), "Add a plugin", "Добавить плагин"),
         .size = {520, 600},
         .minSize = framework::Size{460, 420},
         .hidden = true,
         .maximizable = false,
         .stateKey = "plugin-consent"});
    // A failed creation leaves the pointer null, so the next call tries again.
    if (!w) return;
    consentWin_ = *w;
    consentWin_->SetView([this](framework::ui::Ctx& c) { consentView_.View(c); });
    // The answer is inverted: true from ConsentClosing refuses the close and keeps the window for
    // reuse.
    consentWin_->onCloseRequest = [this] { return !cmds_->ConsentClosing(quitting()); };
    consentWin_->onClose = [this] { consentWin_ = nullptr; };
  }
  consentWin_->Show();
  consentWin_->Focus();
  consentWin_->Invalidate();
}

void PluginWindows::showDocs(ui::PluginDocsModel m) {
  // Stored before the window is shown, since the view reads the model through its callback.
  docsModel_ = std::move(m);
  if (docsWin_ == nullptr) {
    auto w = app_.CreateWindow(
        {.title = ui::Translate(app_.Language(), "Plugin documentation", "Документация плагина"),
         .size = {560, 640},
         .minSize = framework::Size{420, 360},
         .hidden = true,
         .maximizable = false,
         .stateKey = "plugin-docs"});
    if (!w) return;
    docsWin_ = *w;
    docsWin_->SetView([this](framework::ui::Ctx& c) { docsView_.View(c); });
    docsWin_->onCloseRequest = [this] { return !cmds_->DocsClosing(quitting()); };
    docsWin_->onClose = [this] { docsWin_ = nullptr; };
  }
  docsView_.Reset();
  docsWin_->Show();
  docsWin_->Focus();
  docsWin_->Invalidate();
}

void PluginWindows::invalidate() {
  // The consent window and the settings window show the manager's state.
  app_.InvalidateAll();
}

}  // namespace sonavel::shell
