/*
 * Runs the host check on a background task and shapes what the windows show of it: findings,
 * install hints per system and the tray failure message. CheckSystem admits a run only while none
 * is busy; runSystemCheck passes the findings to the sink, then calls done, which lets the next
 * run in and asks for a redraw. The task uses the checker itself, so destruction cancels the
 * shared context and waits for the task count to reach zero.
 */
#include "shell/core/system_check.h"

#include <cctype>
#include <set>

#include "diag/task.h"

namespace sonavel::shell {

systemChecker::systemChecker(SystemCheck check, findingSink sink, std::function<void()> redraw)
    : check_(std::move(check)),
      sink_(std::move(sink)),
      redraw_(std::move(redraw)),
      life_(base::WithCancel(base::Context::Background())) {}

// Cancelling first makes a running task skip its sink and redraw; the wait still lasts until
// check_ returns.
systemChecker::~systemChecker() {
  life_.second();
  std::unique_lock lock(mu_);
  left_.wait(lock, [this] { return tasks_ == 0; });
}

void systemChecker::CheckSystem() {
  {
    std::scoped_lock lock(mu_);
    if (life_.first.Done()) return;
    bool idle = false;
    if (!busy_.compare_exchange_strong(idle, true)) return;
    // busy_ clears before its task has left, so a new run can overlap the old one's tail and the
    // count reach 2; the destructor therefore waits on the count, not on busy_.
    ++tasks_;
  }
  diag::StartTask("shell.systemCheck", [this] {
    const base::Context& ctx = life_.first;
    runSystemCheck(
        ctx, check_,
        [&](std::vector<app::SystemFinding> f) {
          if (!ctx.Done() && sink_) sink_(std::move(f));
        },
        [&] {
          // Cleared before the redraw, so a CheckSystem call made from redraw_ is not turned away.
          busy_.store(false);
          if (!ctx.Done() && redraw_) redraw_();
        });
    // Notified under the lock: once it is released the checker may be gone.
    std::scoped_lock lock(mu_);
    --tasks_;
    left_.notify_all();
  });
}

void runSystemCheck(const base::Context& ctx, const SystemCheck& check, const findingSink& sink,
                    const std::function<void()>& done) {
  std::vector<app::SystemFinding> out;
  for (const platform::host::Finding& f : check(ctx)) {
    const platform::InstallHint& h = f.Result.Hint;
    // An unknown status leaves Missing false; the hint's text is used only when it has no command.
    out.push_back({.Component = f.Component,
                   .Important = f.Important,
                   .Missing = f.Result.Status == platform::probe::Status::kMissing,
                   .Unknown = f.Result.Status == platform::probe::Status::kUnknown,
                   .Hint = !h.Command.empty() ? h.Command : h.Text});
  }
  if (sink) sink(std::move(out));
  if (done) done();
}

std::vector<ui::SystemHint> systemHints(std::string_view os, std::string_view component,
                                        const platform::linux::OSRelease& release) {
  std::vector<ui::SystemHint> out;
  if (os != "linux") return out;
  std::set<std::string> given;
  auto add = [&](const platform::InstallHint& h, const std::string& name) {
    if (name.empty() || given.contains(name)) return;
    if (h.Command.empty() && h.Text.empty()) return;
    given.insert(name);
    out.push_back(
        {.System = name, .Command = h.Command, .Text = h.Text, .NeedsRestart = h.NeedsRestart});
  };
  // The running system's hint goes first because add keeps the first entry per name: if the
  // "debian" hint below has the same System, it is dropped.
  platform::InstallHint own = platform::linux::Hint(component, release);
  add(own, own.System.empty() ? release.PrettyName : own.System);
  for (const char* id : {"debian", "fedora", "arch", "opensuse"}) {
    platform::InstallHint h = platform::linux::Hint(component, {.ID = id});
    add(h, h.System);
  }
  platform::InstallHint flatpak = platform::linux::Hint(component, {.Flatpak = true});
  add(flatpak, flatpak.System);
  return out;
}

std::pair<std::string, std::string> trayFailureText(std::string_view locale,
                                                    std::string_view reason) {
  // "ru_RU" and "RU" both become "ru"; an empty locale stays empty and gets the English text.
  std::string l(locale.substr(0, 2));
  for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (l == "ru") {
    return {"Значок Sonavel не появился в системном трее",
            "Система не показывает значки приложений. В GNOME включите расширение "
            "AppIndicator, затем перезапустите Sonavel. Окно Sonavel работает и без значка."
            "\n\nПричина: " +
                std::string(reason)};
  }
  return {"Sonavel cannot show its tray icon",
          "The system shows no app icons. In GNOME, enable the AppIndicator extension and "
          "restart Sonavel. The Sonavel window works without the icon.\n\nReason: " +
              std::string(reason)};
}

}  // namespace sonavel::shell
