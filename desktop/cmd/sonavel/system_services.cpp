#include "system_services.h"

namespace sonavel::startup {

std::unique_ptr<desktopServices> desktopServices::open(const base::dbus::Connection* session) {
  auto s = std::make_unique<desktopServices>();
  // Containers and minimal sessions have no system bus: the program runs on
  // without suspend notices and logind's inhibitor.
  if (auto c = base::dbus::Connection::Open(base::dbus::Bus::kSystem)) {
    s->systemBus_.emplace(std::move(*c));
  }
  // Listeners run on the bus threads: the system monitor and its watchers
  // are safe from any thread, and the shell posts the preferences to the UI
  // thread itself.
  s->sys_ = framework::system::NewDesktopSystem(
      {.session = session, .system = s->systemBus_ ? &*s->systemBus_ : nullptr});
  return s;
}

}  // namespace sonavel::startup
