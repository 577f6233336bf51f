/*
 * Runs the desktop system object against private buses and checks what it reports and what it asks
 * for. The bus tests start fake services, hand their client connections to NewDesktopSystem, then
 * make the fake side send a signal or change a setting. Listeners are posted into Seen and run by
 * hand on the test thread, so the vectors they fill need no lock. The fakes have to be up before
 * the system object is built, because it reads the current state at that point. The routing-table
 * parser is also tested without a bus, on literal tables.
 */
#include "framework/system/system.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dbus/properties.h"
#include "testing/desktop/desktop_services.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::framework::system {
namespace {

namespace dbus = base::dbus;
using dbus::Value;
using ::sonavel::testing::DbusSession;
using ::sonavel::testing::DesktopServices;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using namespace std::chrono_literals;

// Events as the UI thread would see them, in order.
struct Seen {
  // Guards `posted`: functions can arrive from a bus thread while the test thread waits for them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  // The returned function captures `this`, so a Seen must outlive the system that posts through
  // it. The fixture holds it as a member while each system object is local to a test body and goes
  // first.
  PostFn Fn() {
    return [this](std::function<void()> f) {
      std::scoped_lock lock(mu);
      posted.push_back(std::move(f));
      cv.notify_all();
    };
  }
  // Takes the oldest posted function and runs it on the caller's thread. It gives up after 10
  // seconds and returns false, so an event that never comes fails the test instead of hanging it.
  bool RunOne() {
    std::function<void()> f;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return !posted.empty(); })) return false;
      f = std::move(posted.front());
      posted.pop_front();
    }
    // Run with the lock released, so that the function may post again or call Pending() without
    // blocking on the same mutex.
    f();
    return true;
  }
  // Does not wait. A zero proves that nothing came only when a later event has already been seen.
  size_t Pending() {
    std::scoped_lock lock(mu);
    return posted.size();
  }
};

// A private bus standing in for the system bus, with a connection that
// plays NetworkManager.
struct FakeService {
  // Members are destroyed in reverse order: the exported objects first, then the two connections,
  // and the bus they talk over last.
  DbusSession bus;
  dbus::Connection client, service;
  std::vector<dbus::ObjectExport> objects;

  // Gives null when the bus or either connection fails to start, which the tests check before use.
  // `client` goes to the code being tested and `service` plays the other side, so signals really
  // cross the bus.
  static std::unique_ptr<FakeService> Start() {
    auto bus = DbusSession::Start();
    if (!bus) return nullptr;
    auto c = dbus::Connection::OpenAddress(bus->Address());
    auto s = dbus::Connection::OpenAddress(bus->Address());
    if (!c || !s) return nullptr;
    return std::unique_ptr<FakeService>(
        new FakeService{std::move(*bus), std::move(*c), std::move(*s), {}});
  }
  bool Serve(const char* name, const char* path, dbus::ObjectHandler h) {
    // The object is added before the name is requested, so whoever sees the name appear finds the
    // object already there.
    auto o = service.AddObject(path, std::move(h));
    if (!o) return false;
    objects.push_back(std::move(*o));
    auto r = service.RequestName(name, 4);
    // Any reply other than 1 or 4 counts as a failure to get the name.
    return r && (*r == 1 || *r == 4);
  }
  base::Result<void> Emit(const char* path, const char* iface, const char* member,
                          std::vector<Value> args) {
    return service.Emit(
        {.path = path, .interface = iface, .member = member, .args = std::move(args)});
  }
  // Makes the daemon pass on everything `c` sent so far before what follows.
  static void Sync(const dbus::Connection& c) {
    // The daemon handles the messages of one connection in order, so once this call is answered
    // the earlier ones have been dealt with. The answer itself does not matter and is dropped.
    base::Ignore(c.Call({.destination = "org.freedesktop.DBus",
                         .path = "/org/freedesktop/DBus",
                         .interface = "org.freedesktop.DBus",
                         .member = "GetId"}));
  }
};

class SystemTest : public ::testing::Test {
 protected:
  // Every test of this fixture needs a bus daemon; without the program they are skipped, not
  // failed. The parser test uses plain TEST and so runs anyway.
  void SetUp() override { SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon"); }
  Seen seen_;
};

TEST_F(SystemTest, PrepareForSleepFromLogindReachesTheHandlers) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto ds, DesktopServices::Start({}));
  auto s = NewDesktopSystem({.system = &ds->SystemClient(), .post = seen_.Fn()});
  std::vector<std::string> events;
  // The remove function is dropped here, and the listener stays registered: the last suspend below
  // still reaches it.
  s->OnSuspend([&] { events.push_back("suspend"); });
  auto removeResume = s->OnResume([&] { events.push_back("resume"); });

  // Anyone else sending the same signal is not logind.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto other,
                               dbus::Connection::OpenAddress(ds->SystemBus().Address()));
  ASSERT_THAT(other.Emit({.path = "/org/freedesktop/login1",
                          .interface = "org.freedesktop.login1.Manager",
                          .member = "PrepareForSleep",
                          .args = {Value::Bool(true)}}),
              IsOk());
  // The forged signal travels on its own connection, so without this wait it could reach the bus
  // after the real ones, and the checks below could pass before it arrived.
  FakeService::Sync(other);
  ASSERT_THAT(ds->PrepareForSleep(true), IsOk());
  ASSERT_THAT(ds->PrepareForSleep(false), IsOk());
  ASSERT_TRUE(seen_.RunOne());
  ASSERT_TRUE(seen_.RunOne());
  EXPECT_THAT(events, ::testing::ElementsAre("suspend", "resume"));
  // Two events were run and none is left, so the forged signal, which the daemon passed on before
  // the real ones, was ignored and not merely late.
  EXPECT_EQ(seen_.Pending(), 0u);

  removeResume();
  // The second call checks that removing a listener again does no harm.
  removeResume();
  // Resume is sent before suspend on purpose: a resume listener still registered would be the one
  // that RunOne runs next, and the third entry would be "resume".
  ASSERT_THAT(ds->PrepareForSleep(false), IsOk());
  ASSERT_THAT(ds->PrepareForSleep(true), IsOk());
  ASSERT_TRUE(seen_.RunOne());
  EXPECT_THAT(events, ::testing::ElementsAre("suspend", "resume", "suspend"));
}

TEST_F(SystemTest, NetworkManagerStateAndMeteredChanges) {
  auto nm = FakeService::Start();
  ASSERT_TRUE(nm);
  // These never change during the test. Every later state must therefore come from the values
  // inside the signals, since a fresh Get would still answer 70 and 4.
  uint32_t state = 70, metered = 4;
  ASSERT_TRUE(nm->Serve("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                        [&](const dbus::Message& m) {
                          if (m.member != "Get") return dbus::Reply::Unhandled();
                          // The arguments of Get are the interface and then the property name, so
                          // index 1 picks the property. Any name other than State gets the metered
                          // value.
                          uint32_t v = m.args[1].AsString() == "State" ? state : metered;
                          return dbus::Reply::Return({Value::Variant(Value::Uint32(v))});
                        }));
  // Built after Serve, so that the first read finds the service and sees State 70 with Metered 4,
  // expected as online and not metered.
  auto s = NewDesktopSystem({.system = &nm->client, .post = seen_.Fn()});
  EXPECT_EQ(s->Network(), (NetworkState{.online = true, .metered = false}));
  std::vector<NetworkState> changes;
  s->OnNetwork([&](NetworkState n) { changes.push_back(n); });
  auto changed = [&](std::vector<std::pair<std::string, Value>> props) {
    return nm->Emit("/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
                    "PropertiesChanged",
                    dbus::PropertiesChangedArgs("org.freedesktop.NetworkManager", props));
  };
  ASSERT_THAT(changed({{"State", Value::Uint32(20)}}), IsOk());
  ASSERT_THAT(changed({{"State", Value::Uint32(20)}}), IsOk());  // no change: no event
  // Two properties in one signal must give one event that holds both. With the repeated State 20
  // giving none, three signals make two events; an extra event for the repeat would take the
  // second place and break the comparison.
  ASSERT_THAT(changed({{"Metered", Value::Uint32(1)}, {"State", Value::Uint32(70)}}), IsOk());
  ASSERT_TRUE(seen_.RunOne());
  ASSERT_TRUE(seen_.RunOne());
  EXPECT_THAT(changes, ::testing::ElementsAre(NetworkState{.online = false, .metered = false},
                                              NetworkState{.online = true, .metered = true}));
  EXPECT_EQ(s->Network(), (NetworkState{.online = true, .metered = true}));
}

TEST(DefaultRoute, ReadsTheKernelTables) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Destination and mask are all zeros, which matches every address: that is a default route.
  const std::string v4def =
      header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // Same interface, but with a destination and mask of its own. It reaches the local network only,
  // so it must not count as online.
  const std::string v4lan =
      header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  // In the IPv6 table the prefix length stands in the second column; a zero destination with
  // length 00 is the default route.
  const std::string v6def =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n";
  // Also a zero destination with length 00, but on the loopback interface. A check of the
  // destination alone would take this entry for a way out.
  const std::string v6unreach =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  EXPECT_TRUE(HasDefaultRoute(v4def, ""));
  EXPECT_FALSE(HasDefaultRoute(v4lan, ""));
  EXPECT_TRUE(HasDefaultRoute(header, v6def));
  EXPECT_FALSE(HasDefaultRoute(header, v6unreach));
  // Text without even a header line is no route, not an error.
  EXPECT_FALSE(HasDefaultRoute("", ""));
}

TEST_F(SystemTest, WithoutNetworkManagerTheRoutingTableDecides) {
  // The bus works but nobody owns NetworkManager's name on it, so this is the case of a missing
  // service and not of a null connection.
  auto nm = FakeService::Start();
  ASSERT_TRUE(nm);
  ::sonavel::testing::TempDir d;
  auto v4 = d.Write("route",
                    "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n");
  auto empty = d.Write("route6", "");
  // Both paths are replaced, or the routes of the machine running the test would decide the
  // result.
  auto s = NewDesktopSystem(
      {.system = &nm->client, .routeFile = v4.string(), .route6File = empty.string()});
  EXPECT_TRUE(s->Network().online);
  // Only the header is left. The same object must now say offline with no signal sent, which shows
  // that the table is read on each call and not kept from the start.
  d.Write("route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n");
  EXPECT_FALSE(s->Network().online);
}

TEST_F(SystemTest, PortalSettingsAndTheirChanges) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto ds,
      DesktopServices::Start(
          {.settings = {
               // Old portals wrap the value in a second variant.
               {{"org.freedesktop.appearance", "color-scheme"}, Value::Variant(Value::Uint32(1))},
               {{"org.gnome.desktop.interface", "text-scaling-factor"}, Value::Double(1.25)}}}));
  auto s = NewDesktopSystem({.session = &ds->SessionClient(), .post = seen_.Fn()});
  // Fields not named here keep their defaults, so this also checks that high contrast and reduced
  // motion stay off when the portal has no value for them.
  EXPECT_EQ(s->Prefs(), (Preferences{.dark = true, .textScale = 1.25}));
  std::vector<Preferences> changes;
  s->OnPrefs([&](Preferences p) { changes.push_back(p); });
  ASSERT_THAT(
      ds->SetSetting("org.gnome.desktop.interface", "enable-animations", Value::Bool(false)),
      IsOk());
  ASSERT_THAT(ds->SetSetting("org.freedesktop.appearance", "contrast", Value::Uint32(1)), IsOk());
  ASSERT_TRUE(seen_.RunOne());
  ASSERT_TRUE(seen_.RunOne());
  // Checked with ASSERT because the next check indexes changes[1].
  ASSERT_EQ(changes.size(), 2u);
  // The second event carries the first change too: each call gets the whole set, so animations off
  // and contrast 1 are both in it.
  EXPECT_EQ(
      changes[1],
      (Preferences{.dark = true, .highContrast = true, .textScale = 1.25, .reducedMotion = true}));
}

// The portal's own reduced-motion key and GNOME's animation switch: either
// one asking for less motion is enough, at start and when they change.
TEST_F(SystemTest, ReducedMotionFromEitherOfTheDesktopsKeys) {
  struct Case {
    const char* name;
    // An empty optional leaves the key out of the portal's settings altogether, which is a
    // different case from setting it to 0 or false.
    std::optional<uint32_t> reduced;  // org.freedesktop.appearance reduced-motion
    std::optional<bool> animations;   // org.gnome.desktop.interface enable-animations
    bool want;
  };
  const Case cases[] = {
      {"nothing said", std::nullopt, std::nullopt, false},
      {"the portal's key", 1, std::nullopt, true},
      {"no preference", 0, std::nullopt, false},
      {"GNOME's animations off", std::nullopt, false, true},
      {"GNOME's animations on", std::nullopt, true, false},
      {"the portal reduces, GNOME animates", 1, true, true},
      {"no preference, GNOME's animations off", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopServices::Options o;
    if (c.reduced)
      o.settings[{"org.freedesktop.appearance", "reduced-motion"}] = Value::Uint32(*c.reduced);
    if (c.animations) {
      o.settings[{"org.gnome.desktop.interface", "enable-animations"}] = Value::Bool(*c.animations);
    }
    // Fresh services for each case, so no key is left over from the one before. `s` is declared
    // after `ds` and so goes first, as the connections must outlive the system.
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto ds, DesktopServices::Start(std::move(o)));
    auto s = NewDesktopSystem({.session = &ds->SessionClient(), .post = seen_.Fn()});
    EXPECT_EQ(s->Prefs().reducedMotion, c.want);
  }
  // Changes: the portal's key turns it on and off again.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto ds, DesktopServices::Start({}));
  auto s = NewDesktopSystem({.session = &ds->SessionClient(), .post = seen_.Fn()});
  std::vector<bool> changes;
  s->OnPrefs([&](Preferences p) { changes.push_back(p.reducedMotion); });
  ASSERT_THAT(ds->SetSetting("org.freedesktop.appearance", "reduced-motion", Value::Uint32(1)),
              IsOk());
  ASSERT_THAT(ds->SetSetting("org.freedesktop.appearance", "reduced-motion", Value::Uint32(0)),
              IsOk());
  ASSERT_TRUE(seen_.RunOne());
  ASSERT_TRUE(seen_.RunOne());
  // No animation key is set here, so 0 on the portal's key is enough to turn reduced motion off
  // again.
  EXPECT_THAT(changes, ::testing::ElementsAre(true, false));
}

TEST_F(SystemTest, KeepAwakeHoldsLogindsInhibitorAndTheScreensaverUntilReleased) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto ds, DesktopServices::Start({}));
  auto s = NewDesktopSystem({.session = &ds->SessionClient(), .system = &ds->SystemClient()});
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto release, s->KeepAwake("Sonavel is playing a video", true));
  EXPECT_EQ(ds->HeldInhibitors(), 1);  // held open
  EXPECT_EQ(ds->HeldScreenSavers(), 1);
  release();
  release();
  EXPECT_TRUE(ds->WaitHeld(0, 0));  // closed: logind lets the machine sleep
  // The log holds a single "uninhibit" although release was called twice. Logind has no release
  // entry: its hold ends when the inhibitor is closed.
  EXPECT_THAT(ds->Calls(), ::testing::ElementsAre(
                               "inhibit sleep Sonavel Sonavel is playing a video block",
                               "screensaver Sonavel Sonavel is playing a video", "uninhibit 7"));
}

// What logind or the screensaver cannot hold, the portal holds (4 suspend,
// 8 idle), released by closing its request.
TEST_F(SystemTest, KeepAwakeAsksThePortalForWhatIsMissing) {
  struct Case {
    const char* name;
    bool login, screenSaver, display;
    std::vector<std::string> calls;
  };
  // The flags add up: with neither service and the display wanted, 4 + 8 = 12 goes out in one
  // call, so there is one request to close. With logind present only 8 is left to ask for. In the
  // last case the screensaver is there but the display was not asked for, so it must not be
  // called.
  const Case cases[] = {
      {"no logind, no screensaver",
       false,
       false,
       true,
       {"portal inhibit 12 why", "portal close /org/freedesktop/portal/desktop/request/t1"}},
      {"no screensaver",
       true,
       false,
       true,
       {"inhibit sleep Sonavel why block", "portal inhibit 8 why",
        "portal close /org/freedesktop/portal/desktop/request/t1"}},
      {"no logind, system only",
       false,
       true,
       false,
       {"portal inhibit 4 why", "portal close /org/freedesktop/portal/desktop/request/t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        auto ds, DesktopServices::Start({.login = c.login, .screenSaver = c.screenSaver}));
    auto s = NewDesktopSystem({.session = &ds->SessionClient(), .system = &ds->SystemClient()});
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto release, s->KeepAwake("why", c.display));
    release();
    EXPECT_TRUE(ds->WaitHeld(0, 0));
    // Compares the whole log in order, so an extra call to a service that was not needed fails the
    // case too.
    EXPECT_EQ(ds->Calls(), c.calls);
  }
}

TEST_F(SystemTest, KeepAwakeWithNothingToAskIsNotSupported) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto ds, DesktopServices::Start({.login = false, .screenSaver = false, .portal = false}));
  // Both connections are valid, so the error has to come from the services being absent and not
  // from a null bus.
  auto s = NewDesktopSystem({.session = &ds->SessionClient(), .system = &ds->SystemClient()});
  EXPECT_THAT(s->KeepAwake("x", false), ErrorIs(ErrNotSupported));
}

}  // namespace
}  // namespace sonavel::framework::system
