// The system check (whether the machine has what playback needs: the AAC
// decoder) as the panel's and the settings' system card shows it, the
// install hints per distribution that card offers, and the text explaining
// a missing tray icon.
//
//   shell::systemChecker checker(platformCheck, app, [&] { shell.Changed(); });
//   checker.CheckSystem();          // starts "shell.systemCheck" unless one runs
//   auto hints = shell::systemHints("linux", "AAC decoder", linux::ReadOSRelease());
//   auto [title, body] = shell::trayFailureText("ru_RU", err.Text());
//
// Thread safety: CheckSystem from any thread; at most one check runs at a
// time (a request while one runs is dropped). The sink is called on the
// check's task; the redraw hook must only poke the refresh. Destroying the
// checker ends the check under way and waits for its task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model.h"
#include "base/context.h"
#include "platform/host/host.h"
#include "platform/linux/osrelease.h"
#include "ui/syscard.h"

namespace sonavel::shell {

// Receives the findings: SetSystemFindings of the App.
using findingSink = std::function<void(std::vector<app::SystemFinding>)>;

using SystemCheck = std::function<std::vector<platform::host::Finding>(const base::Context&)>;

class systemChecker {
 public:
  systemChecker(SystemCheck check, findingSink sink, std::function<void()> redraw);
  // Cancels the context the running check was given and waits until its
  // task has left the checker; a check cut short this way reaches neither
  // the sink nor the redraw hook. The caller must not hold what the sink
  // or the hook take. (The task runs detached: a check that outlived its
  // owner wrote its findings into freed memory while the program quit.)
  ~systemChecker();
  systemChecker(const systemChecker&) = delete;
  systemChecker& operator=(const systemChecker&) = delete;

  // Starts a check in the task "shell.systemCheck" unless one runs; when it
  // ends, clears the busy mark and calls the redraw hook. Nothing starts
  // once the destructor has begun.
  void CheckSystem();

 private:
  const SystemCheck check_;
  const findingSink sink_;
  const std::function<void()> redraw_;
  // Ends when the checker goes; every check runs under it. Immutable.
  const std::pair<base::Context, base::CancelFunc> life_;
  std::atomic<bool> busy_{false};  // a check was asked and has not answered
  std::mutex mu_;
  std::condition_variable left_;
  int tasks_ = 0;  // guarded by mu_: check tasks that may still touch the checker
};

// Runs the check, hands the findings in order to the sink, then runs `done`.
// A finding is missing or unknown by its status; its hint is the install
// hint's command, or its text when there is no command.
void runSystemCheck(const base::Context& ctx, const SystemCheck& check, const findingSink& sink,
                    const std::function<void()>& done);

// The install hints for `component`: on "linux", the user's own system
// first (its name the hint's system, else the release's pretty name), then
// "debian", "fedora", "arch" and "opensuse", then Flatpak; each system at
// most once, and only hints with a command or a text. Empty on other
// systems.
std::vector<ui::SystemHint> systemHints(std::string_view os, std::string_view component,
                                        const platform::linux::OSRelease& release);

// The title and body shown when the tray icon cannot be created: Russian
// for a locale beginning "ru" (any case), English otherwise; the body ends
// with an empty line and the reason.
std::pair<std::string, std::string> trayFailureText(std::string_view locale,
                                                    std::string_view reason);

}  // namespace sonavel::shell
