/*
 * Tests the desktop notifier on a private bus: with no server, with a recording fake and with a
 * real dunst. The fixture starts the bus and opens the client connection; each test makes its
 * notifier on that connection and, where clicks matter, lets Posted stand for the UI thread.
 * Callbacks thus run in the test's own thread, when RunOne is called, so the plain click counters
 * need no lock.
 */
#include "framework/notify/notify.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/notify_server.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::framework::notify {
namespace {

namespace dbus = base::dbus;
using dbus::Value;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::RunProgram;
using namespace std::chrono_literals;

// Collects what the notifier posts to the UI thread.
struct Posted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> fns;
  // The returned function holds a bare pointer to this object, so Posted has to outlive the
  // notifier. In the tests it is a fixture member and the notifier a local, which goes first.
  PostFn Fn() {
    return [this](std::function<void()> f) {
      std::scoped_lock lock(mu);
      fns.push_back(std::move(f));
      cv.notify_all();
    };
  }
  // Waits for one posted function and runs it.
  bool RunOne(std::chrono::milliseconds limit = 10s) {
    std::function<void()> f;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return !fns.empty(); })) return false;
      f = std::move(fns.front());
      fns.erase(fns.begin());
    }
    // Run without the lock, so that f may post again through Fn without a deadlock.
    f();
    return true;
  }
};

class NotifyTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may dereference app_ and
  // bus_ without a check.
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
    // Without a display the bus cannot start a notification daemon by
    // itself (it would, for dunst, from its service file).
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Comes after the two unsetenv calls because a child process gets its environment when it
    // starts.
    auto bus = DbusSession::Start();
    ASSERT_THAT(bus, IsOk());
    bus_.emplace(std::move(*bus));
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto app, dbus::Connection::OpenAddress(bus_->Address()));
    app_.emplace(std::move(app));
  }
  std::optional<DbusSession> bus_;
  std::optional<dbus::Connection> app_;
  Posted posted_;
};

// A notification server that records its calls.
using FakeServer = testkit::NotificationServer;

TEST_F(NotifyTest, NobodyServingIsNotSupported) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto n, NewDesktopNotifier({.bus = &*app_}));
  EXPECT_THAT(n->Show({.id = "a", .title = "t"}, nullptr), ErrorIs(ErrNotSupported));
}

// Follows one id through show, replace and close, then sends a click from two senders. The
// callbacks add 1, 10 and 100, so the total tells which of them ran.
TEST_F(NotifyTest, SameIdReplacesCloseRemovesAndOnlyTheServersClickCounts) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto server, FakeServer::Start(bus_->Address()));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto n, NewDesktopNotifier({.bus = &*app_, .post = posted_.Fn()}));
  int clicks = 0;
  ASSERT_THAT(
      n->Show({.id = "st:1", .title = "Song & <b>", .body = "A &amp; B\nRadio", .silent = true},
              [&] { ++clicks; }),
      IsOk());
  ASSERT_THAT(n->Show({.id = "st:1", .title = "Song 2", .body = "C"}, [&] { clicks += 10; }),
              IsOk());
  ASSERT_THAT(n->Close("st:1"), IsOk());
  // An unknown id returns before a bus call, which is why only three calls are counted below: two
  // Notify and one CloseNotification.
  ASSERT_THAT(n->Close("never-shown"), IsOk());
  {
    std::scoped_lock lock(server->mu);
    ASSERT_EQ(server->calls.size(), 3u);
    const dbus::Message& first = server->calls[0];
    EXPECT_EQ(first.signature, "susssasa{sv}i");
    EXPECT_EQ(first.args[0], Value::String("Sonavel"));
    EXPECT_EQ(first.args[1], Value::Uint32(0));
    EXPECT_EQ(first.args[3], Value::String("Song & <b>"));  // unchanged
    EXPECT_EQ(first.args[4], Value::String("A &amp; B\nRadio"));
    EXPECT_EQ(first.args[5].AsStrings(), (std::vector<std::string>{"default", ""}));
    EXPECT_EQ(first.args[6].Find("suppress-sound")->Inner(), Value::Bool(true));
    EXPECT_EQ(server->calls[1].args[1], Value::Uint32(42));  // replaces the first
    // Without silent the hint is left out, not sent as false.
    EXPECT_EQ(server->calls[1].args[6].Find("suppress-sound"), nullptr);
    EXPECT_EQ(server->calls[2].member, "CloseNotification");
    EXPECT_EQ(server->calls[2].args[0], Value::Uint32(42));
  }

  ASSERT_THAT(n->Show({.id = "st:2", .title = "Song 3"}, [&] { clicks += 100; }), IsOk());
  // The same signal from another client on the bus is not a click.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intruder, dbus::Connection::OpenAddress(bus_->Address()));
  // Carries the same path, interface, member and arguments as the server's signal further down,
  // with 43 as the number of st:2; only the sender differs, and Signal compares that.
  ASSERT_THAT(intruder.Emit({.path = "/org/freedesktop/Notifications",
                             .interface = "org.freedesktop.Notifications",
                             .member = "ActionInvoked",
                             .args = {Value::Uint32(43), Value::String("default")}}),
              IsOk());
  // A round trip through the bus makes the daemon pass the intruder's signal
  // on before the server's.
  ASSERT_THAT(intruder.Call({.destination = "org.freedesktop.DBus",
                             .path = "/org/freedesktop/DBus",
                             .interface = "org.freedesktop.DBus",
                             .member = "GetId"}),
              IsOk());
  ASSERT_THAT(server->Emit("ActionInvoked", {Value::Uint32(43), Value::String("default")}), IsOk());
  ASSERT_TRUE(posted_.RunOne());
  // Exactly 100 means the callback of st:2 ran once and neither of those for st:1, whose entry
  // Close had erased.
  EXPECT_EQ(clicks, 100);
  std::scoped_lock lock(posted_.mu);
  EXPECT_TRUE(posted_.fns.empty());
}

// The real notification daemon of the desktop, on a private X server.
TEST_F(NotifyTest, DunstShowsTheNotificationAndReportsItsAction) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dunst");
  SONAVEL_SKIP_UNLESS_PROGRAM("dunstctl");
  auto x = testkit::Xvfb::Start({.width = 800, .height = 600});
  if (!x) GTEST_SKIP() << x.error().Text();
  ::sonavel::testing::TempDir home;
  // A home and config directory of its own keeps the settings of the user who runs the tests out
  // of dunst.
  std::vector<std::pair<std::string, std::string>> env = {
      {"DISPLAY", x->Display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
      {"HOME", home.Path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()}};
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer dunst, ChildPeer::Start({.argv = {"dunst"}, .env = env}));
  // Ready once it owns the name.
  bool up = false;
  // Up to 200 tries with 50 ms between them give dunst at least ten seconds to come up; a slow
  // call can add up to its own limit of 1 s each time.
  for (int i = 0; i < 200 && !up; ++i) {
    up = app_->Call({.destination = "org.freedesktop.Notifications",
                     .path = "/org/freedesktop/Notifications",
                     .interface = "org.freedesktop.Notifications",
                     .member = "GetServerInformation",
                     .timeout = 1s})
             .has_value();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << dunst.Stderr();

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto n, NewDesktopNotifier({.bus = &*app_, .post = posted_.Fn()}));
  bool clicked = false;
  ASSERT_THAT(n->Show({.id = "st:1", .title = "Song", .body = "Artist\nRadio One", .silent = true},
                      [&] { clicked = true; }),
              IsOk());
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "dunstctl");
    return RunProgram({.argv = args, .env = env});
  };
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto count, ctl({"count", "displayed"}));
  EXPECT_EQ(count.out, "1\n") << count.err;
  // Triggers the action of the notification at position 0, the one just counted, in place of a
  // mouse click. dunst then sends ActionInvoked, which reaches the callback through Posted.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto action, ctl({"action", "0"}));
  ASSERT_EQ(action.exitCode, 0) << action.err;
  ASSERT_TRUE(posted_.RunOne());
  EXPECT_TRUE(clicked);
}

}  // namespace
}  // namespace sonavel::framework::notify
