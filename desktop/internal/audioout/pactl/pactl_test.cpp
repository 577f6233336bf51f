#include "audioout/pactl/pactl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"

namespace sonavel::audioout::pactl {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::PulseServer;

// Pops within `d`, or nullopt.
template <class T>
std::optional<T> PopWithin(base::Queue<T>& q, base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), d);
  auto r = q.Pop(ctx);
  cancel();
  return r ? std::optional<T>(std::move(*r)) : std::nullopt;
}

TEST(PactlDevicesTest, TheWatcherHearsTheDefaultSinkSwitch) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_SKIP_UNLESS_PROGRAM("pactl");
  auto pulse = PulseServer::Start();
  if (!pulse) GTEST_SKIP() << "pulseaudio cannot start here: " << pulse.error().Text();
  pulse->SetEnv();
  auto loaded = pulse->Pactl({"load-module", "module-null-sink", "sink_name=second",
                              "sink_properties=device.description=Second"});
  ASSERT_THAT(loaded, IsOk());
  ASSERT_EQ(loaded->exitCode, 0) << loaded->err;

  auto src = Devices();
  ASSERT_THAT(src, IsOk());
  // No ticks ever come: only the sound server's notices wake the watcher.
  base::Queue<ChangeNotice> ticks(1), polled(8);
  auto w = DeviceWatcher::Watch(std::move(*src), base::Duration::zero(), &ticks, &polled);
  ASSERT_TRUE(PopWithin(polled, 30s)) << "the watcher's first round never ended";
  ASSERT_TRUE(w->Current().has_value());
  ASSERT_EQ(w->Current()->ID, "testsink");

  // `pactl subscribe` listens a moment after it starts and a switch before
  // that goes unheard: switch back and forth until one is told.
  std::optional<DeviceEvent> ev;
  for (int i = 0; i < 10 && !ev; ++i) {
    auto r = pulse->Pactl({"set-default-sink", i % 2 == 0 ? "second" : "testsink"});
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->exitCode, 0) << r->err;
    ev = PopWithin(w->Events(), 3s);
  }
  ASSERT_TRUE(ev.has_value()) << "no device change reported";
  EXPECT_EQ(ev->Seq, 1u);
  EXPECT_EQ(ev->Old.ID, "testsink");
  EXPECT_EQ(ev->New.ID, "second");
  EXPECT_EQ(ev->New.Name, "Second");
  EXPECT_FALSE(w->Close());
}

}  // namespace
}  // namespace sonavel::audioout::pactl
