// What the desktop tells the program about the machine and the user's
// preferences, and the one thing the program asks of it (stay awake):
//
//   - suspend and resume: logind's PrepareForSleep on the system bus;
//   - online and metered: NetworkManager's State and Metered, else a default
//     route in the kernel's routing table (read when asked, no events);
//   - keep-awake of the system (logind's sleep inhibitor, else the portal's
//     Inhibit) and of the display (the screensaver's Inhibit, else the
//     portal's), each with a reason, until released;
//   - dark theme, high contrast, text scale and reduced motion: the desktop
//     portal's Settings.
//
//   auto sys = system::NewDesktopSystem({.session = &session, .system = &systemBus,
//                                        .post = post});
//   auto stop = sys->OnSuspend([&] { monitor.Suspend(); });
//   auto release = sys->KeepAwake("Sonavel is playing a video", /*display=*/true);
//   if (release) held = std::move(*release);   // call held() to let it sleep again
//
// Signals are believed only from the current owner of the service's name, so
// another client on the bus cannot fake a suspend or a network change.
//
// Threads: every method may be called from any thread. Listeners run through
// `Options::post` (the UI thread). A listener's remove function may be called
// from any thread, any number of times.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/dbus/connection.h"
#include "base/error.h"

namespace sonavel::framework::system {

// Neither the system nor the display can be kept awake here.
inline const base::ErrorId ErrNotSupported{"system: keep-awake is not supported"};

struct NetworkState {
  bool online = true;
  bool metered = false;
  bool operator==(const NetworkState&) const = default;
};

struct Preferences {
  bool dark = false;
  bool highContrast = false;
  double textScale = 1;  // 1 when the desktop says nothing
  bool reducedMotion = false;
  bool operator==(const Preferences&) const = default;
};

// Removes a listener; safe to call more than once.
using Remove = std::function<void()>;

class System {
 public:
  virtual ~System() = default;
  virtual Remove OnSuspend(std::function<void()> fn) = 0;
  virtual Remove OnResume(std::function<void()> fn) = 0;
  // Called when the online or metered state changes, with the new state.
  virtual Remove OnNetwork(std::function<void(NetworkState)> fn) = 0;
  virtual NetworkState Network() const = 0;
  virtual Preferences Prefs() const = 0;
  // Called when a preference changes, with all of them.
  virtual Remove OnPrefs(std::function<void(Preferences)> fn) = 0;
  // Holds off suspend (and, with `display`, the screen's blanking) until the
  // returned function is called. Errors: ErrNotSupported when no facility
  // accepted the request.
  virtual base::Result<std::function<void()>> KeepAwake(std::string_view reason, bool display) = 0;
};

using PostFn = std::function<void(std::function<void()>)>;

struct Options {
  // Either bus may be null; what it serves is then missing (defaults stand).
  // Both must outlive the System.
  const base::dbus::Connection* session = nullptr;
  const base::dbus::Connection* system = nullptr;
  std::string appName = "Sonavel";
  PostFn post;  // empty: listeners run on the bus threads
  // The routing tables read without NetworkManager (tests point them elsewhere).
  std::string routeFile = "/proc/net/route";
  std::string route6File = "/proc/net/ipv6_route";
};

// Reads the current state and subscribes to changes; services that are
// missing are not an error.
std::unique_ptr<System> NewDesktopSystem(Options o);

// Whether a routing table (the kernel's text form) holds a default route
// over an interface other than loopback. Pure.
bool HasDefaultRoute(std::string_view ipv4Table, std::string_view ipv6Table);

}  // namespace sonavel::framework::system
