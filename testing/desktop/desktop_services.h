// Stand-ins for the desktop services the program listens to and asks, each
// on its own private bus as on a real desktop: logind on a bus of the system
// type, the screensaver and the desktop portal on a session bus. They own
// the services' names, send the signals themselves and record every call,
// so a test can drive suspend and resume, change the portal's settings and
// see exactly which keep-awake requests were taken and given back.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto ds, testing::DesktopServices::Start({}));
//   auto sys = framework::system::NewDesktopSystem(
//       {.session = &ds->SessionClient(), .system = &ds->SystemClient()});
//   ASSERT_THAT(ds->PrepareForSleep(true), IsOk());
//   ds->SetSetting("org.freedesktop.appearance", "reduced-motion", Value::Uint32(1));
//   ASSERT_TRUE(ds->WaitHeld(1, 1));       // logind's inhibitor and the screensaver's
//   ds->Calls();                           // {"inhibit sleep Sonavel <why> block", ...}
//
// A program under test reaches them through the environment: point
// DBUS_SESSION_BUS_ADDRESS at SessionBus().Address() and
// DBUS_SYSTEM_BUS_ADDRESS at SystemBus().Address() (or call SetEnv on both).
//
// What is recorded, one line per call in arrival order:
//   "inhibit <what> <who> <why> <mode>"   logind's Inhibit (answered with
//                                         the write end of a socket pair)
//   "screensaver <app> <why>"             the screensaver's Inhibit
//   "uninhibit <cookie>"                  the screensaver's UnInhibit
//   "portal inhibit <flags> <reason>"     the portal's Inhibit
//   "portal close <request path>"         Close of its request
//
// Threads: every method from any thread; the services answer on their bus
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/dbus/connection.h"
#include "base/error.h"
#include "base/files/files.h"
#include "testing/peers.h"

namespace sonavel::testing {

class DesktopServices {
 public:
  struct Options {
    bool login = true;        // org.freedesktop.login1 on the system bus
    bool screenSaver = true;  // org.freedesktop.ScreenSaver on the session bus
    bool portal = true;       // org.freedesktop.portal.Desktop (Settings, Inhibit)
    // The portal's settings at start: (namespace, key) → the value Read
    // answers (sent inside a variant).
    std::map<std::pair<std::string, std::string>, base::dbus::Value> settings;
  };

  // Starts both buses and the services asked for. Errors: as
  // DbusSession::Start; bus errors of exporting and taking the names.
  static base::Result<std::unique_ptr<DesktopServices>> Start(Options o);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  DbusSession& SessionBus() { return session_; }
  DbusSession& SystemBus() { return system_; }
  // A client on each bus for code that runs in the test's own process.
  const base::dbus::Connection& SessionClient() const { return sessionClient_; }
  const base::dbus::Connection& SystemClient() const { return systemClient_; }

  // logind's PrepareForSleep(start), sent by the owner of its name.
  base::Result<void> PrepareForSleep(bool start);
  // Changes a portal setting: Read answers the new value from now on and
  // SettingChanged is sent. Errors: the signal's.
  base::Result<void> SetSetting(const std::string& ns, const std::string& key,
                                base::dbus::Value value);

  std::vector<std::string> Calls();
  // Waits until `n` calls were recorded; false when `limit` passed first
  // (a safety net for a broken run, never a pass condition).
  bool WaitCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // logind inhibitors whose descriptor the caller still holds open.
  int HeldInhibitors();
  // Screensaver cookies handed out and not given back.
  int HeldScreenSavers();
  // Waits until exactly `inhibitors` logind inhibitors and `screenSavers`
  // screensaver cookies are held (woken by every call and every descriptor
  // closed); false when `limit` passed first.
  bool WaitHeld(int inhibitors, int screenSavers,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  DesktopServices(DbusSession session, DbusSession system, base::dbus::Connection sessionClient,
                  base::dbus::Connection systemClient, base::dbus::Connection sessionServer,
                  base::dbus::Connection systemServer);
  base::Result<void> Serve(const base::dbus::Connection& c, const char* name, std::string path,
                           base::dbus::ObjectHandler h, bool subtree = false);
  base::dbus::Reply Login(const base::dbus::Message& m);
  base::dbus::Reply ScreenSaver(const base::dbus::Message& m);
  base::dbus::Reply Portal(const base::dbus::Message& m);
  void Record(std::string line);
  void Wake();

  DbusSession session_, system_;
  base::dbus::Connection sessionClient_, systemClient_;
  base::dbus::Connection sessionServer_, systemServer_;  // the services' own connections
  std::vector<base::dbus::ObjectExport> objects_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;           // guarded by mu_
  std::vector<base::files::Fd> inhibitors_;  // our ends; guarded by mu_
  std::map<uint32_t, bool> cookies_;         // cookie → held; guarded by mu_
  uint32_t nextCookie_ = 7;                  // guarded by mu_
  uint32_t nextRequest_ = 1;                 // guarded by mu_
  std::map<std::pair<std::string, std::string>, base::dbus::Value> settings_;  // mu_
  base::files::Fd wake_;  // an eventfd written on every call recorded
};

}  // namespace sonavel::testing
