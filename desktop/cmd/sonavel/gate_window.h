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

// Shows the gate window ("Sonavel", 360 × 320) until it closes. Errors: the
// application's (no display) — the caller ends the program with them.
base::Result<void> runVersionGate(const versioncheck::Result& r, std::string_view version,
                                  std::string_view locale);

}  // namespace sonavel::startup
