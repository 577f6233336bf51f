// How the state of the machine reaches the program. The SystemMonitor turns
// the framework's suspend, resume and network notifications into system
// events (sleep, wake, network up, network down, network changed) for every
// watcher: the playback coordinator, which reconnects or waits, and the
// shell, which refreshes. PauseOnDeviceLoss pauses playback when the
// default output device goes away.
//
//   auto monitor = std::make_shared<shell::SystemMonitor>();   // online, unmetered
//   coordinator = playback::New({..., .System = monitor.get()});
//   monitor->Attach(desktopSystem);                 // once the framework runs
//   auto stop = monitor->Watch([](playback::SystemEvent ev) { ... });
//   base::Context done = shell::PauseOnDeviceLoss(watcher, facade);
//
// A network notification that repeats the known state emits nothing; going
// offline and coming back is down then up (never "changed"); a metered
// change while offline is logged and stored but emits no system event.
//
// Thread safety: every method from any thread. The monitor's lock guards
// only its own fields; watchers are called after it is released, so a
// watcher may add or remove watchers (effective from the next event). The
// order among watchers is not fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "audioout/device.h"
#include "base/context.h"
#include "framework/system/system.h"
#include "playback/session.h"
#include "playback/types.h"

namespace sonavel::shell {

class SystemMonitor final : public playback::SystemMonitor {
 public:
  SystemMonitor() = default;
  // Ends the subscriptions of Attach.
  ~SystemMonitor() override;
  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  // Adds a watcher; the result removes it (removing twice is harmless). The
  // monitor must outlive the remove functions it gives.
  std::function<void()> Watch(std::function<void(playback::SystemEvent)> fn) override;
  // Subscribes to the system's suspend, resume and network notifications.
  // `sys` must outlive the monitor.
  void Attach(framework::system::System& sys);

  // The notifications, as Attach's listeners deliver them.
  // "power" (suspend), then sleep.
  void Suspend();
  // "power" (resume), then wake.
  void Resume();
  // A "network" event when either flag changed, then up, down or changed.
  void Network(bool online, bool metered);

 private:
  void emit(playback::SystemEvent ev);

  std::mutex mu_;
  int64_t next_ = 0;  // guarded by mu_
  std::unordered_map<int64_t, std::function<void(playback::SystemEvent)>> watchers_;  // mu_
  bool online_ = true;                              // guarded by mu_
  bool metered_ = false;                            // guarded by mu_
  std::vector<framework::system::Remove> removes_;  // guarded by mu_
};

// What device loss pauses: the command facade, which pauses only while
// playing.
class Pauser {
 public:
  virtual ~Pauser() = default;
  virtual void PauseIfPlaying() = 0;
};

// Starts the task "shell.deviceLoss", which reads the source's device
// events until its queue closes: each one is logged as "output_change" with
// the new device's routeHash (sample rate and channels 0, reason
// "defaultChanged"), and one whose action is pause calls PauseIfPlaying.
// The returned context ends when the source has ended.
base::Context PauseOnDeviceLoss(std::shared_ptr<audioout::DeviceEvents> src,
                                std::shared_ptr<Pauser> pauser);

}  // namespace sonavel::shell
