/*
 * Carries the commands of the plugin windows to the plugin manager through the caller's ports.
 * File work and the plugin operations run in named tasks; import and documentation then hand their
 * result to Post, while Allow and the operations drop the error and ask for a redraw. Cancelling
 * and starting a renewed review run on the caller's thread instead. Tasks and posted functions
 * hold a bare `this`, so the object must outlive them.
 */
#include "shell/pluginmgr/commands.h"

#include <utility>

#include "base/task.h"

namespace sonavel::shell {

PluginCommands::PluginCommands(PluginCommandPorts ports) : p_(std::move(ports)) {}

void PluginCommands::task(std::string name, std::function<void()> fn) {
  if (p_.StartTask) {
    p_.StartTask(std::move(name), std::move(fn));
  } else {
    base::StartTask(std::move(name), std::move(fn));
  }
}

void PluginCommands::refresh() {
  if (p_.Invalidate) p_.Invalidate();
}

void PluginCommands::ImportPlugin() {
  if (p_.Manager == nullptr || p_.Dialogs == nullptr) return;
  // The title port belongs to the UI thread, so it is asked before the task starts and the text is
  // moved in.
  std::string title = p_.ImportTitle ? p_.ImportTitle() : std::string();
  task("shell.pluginImport", [this, title = std::move(title)] {
    auto paths = p_.Dialogs->OpenFiles(
        {.title = title,
         .filters = {{.name = "Sonavel plugin", .extensions = {"sonavel-plugin"}}}});
    // A failed dialog, a cancelled one (an empty list) and an empty path all end the import here,
    // leaving any current review alone.
    if (!paths || paths->empty() || paths->front().empty()) return;
    // An unreadable or too large file reaches the review as no bytes and
    // fails there as "damaged".
    auto bytes = readBounded(paths->front(), kPluginImportLimit);
    // Begin comes before the post, so the consent window opens on a state this import has already
    // set.
    p_.Manager->Begin(bytes ? std::move(*bytes) : std::string());
    p_.Post([this] { openConsent(); });
  });
}

void PluginCommands::openConsent() {
  if (p_.Manager == nullptr) return;
  if (p_.OpenConsentWindow) p_.OpenConsentWindow();
}

void PluginCommands::OpenPluginDocs(const std::string& keyID, const std::string& packageID) {
  if (p_.Manager == nullptr) return;
  const std::string locale = p_.Locale ? p_.Locale() : std::string("en");
  task("shell.pluginDocs", [this, keyID, packageID, locale] {
    PluginDocsModel m = p_.Manager->Documentation(keyID, packageID, locale);
    p_.Post([this, m = std::move(m)] {
      if (p_.ShowDocs) p_.ShowDocs(m);
    });
  });
}

void PluginCommands::Allow() {
  if (p_.Manager == nullptr) return;
  task("shell.pluginAllow", [this] {
    base::Ignore(p_.Manager->Allow());
    refresh();
  });
}

void PluginCommands::Cancel() {
  if (p_.Manager == nullptr) return;
  p_.Manager->Cancel();
  if (p_.HideConsentWindow) p_.Post(p_.HideConsentWindow);
  refresh();
}

// The review is cancelled on both paths. While quitting, false lets the window really close, so
// nothing is posted to hide it.
bool PluginCommands::ConsentClosing(bool quitting) {
  if (p_.Manager != nullptr) p_.Manager->Cancel();
  if (quitting) return false;
  if (p_.HideConsentWindow) p_.Post(p_.HideConsentWindow);
  return true;
}

void PluginCommands::InstallSkin() {
  if (p_.ImportPackage) p_.ImportPackage();
}

void PluginCommands::DefaultSkin() {
  if (p_.ResetSkin) p_.ResetSkin();
}

// `op` outlives the call that made it, so it must own what it uses: the callers below capture the
// ref or key ID by value.
void PluginCommands::operation(std::string name,
                               std::function<base::Result<void>(PluginManager&)> op) {
  if (p_.Manager == nullptr) return;
  task(std::move(name), [this, op = std::move(op)] {
    base::Ignore(op(*p_.Manager));
    refresh();
  });
}

void PluginCommands::SetEnabled(const PluginRef& ref, bool on) {
  operation("shell.pluginEnable",
            [ref, on](PluginManager& m) { return m.SetEnabled(ref.KeyID, ref.PackageID, on); });
}

void PluginCommands::Revoke(const PluginRef& ref) {
  operation("shell.pluginRevoke",
            [ref](PluginManager& m) { return m.Revoke(ref.KeyID, ref.PackageID); });
}

void PluginCommands::Retry(const PluginRef& ref) {
  operation("shell.pluginRetry",
            [ref](PluginManager& m) { return m.SetEnabled(ref.KeyID, ref.PackageID, true); });
}

void PluginCommands::Remove(const PluginRef& ref) {
  operation("shell.pluginRemove",
            [ref](PluginManager& m) { return m.Remove(ref.KeyID, ref.PackageID); });
}

void PluginCommands::StopTrusting(const std::string& keyID) {
  operation("shell.pluginStopTrust", [keyID](PluginManager& m) { return m.StopTrusting(keyID); });
}

// Uses no task: BeginRegrant has returned before the window is asked to open, so the window finds
// the new review.
void PluginCommands::ReviewAccess(const PluginRef& ref) {
  if (p_.Manager == nullptr) return;
  p_.Manager->BeginRegrant(ref.KeyID, ref.PackageID);
  openConsent();
}

void PluginCommands::CloseDocs() {
  if (p_.HideDocsWindow) p_.Post(p_.HideDocsWindow);
}

bool PluginCommands::DocsClosing(bool quitting) {
  if (quitting) return false;
  CloseDocs();
  return true;
}

}  // namespace sonavel::shell
