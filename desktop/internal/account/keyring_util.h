// A private session bus with a real GNOME Keyring on it, for the tests of
// the stored session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/dbus/connection.h"
#include "base/dbus/signal_queue.h"
#include "testing/peers.h"

namespace sonavel::account::testutil {

class Keyring {
 public:
  // Starts dbus-daemon and gnome-keyring-daemon (its "login" keyring
  // created and unlocked with an empty password, its files below `home`)
  // and waits until the Secret Service name is taken on the bus.
  static base::Result<Keyring> Start(const std::filesystem::path& home) {
    SONAVEL_ASSIGN_OR_RETURN(auto bus, sonavel::testing::DbusSession::Start());
    SONAVEL_ASSIGN_OR_RETURN(auto conn, base::dbus::Connection::OpenAddress(bus.Address()));
    // Watch for the name before the daemon can take it.
    SONAVEL_ASSIGN_OR_RETURN(auto owners,
                             base::dbus::SignalQueue::Start(conn,
                                                            {.sender = "org.freedesktop.DBus",
                                                             .path = "/org/freedesktop/DBus",
                                                             .interface = "org.freedesktop.DBus",
                                                             .member = "NameOwnerChanged"},
                                                            64));
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::vector<std::pair<std::string, std::string>> env = {
        {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()}};
    SONAVEL_ASSIGN_OR_RETURN(
        auto daemon,
        sonavel::testing::ChildPeer::Start(
            {.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
             .env = env,
             .input = "\n"}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(std::optional<base::dbus::Message> m, owners->Next(deadline));
      if (!m) {
        return base::Errorf("keyring: the Secret Service did not appear: {}", daemon.Stderr());
      }
      if (m->signature == "sss" && m->args[0].AsString() == "org.freedesktop.secrets" &&
          !m->args[2].AsString().empty()) {
        break;
      }
    }
    return Keyring(std::move(bus), std::move(daemon));
  }

  const std::string& Address() const { return bus_.Address(); }

 private:
  Keyring(sonavel::testing::DbusSession bus, sonavel::testing::ChildPeer daemon)
      : bus_(std::move(bus)), daemon_(std::move(daemon)) {}
  sonavel::testing::DbusSession bus_;
  sonavel::testing::ChildPeer daemon_;  // stopped before the bus goes
};

}  // namespace sonavel::account::testutil
