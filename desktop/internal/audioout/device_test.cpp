/*
 * Exercises the device watcher, the PulseAudio source and the device texts without a sound server.
 * A fake source stands in for the desktop: the test sets its current device, the watcher's thread
 * polls it, and the resulting events are read back and checked. A test first stores the device,
 * then wakes the watcher by a tick, a change notice or a clock, then waits for the poll notice or
 * for an event. That order makes the outcome independent of thread scheduling, since the notice
 * comes after the round it reports.
 */
#include "audioout/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::audioout {
namespace {

using namespace std::chrono_literals;

// A device source whose default output the test sets.
class FakeDevices final : public DeviceSource {
 public:
  // With false, Changes returns null and the watcher has to rely on ticks alone.
  explicit FakeDevices(bool withChanges) : withChanges_(withChanges) {}
  base::Queue<ChangeNotice>* Changes() override { return withChanges_ ? &changes : nullptr; }
  // The error is deliberate: the tests recognise its text in what the watcher's Close returns,
  // which shows that the source's error is kept.
  base::Error Close() override {
    ++closes;
    return base::Error::New("fake: closed");
  }
  base::Result<Device> DefaultOutput() override {
    std::scoped_lock lock(mu);
    if (!current) return base::Error::New("linux: no default sink");
    return *current;
  }
  // nullopt makes the following polls fail. The lock is needed because the test's thread writes
  // here while the watcher's thread reads in DefaultOutput.
  void Set(std::optional<Device> d) {
    std::scoped_lock lock(mu);
    current = std::move(d);
  }
  base::Queue<ChangeNotice> changes{1};
  // Counts calls, so that a second Close of the watcher can be shown not to reach the source
  // again.
  std::atomic<int> closes{0};

 private:
  bool withChanges_;
  std::mutex mu;
  std::optional<Device> current;
};

// The same sink and name as kPhones, with another port in the ID and another kind, as when a plug
// goes into the built-in jack.
const Device kSpeakers{"alsa_output.pci#analog-output-speaker", "Built-in Audio",
                       DeviceKind::kSpeakers};
const Device kPhones{"alsa_output.pci#analog-output-headphones", "Built-in Audio",
                     DeviceKind::kHeadphones};
const Device kHeadset{"bluez_sink.00_11", "WH-1000", DeviceKind::kBluetooth};
const Device kOdd{"weird_sink", "Something", DeviceKind::kUnknown};
const Device kUsb{"usb_dac", "DAC", DeviceKind::kUSB};

// Drives a watcher round by round: a tick, then the round's poll notice.
struct Rig {
  // Owned by the watcher, so valid only while `w` lives.
  FakeDevices* src;
  base::Queue<ChangeNotice> ticks{1}, polled{1};
  // Declared after the queues and therefore destroyed before them: the watcher holds plain
  // pointers to both.
  std::unique_ptr<DeviceWatcher> w;
  explicit Rig(std::optional<Device> first) {
    auto s = std::make_unique<FakeDevices>(false);
    src = s.get();
    // Set before the watcher starts, so that the first poll already finds this device; waiting for
    // that poll below makes it the silent starting point of every test using the rig.
    src->Set(first);
    w = DeviceWatcher::Watch(std::move(s), 0s, &ticks, &polled);
    Polled();
  }
  void Polled() {
    // The limit turns a watcher that never polls into a failed expectation instead of a test that
    // hangs.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
    EXPECT_TRUE(polled.Pop(ctx).has_value());
    cancel();
  }
  void Round(std::optional<Device> d) {
    // The device must be in place before the tick, or the round could still read the old one.
    src->Set(std::move(d));
    EXPECT_TRUE(ticks.Push(base::Context::Background(), ChangeNotice{}).has_value());
    Polled();
  }
  std::vector<DeviceEvent> Take() {
    std::vector<DeviceEvent> out;
    while (auto e = w->Events().TryPop()) out.push_back(*e);
    return out;
  }
};

// Speakers to headphones and back gives two events: number 1 continues, number 2 pauses. The
// second Close returns the stored error while the source's count stays at 1.
TEST(DeviceWatcher, PlugAndUnplugHeadphones) {
  Rig r(kSpeakers);
  EXPECT_TRUE(r.Take().empty());  // the first poll is silent
  EXPECT_EQ(r.w->Current(), kSpeakers);
  r.Round(kPhones);
  r.Round(kSpeakers);
  std::vector<DeviceEvent> ev = r.Take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Seq, 1u);
  EXPECT_EQ(ev[0].Old, kSpeakers);
  EXPECT_EQ(ev[0].New, kPhones);
  EXPECT_EQ(ev[0].Action, DeviceAction::kContinue);
  EXPECT_EQ(ev[1].Seq, 2u);
  EXPECT_EQ(ev[1].Action, DeviceAction::kPause);
  EXPECT_THAT(r.w->Close(), ::sonavel::testing::ErrorHasText("fake: closed"));
  EXPECT_THAT(r.w->Close(), ::sonavel::testing::ErrorHasText("fake: closed"));
  EXPECT_EQ(r.src->closes, 1);
  EXPECT_TRUE(r.w->Events().Closed());
}

TEST(DeviceWatcher, WhatCountsAsAChange) {
  Rig r(kSpeakers);
  Device otherPort = kSpeakers;
  otherPort.ID = "alsa_output.pci#analog-output-lineout";
  r.Round(otherPort);  // the same sink, another port: a change
  // ID and kind equal those of the device before, so no event follows, yet Current takes over the
  // new name.
  Device renamed = otherPort;
  renamed.Name = "Renamed";
  r.Round(renamed);                    // the description alone: nothing
  r.Round(std::nullopt);               // a failed poll: nothing, the device stays
  EXPECT_EQ(r.w->Current(), renamed);  // the last device seen, name included
  r.Round(renamed);                    // identical to the last seen: nothing
  std::vector<DeviceEvent> ev = r.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].New.ID, otherPort.ID);
}

TEST(DeviceWatcher, Actions) {
  struct Case {
    Device from, to;
    DeviceAction want;
  } cases[] = {
      {kSpeakers, kPhones, DeviceAction::kContinue}, {kPhones, kHeadset, DeviceAction::kContinue},
      {kPhones, kSpeakers, DeviceAction::kPause},    {kHeadset, kSpeakers, DeviceAction::kPause},
      {kUsb, kSpeakers, DeviceAction::kContinue},    {kSpeakers, kOdd, DeviceAction::kPause},
      {kOdd, kSpeakers, DeviceAction::kPause},       {kSpeakers, kUsb, DeviceAction::kContinue},
  };
  for (const Case& c : cases) {
    // A fresh rig per case: the first poll takes `from` silently, so the one event must come from
    // the step to `to`.
    Rig r(c.from);
    r.Round(c.to);
    std::vector<DeviceEvent> ev = r.Take();
    ASSERT_EQ(ev.size(), 1u) << c.from.ID << " → " << c.to.ID;
    EXPECT_EQ(ev[0].Action, c.want) << c.from.ID << " → " << c.to.ID;
  }
}

// A consumer that stops reading blocks the watcher once 8 events wait; Close
// still ends it.
TEST(DeviceWatcher, FullEventQueueAndClose) {
  auto s = std::make_unique<FakeDevices>(true);
  FakeDevices* src = s.get();
  src->Set(kSpeakers);
  base::Queue<ChangeNotice> polled(100);
  auto w = DeviceWatcher::Watch(std::move(s), 0s, nullptr, &polled);
  auto wait = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
    EXPECT_TRUE(polled.Pop(ctx).has_value());
    cancel();
  };
  wait();
  // Even rounds set headphones, odd ones speakers, so each of the 8 rounds is a change and the
  // last (i = 7) leaves speakers current.
  for (int i = 0; i < 8; ++i) {
    src->Set(i % 2 ? kSpeakers : kPhones);
    ASSERT_TRUE(src->changes.Push(base::Context::Background(), ChangeNotice{}).has_value());
    wait();  // change notices wake the watcher
  }
  EXPECT_EQ(w->Events().Size(), 8u);
  // A ninth change, for which the queue has no room. Close must return all the same, and the event
  // is not added: the size stays 8.
  src->Set(kPhones);
  ASSERT_TRUE(src->changes.Push(base::Context::Background(), ChangeNotice{}).has_value());
  EXPECT_THAT(w->Close(), ::sonavel::testing::ErrorHasText("fake: closed"));
  EXPECT_EQ(w->Events().Size(), 8u);
}

// Without change notices, polls come from a one-second ticker on the clock.
TEST(DeviceWatcher, PollsEverySecondWithoutNotices) {
  base::FakeClock clock;
  auto s = std::make_unique<FakeDevices>(false);
  FakeDevices* src = s.get();
  src->Set(kSpeakers);
  base::Queue<ChangeNotice> polled(1);
  auto w = DeviceWatcher::Watch(std::move(s), 0s, nullptr, &polled, clock);
  auto wait = [&] {
    // The time limit runs on the system clock, since the fake one moves only when the test
    // advances it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
    EXPECT_TRUE(polled.Pop(ctx).has_value());
    cancel();
  };
  wait();
  src->Set(kPhones);
  // Wait until the ticker's timer is registered before reading its deadline and advancing; the
  // zero period must have become 1 s.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_EQ(*clock.NextTimer() - clock.Monotonic(), 1s);
  clock.Advance(1s);
  wait();
  EXPECT_EQ(w->Events().Size(), 1u);
  clock.Advance(1s);  // the ticker goes on
  wait();
  base::Ignore(w->Close());
}

// On the system clock the ticker is the watcher's own: changes are still
// seen without notices, round after round.
TEST(DeviceWatcher, PollsOnTheSystemClockWithoutNotices) {
  // Read just once: later notices find the queue full and are dropped, which does not hold up the
  // watcher.
  base::Queue<ChangeNotice> polled(1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 60s);
  auto owned = std::make_unique<FakeDevices>(false);
  FakeDevices* src = owned.get();
  src->Set(kSpeakers);
  auto w = DeviceWatcher::Watch(std::move(owned), 0s, nullptr, &polled);
  ASSERT_TRUE(polled.Pop(ctx).has_value());
  src->Set(kPhones);
  auto ev = w->Events().Pop(ctx);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->New.ID, kPhones.ID);
  // Changed only after the headphones event has arrived; earlier, a poll could miss the headphones
  // altogether.
  src->Set(kSpeakers);
  ev = w->Events().Pop(ctx);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Action, DeviceAction::kPause);
  cancel();
  base::Ignore(w->Close());
}

// The table also pins the order of the rules: a Bluetooth port type wins over a USB bus, and a USB
// bus over a speaker form factor or an SPDIF port. Upper and mixed case match too, and without a
// port the ID carries no "#".
TEST(PulseDevices, FromSinks) {
  struct Case {
    SinkInfo s;
    std::string id;
    DeviceKind kind;
  } cases[] = {
      {{"alsa_output.pci", "Built-in", "analog-output-speaker", "Speaker", "pci", "ALSA",
        "internal"},
       "alsa_output.pci#analog-output-speaker",
       DeviceKind::kSpeakers},
      {{"alsa_output.pci", "Built-in", "analog-output-headphones", "Headphones", "", "", ""},
       "alsa_output.pci#analog-output-headphones",
       DeviceKind::kHeadphones},
      {{"bluez_sink.x", "Headset", "", "", "bluetooth", "", ""},
       "bluez_sink.x",
       DeviceKind::kBluetooth},
      {{"x", "", "", "", "", "BlueZ5", ""}, "x", DeviceKind::kBluetooth},
      {{"x", "", "p", "BLUETOOTH", "usb", "", "speaker"}, "x#p", DeviceKind::kBluetooth},
      {{"x", "", "", "", "", "", "Headset"}, "x", DeviceKind::kHeadphones},
      {{"x", "", "hdmi-output-0", "HDMI", "pci", "", ""}, "x#hdmi-output-0", DeviceKind::kDisplay},
      {{"x", "", "", "", "", "", "tv"}, "x", DeviceKind::kDisplay},
      {{"x", "", "", "", "usb", "", "speaker"}, "x", DeviceKind::kUSB},
      {{"x", "", "p", "Network", "", "", ""}, "x#p", DeviceKind::kNetwork},
      {{"x", "", "p", "Line", "", "", ""}, "x#p", DeviceKind::kExternal},
      {{"x", "", "p", "SPDIF", "usb", "", ""}, "x#p", DeviceKind::kUSB},
      {{"auto_null", "Dummy Output", "", "", "", "", ""}, "auto_null", DeviceKind::kUnknown},
  };
  for (const Case& c : cases) {
    Device d = DeviceFromSink(c.s);
    EXPECT_EQ(d.ID, c.id);
    EXPECT_EQ(d.Name, c.s.Description);
    EXPECT_EQ(d.Kind, c.kind) << c.id << " " << c.s.PortType << " " << c.s.Bus;
  }

  class Listener final : public SinkListener {
   public:
    base::Queue<ChangeNotice>& Changes() override { return q; }
    base::Error Close() override { return base::Error::New("listener: closed"); }
    base::Queue<ChangeNotice> q{1};
  };
  auto withListener = PulseDevices(
      [] {
        // Port is left empty, so the ID expected below is plain "s".
        return base::Result<SinkInfo>(SinkInfo{"s", "S"});
      },
      std::make_unique<Listener>());
  EXPECT_NE(withListener->Changes(), nullptr);
  EXPECT_THAT(withListener->Close(), ::sonavel::testing::ErrorHasText("listener: closed"));
  EXPECT_EQ(withListener->DefaultOutput()->ID, "s");
  // Without a listener there are no notices and nothing to close, so Close succeeds; the sink
  // function's error comes through with its text unchanged.
  auto alone = PulseDevices(
      [] { return base::Result<SinkInfo>(base::Error::New("linux: no default sink")); }, nullptr);
  EXPECT_EQ(alone->Changes(), nullptr);
  EXPECT_THAT(alone->Close(), ::sonavel::testing::IsOk());
  EXPECT_THAT(alone->DefaultOutput(), ::sonavel::testing::ErrorHasText("linux: no default sink"));
}

TEST(DeviceTexts, Names) {
  EXPECT_EQ(String(DeviceKind::kBluetooth), "bluetooth");
  EXPECT_EQ(String(DeviceKind::kVirtual), "virtual");
  // 9 is one past the last kind and 2, below, one past the last action: the first has a text of
  // its own, the second falls back to "continue".
  EXPECT_EQ(String(static_cast<DeviceKind>(9)), "invalid");
  EXPECT_EQ(String(DeviceAction::kPause), "pause");
  EXPECT_EQ(String(DeviceAction::kContinue), "continue");
  EXPECT_EQ(String(static_cast<DeviceAction>(2)), "continue");
}

}  // namespace
}  // namespace sonavel::audioout
