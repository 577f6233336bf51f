/*
 * Shows a one-window application that blocks its caller until the window closes or a stop signal
 * arrives. runVersionGate settles the install action and the displayed values before any window
 * exists, then hands both to the view as callbacks. Download clicks go through OpenDownloadURL,
 * which starts a separate process and leaves waiting for it to a background task. Closing and
 * signals both end by posting Quit to the event loop, and a signal also arms a timed guard.
 */
#include "gate_window.h"

#include <memory>
#include <mutex>

#include "base/process/process.h"
#include "diag/event.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "diag/task.h"
#include "framework/app/application.h"
#include "framework/app/stop_signals.h"
#include "framework/updater/updater.h"
#include "shell/core/fault.h"
#include "shell/desktop.h"
#include "version_gate.h"

namespace sonavel::startup {

base::Result<void> OpenDownloadURL(std::string_view url, const std::string& opener) {
  if (!versioncheck::ValidDownloadURL(url)) return ErrRefusedDownloadURL;
  // Success from here on means only that the opener started; its exit status is discarded below,
  // so a page that fails to open is not reported.
  auto child = base::process::Child::Start({.argv = {opener, std::string(url)}});
  if (!child) return child.error();
  // Shared ownership lets the waiting task keep the child after this function has returned.
  auto owned = std::make_shared<base::process::Child>(*std::move(child));
  diag::StartTask("versiongate.openWait", [owned] { (void)owned->Wait(); });
  return {};
}

// The action holds its own reference to the updater, so it stays usable after the caller drops its
// pointer. A null or disabled updater yields a no-op, not an empty std::function, which would
// throw when called.
std::pair<bool, std::function<void()>> gateInstaller(std::shared_ptr<shell::SelfUpdater> up) {
  if (up && up->Enabled()) return {true, [up] { up->Check(); }};
  return {false, [] {}};
}

ui::VersionGateModel gateModel(const versioncheck::Result& r, std::string_view version,
                               std::string_view locale, bool canInstall) {
  return {.CurrentVersion = version.empty() ? "unknown" : std::string(version),
          .MinimumVersion = r.MinimumVersion,
          .LatestVersion = r.LatestVersion,
          .DownloadURL = !r.DownloadURL.empty() ? r.DownloadURL : defaultDownloadURL(locale),
          .CanInstall = canInstall};
}

base::Result<void> runVersionGate(const versioncheck::Result& r, std::string_view version,
                                  std::string_view locale, gateHooks hooks) {
  auto [canInstall, install] = gateInstaller(shell::NewFrameworkUpdater(
      framework::updater::NewSystemInstalledUpdater(), [v = std::string(version)] { return v; }));
  const ui::VersionGateModel model = gateModel(r, version, locale, canInstall);
  // Keeps what precedes the first hyphen: "pt-BR" gives "pt", while "de" has none, so find returns
  // npos and the whole string stays. An empty locale becomes "en" below.
  std::string lang(locale.substr(0, locale.find('-')));
  SONAVEL_ASSIGN_OR_RETURN(auto app,
                           framework::app::Application::Create(
                               {.name = "sonavel", .language = lang.empty() ? "en" : lang}));
  ui::VersionGate gate{.model = [model] { return model; },
                       .onDownload =
                           [](const std::string& url) {
                             if (auto o = OpenDownloadURL(url); !o) {
                               diag::StartTask("versiongate.open", [err = o.error()] {
                                 shell::fault("versiongate", "internal", err);
                               });
                             }
                           },
                       .onInstall = install};
  SONAVEL_ASSIGN_OR_RETURN(framework::app::Window * w,
                           app->CreateWindow({.title = "Sonavel",
                                              .size = {360, 320},
                                              .resizable = false,
                                              .maximizable = false,
                                              .fullscreenable = false}));
  // The view refers to the local gate, which lasts because Run blocks in this same frame.
  w->SetView([&gate](framework::ui::Ctx& c) { gate.View(c); });
  w->onClose = [a = app.get()] { a->Post([a] { a->Quit(); }); };
  // A logout's SIGTERM (or Ctrl+C) ends the gate as closing its window does.
  // The quit is posted to the UI thread, so the guard armed with it ends
  // the process should that thread never come back to take it.
  std::function<void(int)> forcedEnd = hooks.forcedEnd;
  if (!forcedEnd) forcedEnd = [](int status) { diag::ExitNow(status); };
  std::mutex guardMu;
  std::function<void()> stopGuard;  // guarded by guardMu; set once
  auto stop = framework::app::StopSignals::Watch([&, a = app.get()](int) {
    {
      std::scoped_lock lock(guardMu);
      // Only the first signal arms the guard; a second one finds it set, so the deadline is not
      // extended, though Quit is posted again.
      if (!stopGuard) stopGuard = shell::armQuitGuard(base::SystemClock(), hooks.guard, forcedEnd);
    }
    a->Post([a] { a->Quit(); });
  });
  // Failing to watch signals is reported but does not stop the gate, which can still be ended by
  // closing its window.
  if (!stop) shell::fault("signals", "internal", stop.error());
  w->Show();
  if (hooks.shown) app->Post(hooks.shown);
  app->Run();
  return {};
}

}  // namespace sonavel::startup
