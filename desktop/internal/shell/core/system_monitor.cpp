/*
 * Framework notifications enter through the listeners Attach registers, update the stored flags,
 * are logged, and go out to the watchers through emit. One mutex guards the watchers, the flags
 * and the remove functions, and it is not held while a watcher or remove function runs.
 * PauseOnDeviceLoss shares none of that state: its task drains a device queue until the queue
 * closes, then finishes the context it returned.
 */
#include "shell/core/system_monitor.h"

#include "diag/builders.h"
#include "diag/log.h"
#include "diag/task.h"
#include "shell/core/fault.h"

namespace sonavel::shell {

SystemMonitor::~SystemMonitor() {
  std::vector<framework::system::Remove> removes;
  {
    std::scoped_lock lock(mu_);
    removes.swap(removes_);
  }
  // Run without mu_, because the listeners being removed may take that lock themselves.
  for (auto& r : removes) {
    if (r) r();
  }
}

std::function<void()> SystemMonitor::Watch(std::function<void(playback::SystemEvent)> fn) {
  std::scoped_lock lock(mu_);
  int64_t id = next_++;
  watchers_[id] = std::move(fn);
  return [this, id] {
    std::scoped_lock lock(mu_);
    watchers_.erase(id);
  };
}

void SystemMonitor::Attach(framework::system::System& sys) {
  std::vector<framework::system::Remove> removes = {
      sys.OnSuspend([this] { Suspend(); }),
      sys.OnResume([this] { Resume(); }),
      sys.OnNetwork([this](framework::system::NetworkState s) { Network(s.online, s.metered); }),
  };
  // Locked only after subscribing, so a listener called during registration could still take mu_.
  std::scoped_lock lock(mu_);
  for (auto& r : removes) removes_.push_back(std::move(r));
}

void SystemMonitor::Suspend() {
  diag::Emit(diag::Power("suspend"));
  emit(playback::SystemEvent::kSystemSleep);
}

void SystemMonitor::Resume() {
  diag::Emit(diag::Power("resume"));
  emit(playback::SystemEvent::kSystemWake);
}

void SystemMonitor::Network(bool online, bool metered) {
  bool wasOnline, wasMetered;
  {
    std::scoped_lock lock(mu_);
    wasOnline = std::exchange(online_, online);
    wasMetered = std::exchange(metered_, metered);
  }
  if (wasOnline != online || wasMetered != metered) diag::Emit(diag::Network(online, "system"));
  // One event at most per call: offline and metered to online and unmetered gives kNetworkUp
  // alone.
  if (online && !wasOnline) {
    emit(playback::SystemEvent::kNetworkUp);
  } else if (!online && wasOnline) {
    emit(playback::SystemEvent::kNetworkDown);
  } else if (online && metered != wasMetered) {
    emit(playback::SystemEvent::kNetworkChanged);
  }
}

void SystemMonitor::emit(playback::SystemEvent ev) {
  std::vector<std::function<void(playback::SystemEvent)>> fns;
  {
    std::scoped_lock lock(mu_);
    fns.reserve(watchers_.size());
    // Copied because Watch and the remove functions lock mu_, which is not recursive. A watcher
    // removed during the round may still get this event.
    for (const auto& [id, fn] : watchers_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn(ev);
}

base::Context PauseOnDeviceLoss(std::shared_ptr<audioout::DeviceEvents> src,
                                std::shared_ptr<Pauser> pauser) {
  auto [done, finish] = base::WithCancel(base::Context::Background());
  diag::StartTask("shell.deviceLoss",
                  [src = std::move(src), pauser = std::move(pauser), finish = finish] {
                    for (;;) {
                      // This context is never cancelled, so only the closing of the queue ends the
                      // loop.
                      auto ev = src->Events().Pop(base::Context::Background());
                      if (!ev) break;  // the watcher stopped
                      diag::Emit(diag::OutputChange(routeHash(ev->New.ID), 0, 0, "defaultChanged"));
                      if (ev->Action == audioout::DeviceAction::kPause && pauser)
                        pauser->PauseIfPlaying();
                    }
                    finish();
                  });
  return done;
}

}  // namespace sonavel::shell
