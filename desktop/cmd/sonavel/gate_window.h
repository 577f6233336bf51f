// The version gate's run: a minimal application whose only window tells the
// user that this version is no longer supported, offers the download page
// and, when the self-updater can work, the install. The player is never
// built in such a run.
//
//   if (outcome.showGate) return startup::runVersionGate(outcome.result, version, locale);
//
// Threads: runVersionGate on the starting thread, which runs the gate's
// event loop; OpenDownloadURL from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/checked_build.h"
#include "base/clock.h"
#include "base/error.h"
#include "shell/core/updates.h"
#include "ui/version_gate.h"
#include "versioncheck/versioncheck.h"

namespace sonavel::startup {

// "versiongate: refused download URL".
inline const base::ErrorId ErrRefusedDownloadURL{"versiongate: refused download URL"};

// Starts `opener` (the desktop's "xdg-open") with `url` as its only
// argument, without waiting, when the address is one of the product's
// download links; else ErrRefusedDownloadURL and nothing starts.
base::Result<void> OpenDownloadURL(std::string_view url, const std::string& opener = "xdg-open");

// Whether the self-updater can install, and the action that does.
std::pair<bool, std::function<void()>> gateInstaller(std::shared_ptr<shell::SelfUpdater> up);

// The window's model of a check result: the version ("unknown" when empty),
// the result's versions, its download link or the default page for
// `locale`, and whether installing is possible.
ui::VersionGateModel gateModel(const versioncheck::Result& r, std::string_view version,
                               std::string_view locale, bool canInstall);

// What the gate's run leaves to the program.
struct gateHooks {
  // The process's end when the quit a stop signal asked for has not ended
  // the run within `guard` (its UI thread stuck): called once, on the
  // guard's timer task, with the status 0 of a forced quit; it must end the
  // process. Empty: diag::ExitNow.
  std::function<void(int)> forcedEnd;
  base::Duration guard = std::chrono::seconds(1) * base::kCheckerSlowdown;
  // On the UI thread once the window is shown (tests). Empty: nothing.
  std::function<void()> shown;
};

// Shows the gate window ("Sonavel", 360 × 320) until it closes. A stop
// signal (SIGTERM, SIGINT, SIGHUP) ends it as closing the window does,
// under the same quit guard as the player's run. Errors: the application's
// (no display) — the caller ends the program with them.
base::Result<void> runVersionGate(const versioncheck::Result& r, std::string_view version,
                                  std::string_view locale, gateHooks hooks = {});

}  // namespace sonavel::startup
