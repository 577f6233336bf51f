// The plugin manager's windows with the real manager: the consent window,
// the documentation window and the settings window's plugins page, each a
// view of the UI over the manager's state, answering through command
// objects that run the manager's operations (shell::PluginCommands).
//
//   shell::PluginWindows pw(app, ports, opener.get());   // ports.Manager: the manager
//   settings.plugins = &pw.Page();                        // the "plugins" section's Body
//   pw.Commands().ImportPlugin();                         // "Add Plugin…"
//
// The consent and documentation windows are made once per run on first
// use, shown and focused each time; closing them from the window manager
// hides them (the consent window cancels its review first), except while
// the program quits.
//
// Thread safety: UI thread only; the manager's work runs on the tasks of
// PluginCommands, whose results come back through `Post`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/app/application.h"
#include "framework/links/links.h"
#include "shell/pluginmgr/commands.h"
#include "ui/plugin_consent.h"
#include "ui/plugin_docs.h"
#include "ui/plugin_manage.h"

namespace sonavel::shell {

// The consent window's commands.
class consentCmds final : public ui::ConsentCommands {
 public:
  explicit consentCmds(PluginCommands& c) : c_(c) {}
  void Allow() override { c_.Allow(); }
  void Cancel() override { c_.Cancel(); }

 private:
  PluginCommands& c_;
};

// The documentation window's commands.
class docsCmds final : public ui::PluginDocsCommands {
 public:
  explicit docsCmds(PluginCommands& c) : c_(c) {}
  void Close() override { c_.CloseDocs(); }

 private:
  PluginCommands& c_;
};

// The plugins page's commands, with the skin and documentation
// capabilities and the actions of the plugin panels.
class pluginsCmds final : public ui::PluginsCommands,
                          public ui::SkinCommands,
                          public ui::PluginDocsOpener,
                          public ui::PluginViewCommands {
 public:
  using ViewAction = std::function<void(const std::string& pkg, const std::string& view,
                                        uint64_t epoch, uint64_t rev, const std::string& target,
                                        const std::string& action, const ui::PluginViewValue&)>;
  // `viewAction` hands an action to the external plugin host; none: the
  // panels' actions go nowhere.
  pluginsCmds(PluginCommands& c, ViewAction viewAction)
      : c_(c), viewAction_(std::move(viewAction)) {}
  void Import() override { c_.Import(); }
  void Remove(const ui::PluginRef& r) override { c_.Remove(r); }
  void Retry(const ui::PluginRef& r) override { c_.Retry(r); }
  void ReviewAccess(const ui::PluginRef& r) override { c_.ReviewAccess(r); }
  void Revoke(const ui::PluginRef& r) override { c_.Revoke(r); }
  void SetEnabled(const ui::PluginRef& r, bool on) override { c_.SetEnabled(r, on); }
  void StopTrusting(const std::string& keyID) override { c_.StopTrusting(keyID); }
  void DefaultSkin() override { c_.DefaultSkin(); }
  void InstallSkin() override { c_.InstallSkin(); }
  void OpenDocumentation(const ui::PluginRef& r) override { c_.OpenDocumentation(r); }
  void PluginViewAction(const std::string& pkg, const std::string& view, uint64_t epoch,
                        uint64_t rev, const std::string& target, const std::string& action,
                        const ui::PluginViewValue& value) override {
    if (viewAction_) viewAction_(pkg, view, epoch, rev, target, action, value);
  }

 private:
  PluginCommands& c_;
  ViewAction viewAction_;
};

struct PluginWindowsOptions {
  // Where the plugins page gets its published panels; none: no panels.
  std::function<std::vector<ui::PluginView>()> Views;
  pluginsCmds::ViewAction ViewAction;
  std::function<bool()> Quitting;  // the program is quitting
};

class PluginWindows {
 public:
  // The window hooks of `ports` (consent, documentation, redraws) are
  // filled here; the other ports are the caller's. `app` and `links` must
  // outlive this object; `links` may be null (addresses open nothing).
  PluginWindows(framework::app::Application& app, PluginCommandPorts ports,
                framework::links::Opener* links, PluginWindowsOptions o = {});

  PluginCommands& Commands() { return *cmds_; }
  ui::Plugins& Page() { return page_; }
  // The windows once made (null before).
  framework::app::Window* ConsentWindow() const { return consentWin_; }
  framework::app::Window* DocsWindow() const { return docsWin_; }

  ui::Consent& ConsentView() { return consentView_; }
  ui::PluginDocs& DocsView() { return docsView_; }

  // The page's model: the manager's rows and the published panels.
  ui::PluginsModel pluginsModel();

 private:
  void openConsent();
  void showDocs(ui::PluginDocsModel m);
  void invalidate();
  bool quitting() const { return opts_.Quitting && opts_.Quitting(); }

  framework::app::Application& app_;
  PluginManager* pm_;
  PluginWindowsOptions opts_;
  std::unique_ptr<PluginCommands> cmds_;
  consentCmds consent_{*cmds_};
  docsCmds docs_{*cmds_};
  pluginsCmds plugins_{*cmds_, opts_.ViewAction};
  ui::PluginDocsModel docsModel_;  // UI thread
  ui::Consent consentView_;
  ui::PluginDocs docsView_;
  ui::Plugins page_;
  framework::app::Window* consentWin_ = nullptr;
  framework::app::Window* docsWin_ = nullptr;
};

}  // namespace sonavel::shell
