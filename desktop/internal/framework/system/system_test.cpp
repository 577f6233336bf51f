#include "framework/system/system.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dbus/properties.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::framework::system {
namespace {

namespace dbus = base::dbus;
using dbus::Value;
using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using namespace std::chrono_literals;

// Events as the UI thread would see them, in order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  PostFn Fn() {
    return [this](std::function<void()> f) {
      std::scoped_lock lock(mu);
      posted.push_back(std::move(f));
      cv.notify_all();
    };
  }
  bool RunOne() {
    std::function<void()> f;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return !posted.empty(); })) return false;
      f = std::move(posted.front());
      posted.pop_front();
    }
    f();
    return true;
  }
  size_t Pending() {
    std::scoped_lock lock(mu);
    return posted.size();
  }
};

// A private bus standing in for the system bus or the session bus, with a
// connection that plays the service.
struct FakeService {
  DbusSession bus;
  dbus::Connection client, service;
  std::vector<dbus::ObjectExport> objects;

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
    auto o = service.AddObject(path, std::move(h));
    if (!o) return false;
    objects.push_back(std::move(*o));
    auto r = service.RequestName(name, 4);
    return r && (*r == 1 || *r == 4);
  }
  base::Result<void> Emit(const char* path, const char* iface, const char* member,
                          std::vector<Value> args, dbus::Connection* from = nullptr) {
    return (from ? *from : service)
        .Emit({.path = path, .interface = iface, .member = member, .args = std::move(args)});
  }
  // Makes the daemon pass on everything `c` sent so far before what follows.
  void Sync(const dbus::Connection& c) {
    base::Ignore(c.Call({.destination = "org.freedesktop.DBus",
                         .path = "/org/freedesktop/DBus",
                         .interface = "org.freedesktop.DBus",
                         .member = "GetId"}));
  }
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
    sys_ = FakeService::Start();
    ses_ = FakeService::Start();
    ASSERT_TRUE(sys_ && ses_);
  }
  std::unique_ptr<FakeService> sys_, ses_;
  Seen seen_;
};

TEST_F(SystemTest, PrepareForSleepFromLogindReachesTheHandlers) {
  ASSERT_TRUE(sys_->Serve("org.freedesktop.login1", "/org/freedesktop/login1",
                          [](const dbus::Message&) { return dbus::Reply::Unhandled(); }));
  auto s = NewDesktopSystem({.system = &sys_->client, .post = seen_.Fn()});
  std::vector<std::string> events;
  s->OnSuspend([&] { events.push_back("suspend"); });
  auto removeResume = s->OnResume([&] { events.push_back("resume"); });

  // Anyone else sending the same signal is not logind.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto other, dbus::Connection::OpenAddress(sys_->bus.Address()));
  ASSERT_THAT(sys_->Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", {Value::Bool(true)}, &other),
              IsOk());
  sys_->Sync(other);
  ASSERT_THAT(sys_->Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", {Value::Bool(true)}),
              IsOk());
  ASSERT_THAT(sys_->Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", {Value::Bool(false)}),
              IsOk());
  ASSERT_TRUE(seen_.RunOne());
  ASSERT_TRUE(seen_.RunOne());
  EXPECT_THAT(events, ::testing::ElementsAre("suspend", "resume"));
  EXPECT_EQ(seen_.Pending(), 0u);

  removeResume();
  removeResume();
  ASSERT_THAT(sys_->Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", {Value::Bool(false)}),
              IsOk());
  ASSERT_THAT(sys_->Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", {Value::Bool(true)}),
              IsOk());
  ASSERT_TRUE(seen_.RunOne());
  EXPECT_THAT(events, ::testing::ElementsAre("suspend", "resume", "suspend"));
}

TEST_F(SystemTest, NetworkManagerStateAndMeteredChanges) {
  uint32_t state = 70, metered = 4;
  ASSERT_TRUE(sys_->Serve("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                          [&](const dbus::Message& m) {
                            if (m.member != "Get") return dbus::Reply::Unhandled();
                            uint32_t v = m.args[1].AsString() == "State" ? state : metered;
                            return dbus::Reply::Return({Value::Variant(Value::Uint32(v))});
                          }));
  auto s = NewDesktopSystem({.system = &sys_->client, .post = seen_.Fn()});
  EXPECT_EQ(s->Network(), (NetworkState{.online = true, .metered = false}));
  std::vector<NetworkState> changes;
  s->OnNetwork([&](NetworkState n) { changes.push_back(n); });
  auto changed = [&](std::vector<std::pair<std::string, Value>> props) {
    return sys_->Emit("/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
                      "PropertiesChanged",
                      dbus::PropertiesChangedArgs("org.freedesktop.NetworkManager", props));
  };
  ASSERT_THAT(changed({{"State", Value::Uint32(20)}}), IsOk());
  ASSERT_THAT(changed({{"State", Value::Uint32(20)}}), IsOk());  // no change: no event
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
  const std::string v4def =
      header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string v4lan =
      header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::string v6def =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n";
  const std::string v6unreach =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  EXPECT_TRUE(HasDefaultRoute(v4def, ""));
  EXPECT_FALSE(HasDefaultRoute(v4lan, ""));
  EXPECT_TRUE(HasDefaultRoute(header, v6def));
  EXPECT_FALSE(HasDefaultRoute(header, v6unreach));
  EXPECT_FALSE(HasDefaultRoute("", ""));
}

TEST_F(SystemTest, WithoutNetworkManagerTheRoutingTableDecides) {
  ::sonavel::testing::TempDir d;
  auto v4 = d.Write("route",
                    "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n");
  auto empty = d.Write("route6", "");
  auto s = NewDesktopSystem(
      {.system = &sys_->client, .routeFile = v4.string(), .route6File = empty.string()});
  EXPECT_TRUE(s->Network().online);
  d.Write("route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n");
  EXPECT_FALSE(s->Network().online);
}

TEST_F(SystemTest, PortalSettingsAndTheirChanges) {
  ASSERT_TRUE(ses_->Serve(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      [](const dbus::Message& m) {
        if (m.member != "Read") return dbus::Reply::Unhandled();
        const std::string& key = m.args[1].AsString();
        // Old portals wrap the value in a second variant.
        if (key == "color-scheme") {
          return dbus::Reply::Return({Value::Variant(Value::Variant(Value::Uint32(1)))});
        }
        if (key == "text-scaling-factor") {
          return dbus::Reply::Return({Value::Variant(Value::Double(1.25))});
        }
        return dbus::Reply::Fail("org.freedesktop.portal.Error.NotFound", "no such key");
      }));
  auto s = NewDesktopSystem({.session = &ses_->client, .post = seen_.Fn()});
  EXPECT_EQ(s->Prefs(), (Preferences{.dark = true, .textScale = 1.25}));
  std::vector<Preferences> changes;
  s->OnPrefs([&](Preferences p) { changes.push_back(p); });
  ASSERT_THAT(ses_->Emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                         "SettingChanged",
                         {Value::String("org.gnome.desktop.interface"),
                          Value::String("enable-animations"), Value::Variant(Value::Bool(false))}),
              IsOk());
  ASSERT_THAT(ses_->Emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                         "SettingChanged",
                         {Value::String("org.freedesktop.appearance"), Value::String("contrast"),
                          Value::Variant(Value::Uint32(1))}),
              IsOk());
  ASSERT_TRUE(seen_.RunOne());
  ASSERT_TRUE(seen_.RunOne());
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(
      changes[1],
      (Preferences{.dark = true, .highContrast = true, .textScale = 1.25, .reducedMotion = true}));
}

TEST_F(SystemTest, KeepAwakeHoldsLogindsInhibitorAndTheScreensaverUntilReleased) {
  int theirEnd = -1;
  std::vector<std::string> calls;
  std::mutex mu;
  ASSERT_TRUE(
      sys_->Serve("org.freedesktop.login1", "/org/freedesktop/login1", [&](const dbus::Message& m) {
        if (m.member != "Inhibit") return dbus::Reply::Unhandled();
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        std::scoped_lock lock(mu);
        theirEnd = sv[0];
        calls.push_back("inhibit " + m.args[0].AsString() + " " + m.args[2].AsString() + " " +
                        m.args[3].AsString());
        return dbus::Reply::Return({Value::UnixFd(base::files::Fd(sv[1]))});
      }));
  ASSERT_TRUE(ses_->Serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                          [&](const dbus::Message& m) {
                            std::scoped_lock lock(mu);
                            if (m.member == "Inhibit") {
                              calls.push_back("screensaver " + m.args[1].AsString());
                              return dbus::Reply::Return({Value::Uint32(7)});
                            }
                            if (m.member == "UnInhibit") {
                              calls.push_back("uninhibit " + std::to_string(m.args[0].AsUint()));
                              return dbus::Reply::Return();
                            }
                            return dbus::Reply::Unhandled();
                          }));
  auto s = NewDesktopSystem({.session = &ses_->client, .system = &sys_->client});
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto release, s->KeepAwake("Sonavel is playing a video", true));
  base::files::Fd inhibitor(theirEnd);
  pollfd p{inhibitor.Get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // held open
  release();
  release();
  EXPECT_EQ(poll(&p, 1, 10000), 1);  // closed: logind lets the machine sleep
  char c;
  EXPECT_EQ(read(inhibitor.Get(), &c, 1), 0);
  std::scoped_lock lock(mu);
  EXPECT_THAT(calls,
              ::testing::ElementsAre("inhibit sleep Sonavel is playing a video block",
                                     "screensaver Sonavel is playing a video", "uninhibit 7"));
}

TEST_F(SystemTest, KeepAwakeWithNothingToAskIsNotSupported) {
  auto s = NewDesktopSystem({.session = &ses_->client, .system = &sys_->client});
  EXPECT_THAT(s->KeepAwake("x", false), ErrorIs(ErrNotSupported));
}

}  // namespace
}  // namespace sonavel::framework::system
