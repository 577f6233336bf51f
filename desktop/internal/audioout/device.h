// The output device watcher: polls the desktop's default output device,
// wakes early when the sound server announces a change, and tells whether a
// change should pause playback (so that sound does not suddenly come out of
// the room's speakers when headphones go away).
//
//   auto src = audioout::pactl::Devices();     // on the desktop: audioout/pactl
//   auto w = audioout::DeviceWatcher::Watch(std::move(*src));     // 1 s polls
//   // the shell, on a thread of its own:
//   while (auto ev = w->Events().Pop(ctx)) if (ev->Action == DeviceAction::kPause) Pause();
//
// The first successful poll establishes the current device silently; every
// later change yields one event: pause when either side is unknown, or when
// headphones or a Bluetooth device give way to speakers; continue otherwise.
// A poll that fails changes nothing (a short failure of the sound server does
// not make an event by itself).
//
// Thread safety: every method may be called from any thread. `mu_` guards the
// current device and is never held while the source is asked or an event is
// sent. The source is used by the watcher's thread only, until Close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/sync.h"

namespace sonavel::audioout {

enum class DeviceKind : uint8_t {
  kUnknown = 0,
  kSpeakers = 1,
  kHeadphones = 2,
  kBluetooth = 3,
  kUSB = 4,
  kDisplay = 5,
  kNetwork = 6,
  kVirtual = 7,
  kExternal = 8,
};
// "unknown", "speakers", "headphones", "bluetooth", "usb", "display",
// "network", "virtual", "external"; any other value "invalid".
std::string_view String(DeviceKind k);

struct Device {
  std::string ID;    // unique per output: the sink name and the active port
  std::string Name;  // human readable
  DeviceKind Kind = DeviceKind::kUnknown;
  // The identifiers or the kinds differ (the name is not compared).
  bool Changed(const Device& other) const { return ID != other.ID || Kind != other.Kind; }
  friend bool operator==(const Device&, const Device&) = default;
};

enum class DeviceAction : uint8_t { kContinue = 0, kPause = 1 };
// "pause" for 1, "continue" for 0 and any other value.
std::string_view String(DeviceAction a);

struct DeviceEvent {
  uint64_t Seq = 0;  // 1 for a watcher's first event, then 2, 3, …
  Device Old, New;
  DeviceAction Action = DeviceAction::kContinue;
};

// A notice that the default device may have changed (or a tick).
struct ChangeNotice {};

// Where the watcher learns the default output. Used by one thread at a time.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // The queue of change notices, or null (then polling alone). Taken once.
  virtual base::Queue<ChangeNotice>* Changes() = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<Device> DefaultOutput() = 0;
};

// What the shell reads.
class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  // Room for 8; closed when the watcher stops.
  virtual base::Queue<DeviceEvent>& Events() = 0;
};

class DeviceWatcher final : public DeviceEvents {
 public:
  // Starts the watcher's thread and returns at once. Without a tick queue, a
  // ticker on `clock` with `period` (1 s when zero or negative) supplies the
  // ticks. After each round a notice is offered on `polled` (when given)
  // without waiting.
  static std::unique_ptr<DeviceWatcher> Watch(std::unique_ptr<DeviceSource> src,
                                              base::Duration period = base::Duration::zero(),
                                              base::Queue<ChangeNotice>* ticks = nullptr,
                                              base::Queue<ChangeNotice>* polled = nullptr,
                                              base::Clock& clock = base::SystemClock());
  ~DeviceWatcher() override;

  base::Queue<DeviceEvent>& Events() override { return events_; }
  // The last default device seen, when one is known.
  std::optional<Device> Current() const;
  // Once: stops the thread, waits for it, closes the source and keeps its
  // error; every call returns that error.
  base::Error Close();

 private:
  DeviceWatcher(std::unique_ptr<DeviceSource> src, base::Queue<ChangeNotice>* polled);
  void Run(base::Queue<ChangeNotice>* changes);
  bool Round();  // false: stop
  void Poke();
  void Forward(base::Queue<ChangeNotice>* q);

  std::unique_ptr<DeviceSource> src_;
  base::Queue<ChangeNotice>* const polled_;
  base::Queue<DeviceEvent> events_{8};
  base::Context stop_;
  base::CancelFunc stopCancel_;
  std::unique_ptr<base::TaskGroup> tasks_;  // the watcher and its forwarders
  base::Timer ticker_;
  std::once_flag once_;
  base::Error err_;  // set once by Close

  // The period of the ticker the watcher's thread keeps itself (on the
  // system clock); zero with a tick queue or a timer of another clock.
  base::Duration period_{};
  std::mutex wakeMu_;
  std::condition_variable wake_;  // a poke, a stop
  bool poked_ = false;            // guarded by wakeMu_

  mutable std::mutex mu_;
  Device cur_;        // guarded by mu_
  bool ok_ = false;   // guarded by mu_
  uint64_t seq_ = 0;  // the watcher's thread only
};

// ---- the PulseAudio source ----
// audioout/pactl fills these from the sound server's `pactl`.

// The default sink as `pactl` describes it (all texts, empty when absent).
struct SinkInfo {
  std::string Name, Description, Port, PortType, Bus, API, FormFactor;
};

// The `pactl subscribe` listener: coalesced change notices (room for one).
class SinkListener {
 public:
  virtual ~SinkListener() = default;
  virtual base::Queue<ChangeNotice>& Changes() = 0;
  virtual base::Error Close() = 0;
};

// The Linux device source: the default sink through `defaultSink` (its error
// unchanged), change notices from the listener (or none without one).
std::unique_ptr<DeviceSource> PulseDevices(std::function<base::Result<SinkInfo>()> defaultSink,
                                           std::unique_ptr<SinkListener> listener);

// ID: the sink name, then "#" and the port when there is one; Name: the
// description; Kind: ClassifyPulse.
Device DeviceFromSink(const SinkInfo& s);

// The kind of a sink from its port type and device properties (compared in
// lower case; the first rule that matches decides).
DeviceKind ClassifyPulse(std::string_view portType, std::string_view bus, std::string_view api,
                         std::string_view formFactor);

}  // namespace sonavel::audioout
