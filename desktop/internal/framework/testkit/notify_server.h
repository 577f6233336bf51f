// For tests only: a notification server on a private session bus that
// records every call it gets (org.freedesktop.Notifications), and can send
// the server's signals.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto srv, testkit::NotificationServer::Start(bus.Address()));
//   ... notifier->Show(...)
//   std::vector<dbus::Message> calls = srv->Calls();   // "Notify" with its eight arguments
//
// Threads: the bus thread records; Calls and Emit from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/dbus/connection.h"
#include "base/error.h"

namespace sonavel::framework::testkit {

struct NotificationServer {
  base::dbus::Connection conn;
  base::dbus::ObjectExport obj;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::dbus::Message> calls;  // guarded by mu
  uint32_t next = 41;                      // guarded by mu

  static base::Result<std::unique_ptr<NotificationServer>> Start(const std::string& address) {
    namespace dbus = base::dbus;
    SONAVEL_ASSIGN_OR_RETURN(auto c, dbus::Connection::OpenAddress(address));
    auto s = std::unique_ptr<NotificationServer>(new NotificationServer{std::move(c)});
    NotificationServer* raw = s.get();
    SONAVEL_ASSIGN_OR_RETURN(
        s->obj, s->conn.AddObject("/org/freedesktop/Notifications", [raw](const dbus::Message& m) {
          std::scoped_lock lock(raw->mu);
          raw->calls.push_back(m);
          raw->cv.notify_all();
          if (m.member == "Notify") {
            uint32_t replaces = uint32_t(m.args[1].AsUint());
            return dbus::Reply::Return({dbus::Value::Uint32(replaces ? replaces : ++raw->next)});
          }
          return dbus::Reply::Return();
        }));
    SONAVEL_ASSIGN_OR_RETURN(uint32_t got, s->conn.RequestName("org.freedesktop.Notifications", 4));
    if (got != 1) return base::Error::New("name taken");
    return s;
  }
  base::Result<void> Emit(const char* member, std::vector<base::dbus::Value> args) {
    return conn.Emit({.path = "/org/freedesktop/Notifications",
                      .interface = "org.freedesktop.Notifications",
                      .member = member,
                      .args = std::move(args)});
  }
  // The calls so far.
  std::vector<base::dbus::Message> Calls() {
    std::scoped_lock lock(mu);
    return calls;
  }
};

}  // namespace sonavel::framework::testkit
