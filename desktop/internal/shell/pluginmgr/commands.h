// The shell's side of the plugin windows: the commands of the plugins page,
// the consent window and the documentation window, each touching the plugin
// manager in a named background task and redrawing the windows afterwards,
// and the import of a picked plugin package.
//
//   shell::PluginCommands cmds({.Manager = pm, .Dialogs = dialogs, .Post = postToUI,
//                               .OpenConsentWindow = [&] { consentWin.Show(); }, ...});
//   cmds.ImportPlugin();                 // "Add Plugin…"
//   cmds.Allow();                        // the consent window's "Trust and Install"
//
// The windows themselves (their views, creation, showing and hiding) are the
// caller's: it hands them in as functions that run on the UI thread.
//
// Threads: every command is called on the UI thread. The framework's dialogs
// refuse the UI thread, so the open-file dialog runs on the import task;
// Begin, Allow, Documentation and the five plugin operations run in their own
// tasks; results come back through `Post`.
#pragma once

#include <functional>
#include <string>

#include "framework/dialogs/dialogs.h"
#include "shell/pluginmgr/plugin_manager.h"

namespace sonavel::shell {

// The size limit of picked plugin packages, the archive limit of Verify.
inline constexpr size_t kPluginImportLimit = 33554432;

struct PluginCommandPorts {
  PluginManager* Manager = nullptr;                // none: plugins are unavailable
  framework::dialogs::Dialogs* Dialogs = nullptr;  // required for imports
  // Runs `fn` on a background task; base::StartTask when empty.
  std::function<void(std::string name, std::function<void()> fn)> StartTask;
  // Runs `fn` on the UI thread; required.
  std::function<void(std::function<void()> fn)> Post;
  std::function<void()> OpenConsentWindow;        // create once, show, focus, redraw
  std::function<void()> HideConsentWindow;        // if it exists
  std::function<void(PluginDocsModel)> ShowDocs;  // store, create once, show, focus
  std::function<void()> HideDocsWindow;           // if it exists
  std::function<void()> Invalidate;               // invalidatePlugins: redraw both windows
  std::function<std::string()> Locale;            // the shown locale
  // The title of the plugin file chooser, in the shown language; asked on
  // the UI thread. Empty: the chooser gets the desktop's own title.
  std::function<std::string()> ImportTitle;
  std::function<void()> ImportPackage;  // UI package import
  std::function<void()> ResetSkin;      // the default skin
};

class PluginCommands {
 public:
  explicit PluginCommands(PluginCommandPorts ports);

  bool PluginsAvailable() const { return p_.Manager != nullptr; }
  void ImportPlugin();
  void openConsent();
  void OpenPluginDocs(const std::string& keyID, const std::string& packageID);

  // The consent window.
  void Allow();
  void Cancel();
  // Its close listener: cancels the review; true when the close must be
  // prevented (the window is hidden instead) because the program goes on.
  bool ConsentClosing(bool quitting);

  // The plugins page.
  void Import() { ImportPlugin(); }
  void InstallSkin();
  void DefaultSkin();
  void SetEnabled(const PluginRef& ref, bool on);
  void Revoke(const PluginRef& ref);
  void Retry(const PluginRef& ref);
  void Remove(const PluginRef& ref);
  void StopTrusting(const std::string& keyID);
  void ReviewAccess(const PluginRef& ref);
  void OpenDocumentation(const PluginRef& ref) { OpenPluginDocs(ref.KeyID, ref.PackageID); }

  // The documentation window.
  void CloseDocs();
  bool DocsClosing(bool quitting);

 private:
  void task(std::string name, std::function<void()> fn);
  void refresh();
  // Runs `op` in the task `name`, drops its error and refreshes.
  void operation(std::string name, std::function<base::Result<void>(PluginManager&)> op);

  PluginCommandPorts p_;
};

}  // namespace sonavel::shell
