// The desktop's system services as the program keeps them for its run:
// suspend and resume (logind) and the network state (NetworkManager) on the
// system bus, keep-awake of the system and the display, and the desktop's
// preferences (the portal's settings) on the session bus.
//
//   auto services = startup::desktopServices::open(session ? &*session : nullptr);
//   desktopOptions.system = services->get();   // the shell attaches its monitor in Run
//
// The system bus is opened here and kept with the services, which are
// destroyed first; the session bus is the program's own and must outlive
// them. A missing bus or service is not an error: what it serves is then
// absent (no suspend events, no keep-awake, the default preferences).
//
// Threads: open on the start-up thread; the services' own rules (any thread).
#pragma once

#include <memory>
#include <optional>

#include "base/dbus/connection.h"
#include "framework/system/system.h"

namespace sonavel::startup {

class desktopServices {
 public:
  static std::unique_ptr<desktopServices> open(const base::dbus::Connection* session);
  framework::system::System* get() const { return sys_.get(); }

 private:
  std::optional<base::dbus::Connection> systemBus_;  // outlives sys_
  std::unique_ptr<framework::system::System> sys_;
};

}  // namespace sonavel::startup
