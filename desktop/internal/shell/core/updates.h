// What the shell knows about new versions. Where the application
// framework's updater can update this installation, it is in charge (checks,
// downloads, its own window): the shell sees it through SelfUpdater. Where
// it cannot (a program installed by the system's package manager, as on
// Linux), the shell asks the version service itself and keeps the answer
// for the About window, the settings and the tray menu (the Shell's
// CheckForUpdates and update status).
//
//   auto up = shell::NewFrameworkUpdater(framework::updater::NewSystemInstalledUpdater(),
//                                        [] { return version; });
//   shell.SelfUpdate = up;                      // Enabled() false here: the shell checks itself
//   shell::updateOutcome o = shell::runUpdateCheck(check, "1.2.3", clock);
//   // o.State == UpdateState::kAvailable, o.Latest == "1.10.0"
//
// Thread safety: the adapter's methods from any thread; Enabled runs its
// probe once, concurrent first calls included. runUpdateCheck blocks for the
// check (at most 10 s of the clock's time).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "framework/updater/updater.h"
#include "ui/about.h"
#include "versioncheck/versioncheck.h"

namespace sonavel::shell {

// The state of the shell's own version checks and what the About window
// and the settings show of it: the window's own types, so the shell's
// snapshot feeds it unchanged (Managed: the framework's updater is in
// charge).
using UpdateState = ui::UpdateState;
using UpdateStatus = ui::UpdateStatus;

// The framework's self-updater as the shell drives it.
class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  virtual bool AutomaticChecks() = 0;
  virtual bool AutomaticDownloads() = 0;
  // Empty when none.
  virtual std::string AvailableVersion() = 0;
  virtual void Check() = 0;
  // Whether it can update this installation.
  virtual bool Enabled() = 0;
  // Calls `fn` on every change; gives the end of the subscription.
  virtual std::function<void()> OnChange(std::function<void()> fn) = 0;
  virtual void SetAutomaticChecks(bool on) = 0;
  virtual void SetAutomaticDownloads(bool on) = 0;
};

// SelfUpdater over the framework's updater.
class FrameworkUpdater final : public SelfUpdater {
 public:
  // `probe` (may be empty: never enabled) tells whether the framework's
  // updater can work here; it runs once, on the first Enabled.
  FrameworkUpdater(std::shared_ptr<framework::updater::Updater> up, std::function<bool()> probe);

  bool AutomaticChecks() override;
  bool AutomaticDownloads() override;
  std::string AvailableVersion() override;
  void Check() override;
  bool Enabled() override;
  std::function<void()> OnChange(std::function<void()> fn) override;
  void SetAutomaticChecks(bool on) override;
  void SetAutomaticDownloads(bool on) override;

 private:
  const std::shared_ptr<framework::updater::Updater> up_;
  const std::function<bool()> probe_;
  std::once_flag once_;
  bool on_ = false;  // written once under once_
};

// Hands `source` to the framework's updater and registers its plugin with
// automatic checks off (the "autoUpdate" setting turns them on), no check
// interval, language or texts of our own, and the product icon; gives the
// adapter over the updater's availability probe.
std::shared_ptr<FrameworkUpdater> newFrameworkUpdater(
    std::shared_ptr<framework::updater::Updater> up,
    std::shared_ptr<framework::updater::UpdateSource> source);

// The production update source: `version` as the running version, and an
// HTTP transport of its own (the proxy-aware default kind) put behind the
// process's network gate, every request checked by the gate first.
std::shared_ptr<framework::updater::UpdateSource> productionSource(
    std::function<std::string()> version);

// newFrameworkUpdater over the production source.
std::shared_ptr<FrameworkUpdater> NewFrameworkUpdater(
    std::shared_ptr<framework::updater::Updater> up, std::function<std::string()> version);

// The version service: the program's version in, a version-check result out.
using UpdateCheckFunc =
    std::function<versioncheck::Result(const base::Context& ctx, std::string_view version)>;

// The outcome of one check, as the shell keeps it.
// How long a check the person asked for shows "Checking for updates…" at
// least, so that even a check that fails at once is seen to have run.
inline constexpr base::Duration kCheckingShown = std::chrono::seconds(1);

struct updateOutcome {
  UpdateState State = UpdateState::kFailed;
  std::string Latest;
  std::string URL;  // the result's download address, kept also when the check failed
};

// Asks `check` (with a context that ends 10 s later on `clock`). Both
// versions must read as major.minor.patch: the program older gives
// kAvailable and the latest written "%d.%d.%d"; equal gives kUpToDate and
// that text; the program newer gives kUpToDate and no latest version.
// Anything else, an error of the check included, gives kFailed.
updateOutcome runUpdateCheck(const UpdateCheckFunc& check, std::string_view version,
                             base::Clock& clock);

}  // namespace sonavel::shell
