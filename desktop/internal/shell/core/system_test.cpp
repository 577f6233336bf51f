// The system monitor fed by the framework from a fake logind and
// NetworkManager on a private bus (they own their names and send the
// signals themselves), device loss over a real PulseAudio server, and the
// system check's pieces.

#include "shell/core/system_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <set>

#include "audioout/pactl/pactl.h"
#include "base/dbus/properties.h"
#include "shell/core/commands.h"
#include "shell/core/fault.h"
#include "shell/core/system_check.h"
#include "shell/fakes_test.h"
#include "testing/peers.h"
#include "testing/pulse.h"

namespace sonavel::shell {
namespace {

namespace dbus = base::dbus;
using namespace std::chrono_literals;
using dbus::Value;
using playback::State;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The framework's listeners run here, in order, when the test says.
struct Posted {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  // The returned function keeps a pointer to this object, so a Posted must outlive the system it
  // is given to.
  framework::system::PostFn Fn() {
    return [this](std::function<void()> f) {
      std::scoped_lock lock(mu);
      q.push_back(std::move(f));
      cv.notify_all();
    };
  }
  // Waits up to 30 s for one posted function and returns false if none came. The function runs
  // after the lock is released, so it may post again without a deadlock.
  bool RunOne() {
    std::function<void()> f;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 30s, [&] { return !q.empty(); })) return false;
      f = std::move(q.front());
      q.pop_front();
    }
    f();
    return true;
  }
};

// Gives "-" for an absent attribute and "?" for one that is neither string nor bool, so either
// shows up in a failed comparison instead of stopping the test.
std::string Text(const diag::Event& e, const char* key) {
  auto v = e.Attr(key);
  if (!v) return "-";
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  if (auto* b = std::get_if<bool>(&*v)) return *b ? "true" : "false";
  return "?";
}

TEST(SystemMonitorTest, EventsFromLogindAndNetworkManager) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  auto bus = ::sonavel::testing::DbusSession::Start();
  ASSERT_THAT(bus, IsOk());
  auto client = dbus::Connection::OpenAddress(bus->Address());
  auto logind = dbus::Connection::OpenAddress(bus->Address());
  auto nm = dbus::Connection::OpenAddress(bus->Address());
  ASSERT_TRUE(client && logind && nm);
  auto o1 = logind->AddObject("/org/freedesktop/login1",
                              [](const dbus::Message&) { return dbus::Reply::Unhandled(); });
  ASSERT_TRUE(o1);
  ASSERT_TRUE(logind->RequestName("org.freedesktop.login1", 4));
  auto o2 = nm->AddObject("/org/freedesktop/NetworkManager", [](const dbus::Message& m) {
    // A property Get carries the interface name first and the property name second, hence args[1]
    // below.
    if (m.member != "Get") return dbus::Reply::Unhandled();
    // Online (70) and not metered (4) at start.
    uint32_t v = m.args[1].AsString() == "State" ? 70 : 4;
    return dbus::Reply::Return({Value::Variant(Value::Uint32(v))});
  });
  ASSERT_TRUE(o2);
  ASSERT_TRUE(nm->RequestName("org.freedesktop.NetworkManager", 4));

  testfakes::Faults faults;
  Posted posted;
  auto sys = framework::system::NewDesktopSystem({.system = &*client, .post = posted.Fn()});
  // Declared after sys and therefore destroyed before it, which Attach requires: the destructor
  // still calls the remove functions sys gave out.
  SystemMonitor monitor;
  monitor.Attach(*sys);
  std::vector<int> events;
  // Events are kept as plain numbers; the steps below expect 1 for sleep, 2 for wake, 3 for
  // network up, 4 for down and 5 for changed.
  auto stop = monitor.Watch([&](playback::SystemEvent e) { events.push_back(int(e)); });
  // A watcher that adds and removes watchers from inside a call.
  std::function<void()> extra;
  auto stop2 = monitor.Watch([&](playback::SystemEvent) {
    // On the first event extra is empty, so a watcher is only added; each later event removes the
    // previous one and adds another. Both calls lock the monitor's mutex, so this would hang if
    // emit held it while calling watchers.
    if (extra) extra();
    extra = monitor.Watch([](playback::SystemEvent) {});
  });

  auto sleep = [&](bool on) {
    return logind->Emit({.path = "/org/freedesktop/login1",
                         .interface = "org.freedesktop.login1.Manager",
                         .member = "PrepareForSleep",
                         .args = {Value::Bool(on)}});
  };
  auto net = [&](std::vector<std::pair<std::string, Value>> props) {
    return nm->Emit({.path = "/org/freedesktop/NetworkManager",
                     .interface = "org.freedesktop.DBus.Properties",
                     .member = "PropertiesChanged",
                     .args = dbus::PropertiesChangedArgs("org.freedesktop.NetworkManager", props)});
  };
  struct Step {
    const char* name;
    std::function<base::Result<void>()> send;
    std::vector<int> events;  // system events after it
  };
  // The order matters, because each step starts from the flags the last one left. The metered flag
  // set while offline is cleared by the same signal that brings the network back, so two flags
  // change there but only "up" is expected. The last step leaves the monitor online and metered.
  const Step steps[] = {
      {"sleep", [&] { return sleep(true); }, {1}},
      {"wake", [&] { return sleep(false); }, {2}},
      {"offline",
       [&] {
         return net({{"State", Value::Uint32(20)}});
       },
       {4}},
      {"metered while offline",
       [&] {
         return net({{"Metered", Value::Uint32(1)}});
       },
       {}},
      {"back online unmetered",
       [&] {
         return net({{"State", Value::Uint32(70)}, {"Metered", Value::Uint32(4)}});
       },
       {3}},
      {"metered while online",
       [&] {
         return net({{"Metered", Value::Uint32(1)}});
       },
       {5}},
  };
  for (const Step& s : steps) {
    ASSERT_THAT(s.send(), IsOk()) << s.name;
    // The listener runs here, on the test's own thread, so events needs no lock and is complete
    // when the next line reads it.
    ASSERT_TRUE(posted.RunOne()) << s.name;
    EXPECT_EQ(events, s.events) << s.name;
    events.clear();
  }
  // A notification that repeats the known state emits nothing at all.
  monitor.Network(true, true);
  EXPECT_THAT(events, IsEmpty());

  std::vector<std::string> logged;
  for (const diag::Event& e : faults.Events("power")) logged.push_back("power " + Text(e, "state"));
  // The log folds repeats of one event into one line with a count.
  for (const diag::Event& e : faults.Events("network")) {
    // The offline count of 2 is the loss of the network plus the metered change while offline,
    // which is logged although it emits no event. The online count of 2 is the return plus the
    // later metered change; the repeated notification adds nothing.
    logged.push_back("network " + Text(e, "online") + " " + Text(e, "source") + " x" +
                     std::to_string(e.Repeat));
  }
  EXPECT_THAT(logged, ElementsAre("power suspend", "power resume", "network false system x2",
                                  "network true system x2"));
  stop();
  stop();  // twice is harmless
  stop2();
  // The monitor still emits here, and the last watcher kept in extra still gets it; only the two
  // stopped watchers must stay silent.
  monitor.Suspend();
  EXPECT_THAT(events, IsEmpty());
}

class DeviceLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("pactl");
    auto pulse = ::sonavel::testing::PulseServer::Start();
    // A machine where the server cannot start skips the test instead of failing it.
    if (!pulse) GTEST_SKIP() << "pulseaudio cannot start here: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    // Must come before the test opens its device source, which is given no server address.
    pulse_->SetEnv();
  }
  std::optional<::sonavel::testing::PulseServer> pulse_;
};

TEST_F(DeviceLossTest, SwitchingTheDefaultSinkPausesAPlayingStation) {
  // The default can only move if there is a second sink to move to; the loop below alternates
  // between this one and "testsink".
  auto loaded = pulse_->Pactl({"load-module", "module-null-sink", "sink_name=secondsink",
                               "sink_properties=device.description=Second"});
  ASSERT_THAT(loaded, IsOk());
  ASSERT_EQ(loaded->exitCode, 0) << loaded->err;

  testfakes::Faults faults;
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto app = app::App::New({testfakes::St("st_1", "One")}, player);
  app->Select("st_1");
  // Checked first because PauseIfPlaying does nothing unless playback is running, and the test
  // would then wait for a pause that cannot come.
  ASSERT_EQ(app->Model().Playback.State, State::kPlaying);

  auto src = audioout::pactl::Devices();
  ASSERT_THAT(src, IsOk());
  // Declared before the watcher, which is handed pointers to both queues.
  base::Queue<audioout::ChangeNotice> ticks(1), polled(8);
  std::shared_ptr<audioout::DeviceWatcher> watcher =
      audioout::DeviceWatcher::Watch(std::move(*src), base::Duration::zero(), &ticks, &polled);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
    ASSERT_TRUE(polled.Pop(ctx)) << "the watcher's first round never ended";
    cancel();
  }
  // The facade, telling the test when device loss paused.
  struct Telling final : Pauser {
    std::shared_ptr<CommandFacade> f;
    base::Queue<int> paused{8};
    void PauseIfPlaying() override {
      // The facade is called before the push, so once the test pops the entry the pause has
      // already been asked for.
      f->PauseIfPlaying();
      (void)paused.TryPush(1);
    }
  };
  auto pauser = std::make_shared<Telling>();
  pauser->f = legacyFacade(*app);
  base::Context done = PauseOnDeviceLoss(watcher, pauser);

  // `pactl subscribe` listens a moment after it starts and a switch before
  // that goes unheard: switch back and forth until playback pauses.
  bool heard = false;
  // Even tries choose "secondsink" and odd ones "testsink", so each try changes the default from
  // the one before. With 3 s per try, the waiting ends after about a minute at worst.
  for (int i = 0; i < 20 && !heard; ++i) {
    auto r = pulse_->Pactl({"set-default-sink", i % 2 == 0 ? "secondsink" : "testsink"});
    ASSERT_THAT(r, IsOk());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 3s);
    heard = pauser->paused.Pop(ctx).has_value();
    cancel();
  }
  ASSERT_TRUE(heard) << "no device change paused playback";
  // Closing has to come before the wait: it ends the event queue, which lets the task leave its
  // loop and finish the context. Without it, done would never end.
  EXPECT_FALSE(watcher->Close());
  done.Wait();  // the source ended: the task closed its signal
  EXPECT_EQ(app->Model().Playback.State, State::kPaused);
  // A single "Pause" is expected even if several switches were heard, because later ones find
  // playback already paused.
  EXPECT_THAT(player->Calls(), ElementsAre("Play st_1", "Pause"));

  // Read after done has ended, so every event the task logged is already there.
  auto changes = faults.Events("output_change");
  ASSERT_FALSE(changes.empty());
  for (const diag::Event& e : changes) {
    std::string hash = Text(e, "routeHash");
    EXPECT_EQ(Text(e, "reason"), "defaultChanged");
    // Both device names contain "sink", so this catches a raw name logged in place of its hash.
    EXPECT_EQ(hash.find("sink"), std::string::npos);
    EXPECT_TRUE(hash == routeHash("secondsink") || hash == routeHash("testsink")) << hash;
  }
  app->Quit();
}

// ---- the system check ----

TEST(SystemCheckTest, ThreeQuickRequestsStartOneCheck) {
  // Holds the first check open until all three requests are made, so the second and third arrive
  // while it is busy. If it could finish earlier, a later request would rightly start another
  // check.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> checks = 0;
  // Also guards against a second redraw, since setting a promise twice throws.
  std::promise<void> redrawn;
  std::vector<app::SystemFinding> got;
  // Declared after everything its callbacks refer to, so its destructor waits for the task while
  // those variables still exist.
  systemChecker c(
      [&, go](const base::Context&) {
        ++checks;
        go.wait();
        std::vector<platform::host::Finding> out(3);
        // The three findings cover the cases: a hint with both command and text, where the command
        // wins; a hint with text only, where the text is used; and a default result, which is
        // neither missing nor unknown and has no hint.
        out[0] = {.Component = "AAC decoder", .Important = true};
        out[0].Result = {.Status = platform::probe::Status::kMissing,
                         .Hint = {.Command = "sudo apt install gstreamer1.0-libav",
                                  .Text = "Or the codecs of your desktop."}};
        out[1] = {.Component = "Media Feature Pack"};
        out[1].Result = {.Status = platform::probe::Status::kUnknown,
                         .Hint = {.Text = "Install the pack."}};
        out[2] = {.Component = "Secret Service"};
        return out;
      },
      [&](std::vector<app::SystemFinding> f) { got = std::move(f); }, [&] { redrawn.set_value(); });
  c.CheckSystem();
  c.CheckSystem();
  c.CheckSystem();
  release.set_value();
  // The hook runs after the sink, so once this future is ready got is filled and can be read
  // without a lock.
  ASSERT_EQ(redrawn.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(checks, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (app::SystemFinding{.Component = "AAC decoder",
                                        .Important = true,
                                        .Missing = true,
                                        .Hint = "sudo apt install gstreamer1.0-libav"}));
  EXPECT_EQ(got[1],
            (app::SystemFinding{
                .Component = "Media Feature Pack", .Unknown = true, .Hint = "Install the pack."}));
  EXPECT_EQ(got[2], (app::SystemFinding{.Component = "Secret Service"}));
}

// The check runs in a task of its own; a checker destroyed while it runs
// (the program quitting during its first check) ends it and waits for it,
// so the check never reaches the sink or the hook of an owner that is gone.
TEST(SystemCheckTest, DestroyingTheCheckerEndsTheRunningCheckFirst) {
  std::promise<void> started;
  // The counters are shared with the callbacks, so a task that wrongly outlived the checker would
  // still write to live memory and the test would fail on the values.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto reached = std::make_shared<std::atomic<int>>(0);
  {
    systemChecker c(
        [&started, returned](const base::Context& ctx) {
          started.set_value();
          // Nothing in the test cancels this context, so the wait can only end through the
          // checker's destructor.
          ctx.Wait();
          returned->store(true);
          return std::vector<platform::host::Finding>(1);
        },
        [reached](std::vector<app::SystemFinding>) { ++*reached; }, [reached] { ++*reached; });
    c.CheckSystem();
    // Makes sure the check is really running when the scope ends; otherwise the destructor might
    // meet a task that had not yet entered it.
    started.get_future().wait();
  }
  // Already true right after the scope, with no further waiting, which shows that the destructor
  // waited for the check to return.
  EXPECT_TRUE(returned->load());
  // The sink and the redraw hook both add to this counter, so zero rules out either call.
  EXPECT_EQ(reached->load(), 0);
}

TEST(SystemCheckTest, HintsStartWithTheUsersOwnSystemAndNameEachOnce) {
  auto names = [](const std::vector<ui::SystemHint>& hints) {
    std::vector<std::string> out;
    for (const auto& h : hints) out.push_back(h.System);
    return out;
  };
  platform::linux::OSRelease fedora{.ID = "fedora", .PrettyName = "Fedora Linux 40"};
  auto hints = systemHints("linux", "AAC decoder", fedora);
  ASSERT_FALSE(hints.empty());
  EXPECT_EQ(hints[0].System, platform::linux::Hint("AAC decoder", fedora).System);
  std::vector<std::string> n = names(hints);
  std::set<std::string> unique(n.begin(), n.end());
  // Fedora is both the user's system and one of the fixed distributions, so a missing duplicate
  // check would make the set smaller than the list.
  EXPECT_EQ(unique.size(), n.size());
  for (const auto& h : hints) EXPECT_FALSE(h.Command.empty() && h.Text.empty());
  // An unknown system keeps its pretty name when it has a hint of its own.
  platform::linux::OSRelease other{.ID = "plan9", .PrettyName = "Plan 9"};
  auto h2 = systemHints("linux", "AAC decoder", other);
  // Whether an unknown system gets a hint depends on the platform's table, so the test asks it and
  // accepts either outcome.
  if (!platform::linux::Hint("AAC decoder", other).Command.empty() ||
      !platform::linux::Hint("AAC decoder", other).Text.empty()) {
    EXPECT_EQ(h2[0].System, "Plan 9");
  } else {
    ASSERT_FALSE(h2.empty());
    // With no hint of its own, the list begins with the fixed distributions, of which "debian" is
    // the first.
    EXPECT_EQ(h2[0].System, platform::linux::Hint("AAC decoder", {.ID = "debian"}).System);
  }
  // Only the system name differs from the first call, so the empty result is due to it alone.
  EXPECT_THAT(systemHints("darwin", "AAC decoder", fedora), IsEmpty());
}

TEST(SystemCheckTest, TrayFailureText) {
  // The upper-case prefix shows that the locale is matched without regard to case.
  auto [ruTitle, ruBody] = trayFailureText("RU-ru", "no StatusNotifierWatcher");
  EXPECT_EQ(ruTitle, "Значок Sonavel не появился в системном трее");
  EXPECT_TRUE(ruBody.ends_with("\n\nПричина: no StatusNotifierWatcher"));
  // Only "ru" selects Russian; "uk" gets the English text, compared here in full, with the reason
  // after an empty line.
  auto [ukTitle, ukBody] = trayFailureText("uk", "x");
  EXPECT_EQ(ukTitle, "Sonavel cannot show its tray icon");
  EXPECT_EQ(ukBody,
            "The system shows no app icons. In GNOME, enable the AppIndicator extension and "
            "restart Sonavel. The Sonavel window works without the icon.\n\nReason: x");
  EXPECT_EQ(trayFailureText("ko", "x").first, "Sonavel cannot show its tray icon");
}

}  // namespace
}  // namespace sonavel::shell
