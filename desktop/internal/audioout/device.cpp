/*
 * Watches the default output device and reports each change as an event that says whether playback
 * should pause or go on. One task asks the source for the device, compares it with the last one
 * seen and queues an event; ticks and change notices merely set a flag that wakes this task. mu_
 * guards the current device, wakeMu_ the flag and the ticker. The second half builds a source from
 * PulseAudio sinks and sorts them into device kinds.
 */
#include "audioout/device.h"

#include <algorithm>
#include <cctype>

namespace sonavel::audioout {

std::string_view String(DeviceKind k) {
  switch (k) {
    case DeviceKind::kUnknown:
      return "unknown";
    case DeviceKind::kSpeakers:
      return "speakers";
    case DeviceKind::kHeadphones:
      return "headphones";
    case DeviceKind::kBluetooth:
      return "bluetooth";
    case DeviceKind::kUSB:
      return "usb";
    case DeviceKind::kDisplay:
      return "display";
    case DeviceKind::kNetwork:
      return "network";
    case DeviceKind::kVirtual:
      return "virtual";
    case DeviceKind::kExternal:
      return "external";
  }
  return "invalid";
}

std::string_view String(DeviceAction a) { return a == DeviceAction::kPause ? "pause" : "continue"; }

namespace {

// Pauses when sound would move from personal listening to the open room: headphones or Bluetooth
// to speakers. Speakers to headphones continues, as does USB to speakers. An unknown kind on
// either side pauses, since the move can't be ruled out.
DeviceAction Decide(const Device& prev, const Device& next) {
  if (prev.Kind == DeviceKind::kUnknown || next.Kind == DeviceKind::kUnknown) {
    return DeviceAction::kPause;
  }
  bool personal = prev.Kind == DeviceKind::kHeadphones || prev.Kind == DeviceKind::kBluetooth;
  if (personal && next.Kind == DeviceKind::kSpeakers) return DeviceAction::kPause;
  return DeviceAction::kContinue;
}

}  // namespace

// ---- the watcher ----

DeviceWatcher::DeviceWatcher(std::unique_ptr<DeviceSource> src, base::Queue<ChangeNotice>* polled)
    : src_(std::move(src)), polled_(polled) {
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  stop_ = stop;
  stopCancel_ = cancel;
  tasks_ = std::make_unique<base::TaskGroup>(stop_);
}

std::unique_ptr<DeviceWatcher> DeviceWatcher::Watch(std::unique_ptr<DeviceSource> src,
                                                    base::Duration period,
                                                    base::Queue<ChangeNotice>* ticks,
                                                    base::Queue<ChangeNotice>* polled,
                                                    base::Clock& clock) {
  std::unique_ptr<DeviceWatcher> w(new DeviceWatcher(std::move(src), polled));
  base::Queue<ChangeNotice>* changes = w->src_->Changes();
  DeviceWatcher* self = w.get();
  // Three ways to get ticks: the caller's queue, a timed wait inside Run for the system clock, or
  // a re-arming timer for another clock. period_ is set only for the second.
  if (ticks) {
    w->tasks_->Start("audioout.devices.ticks", [self, ticks] { self->Forward(ticks); });
  } else {
    if (period <= base::Duration::zero()) period = std::chrono::seconds(1);
    if (&clock == &base::SystemClock()) {
      // The watcher's own thread keeps the ticker, as a timed wait: a tick
      // wakes that thread alone, where a timer would wake the clock's
      // thread and a callback worker as well, every second of the
      // program's life.
      w->period_ = period;
    } else {
      // A ticker: each tick re-arms its timer (the handle is read and
      // written under wakeMu_, and not re-armed once the watcher stops).
      std::scoped_lock lock(self->wakeMu_);
      self->ticker_ = clock.AfterFunc(period, [self, period] {
        // Poke takes wakeMu_ itself, so it must be called before the lock below.
        self->Poke();
        std::scoped_lock lock(self->wakeMu_);
        if (!self->stop_.Done()) self->ticker_.Reset(period);
      });
    }
  }
  if (changes) {
    w->tasks_->Start("audioout.devices.changes", [self, changes] { self->Forward(changes); });
  }
  // Started last, once the way it gets its ticks is settled, because Run reads period_ without a
  // lock.
  w->tasks_->Start("audioout.devices", [self, changes] { self->Run(changes); });
  return w;
}

DeviceWatcher::~DeviceWatcher() { base::Ignore(Close()); }

void DeviceWatcher::Poke() {
  std::scoped_lock lock(wakeMu_);
  // A flag and not a count: several pokes during one round lead to a single further round.
  poked_ = true;
  wake_.notify_all();
}

// Turns notices on a queue into pokes until the watcher stops.
void DeviceWatcher::Forward(base::Queue<ChangeNotice>* q) {
  while (q->Pop(stop_)) Poke();
}

std::optional<Device> DeviceWatcher::Current() const {
  std::scoped_lock lock(mu_);
  // Empty until the first query has succeeded; later failures keep the last known device.
  if (!ok_) return std::nullopt;
  return cur_;
}

bool DeviceWatcher::Round() {
  base::Result<Device> d = src_->DefaultOutput();
  // A failed query leaves cur_ as it was, so the next success is compared with the last device
  // really seen.
  if (d) {
    Device prev;
    bool had;
    {
      std::scoped_lock lock(mu_);
      prev = cur_;
      had = ok_;
      cur_ = *d;
      ok_ = true;
    }
    // The first device found is only recorded, because there is nothing to compare it with.
    if (had && prev.Changed(*d)) {
      DeviceEvent ev{++seq_, prev, *d, Decide(prev, *d)};
      // Pushed without holding mu_, so Current still answers while this waits for room in the
      // queue.
      if (!events_.Push(stop_, std::move(ev))) return false;  // stopped while the queue was full
    }
  }
  // Sent after failed and unchanged rounds too; TryPush keeps a full queue from holding up the
  // watcher.
  if (polled_) base::Ignore(polled_->TryPush(ChangeNotice{}));
  return true;
}

void DeviceWatcher::Run(base::Queue<ChangeNotice>*) {
  using Steady = std::chrono::steady_clock;
  Steady::time_point tick = Steady::now() + period_;
  // The first round runs at once, before any tick, so Current need not wait a whole period.
  while (Round()) {
    std::unique_lock lock(wakeMu_);
    while (!poked_) {
      if (stop_.Done()) {
        lock.unlock();
        events_.Close();
        return;
      }
      // No period of its own: sleeps until a poke or the stop, and loops to check both again after
      // a spurious wake-up.
      if (period_ <= base::Duration::zero()) {
        wake_.wait(lock);
        continue;
      }
      const Steady::time_point now = Steady::now();
      if (now >= tick) {
        // A tick missed while a round ran is not made up, as a ticker
        // drops the ticks nobody took.
        tick += period_;
        // With a period of 1 s and a tick due at 5.0, waking at 5.2 sets the next to 6.0, which
        // keeps the beat. Waking at 7.3 finds 6.0 already past and sets 8.3.
        if (tick <= now) tick = now + period_;
        break;
      }
      wake_.wait_until(lock, tick);
    }
    // Cleared before the next round starts, under the lock, so a notice that arrives while the
    // round is querying causes another one.
    poked_ = false;
  }
  events_.Close();
}

base::Error DeviceWatcher::Close() {
  std::call_once(once_, [this] {
    {
      std::scoped_lock lock(wakeMu_);
      // Stopping under wakeMu_ means Run either sees it before it sleeps or is woken by the
      // notify, and the ticker's callback can't re-arm after the Stop.
      stopCancel_();
      ticker_.Stop();
      wake_.notify_all();
    }
    base::Ignore(tasks_->Wait());
    // Outside wakeMu_, because a callback still running needs that lock to finish.
    ticker_.StopAndWait();
    // The source is closed only after the tasks have ended, as Run queries it and Forward may read
    // its queue. The error is kept, so later calls return the same one.
    err_ = src_->Close();
  });
  return err_;
}

// ---- PulseAudio ----

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool OneOf(const std::string& s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

class PulseDeviceSource final : public DeviceSource {
 public:
  PulseDeviceSource(std::function<base::Result<SinkInfo>()> query,
                    std::unique_ptr<SinkListener> listener)
      : query_(std::move(query)), listener_(std::move(listener)) {}
  base::Queue<ChangeNotice>* Changes() override {
    // Without a listener there is no queue, and the watcher then relies on its ticks alone.
    return listener_ ? &listener_->Changes() : nullptr;
  }
  base::Error Close() override { return listener_ ? listener_->Close() : base::Error(); }
  base::Result<Device> DefaultOutput() override {
    SONAVEL_ASSIGN_OR_RETURN(SinkInfo s, query_());
    return DeviceFromSink(s);
  }

 private:
  std::function<base::Result<SinkInfo>()> query_;
  std::unique_ptr<SinkListener> listener_;
};

}  // namespace

std::unique_ptr<DeviceSource> PulseDevices(std::function<base::Result<SinkInfo>()> defaultSink,
                                           std::unique_ptr<SinkListener> listener) {
  return std::make_unique<PulseDeviceSource>(std::move(defaultSink), std::move(listener));
}

Device DeviceFromSink(const SinkInfo& s) {
  Device d;
  // The port is part of the ID, so two ports of one sink count as different devices: sink "a" with
  // port "b" becomes "a#b".
  d.ID = s.Port.empty() ? s.Name : s.Name + "#" + s.Port;
  d.Name = s.Description;
  d.Kind = ClassifyPulse(s.PortType, s.Bus, s.API, s.FormFactor);
  return d;
}

// The first match wins, so the order matters. A Bluetooth headset is Bluetooth, a USB headset is
// headphones, and a USB sink whose port is a speaker is speakers. Comparison ignores case.
DeviceKind ClassifyPulse(std::string_view portType, std::string_view bus, std::string_view api,
                         std::string_view formFactor) {
  std::string port = Lower(portType), b = Lower(bus), a = Lower(api), ff = Lower(formFactor);
  if (b == "bluetooth" || a.starts_with("bluez") || port == "bluetooth") {
    return DeviceKind::kBluetooth;
  }
  if (OneOf(port, {"handset", "headset", "earpiece", "handsfree", "headphones"})) {
    return DeviceKind::kHeadphones;
  }
  if (OneOf(ff, {"handset", "headset", "headphone", "hands-free"})) return DeviceKind::kHeadphones;
  if (port == "hdmi" || port == "tv" || ff == "tv") return DeviceKind::kDisplay;
  if (port == "speaker") return DeviceKind::kSpeakers;
  if (b == "usb" || port == "usb") return DeviceKind::kUSB;
  if (port == "network") return DeviceKind::kNetwork;
  if (OneOf(port, {"aux", "hifi", "line", "spdif", "analog"})) return DeviceKind::kExternal;
  // The form factor "speaker" counts only when the bus and port have decided nothing: on the USB
  // bus such a sink has already been classed as USB.
  if (ff == "speaker" || ff == "internal") return DeviceKind::kSpeakers;
  return DeviceKind::kUnknown;
}

}  // namespace sonavel::audioout
