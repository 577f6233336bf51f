// Private to base/dbus: the connection's state and the sd-bus codec.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dbus/connection.h"
#include "base/error.h"
#include "base/files/files.h"

namespace sonavel::base::dbus::internal {

// ---- codec.cpp ----
// Appends the values to a message being built. Errors: ErrBadValue, or the
// bus library's refusal.
Result<void> AppendValues(sd_bus_message* m, const std::vector<Value>& values);
// Reads a received message whole. Errors: "dbus: read message: …".
Result<Message> ReadMessage(sd_bus_message* m);
// "dbus: <op>: <strerror(-r)>".
Error LibError(std::string_view op, int r);

// ---- connection.cpp ----
struct Impl;

struct PendingCall {
  Impl* impl = nullptr;
  uint64_t id = 0;
  sd_bus_slot* slot = nullptr;
  bool sensitive = false;
  std::function<void(Result<Message>)> done;
};

struct MatchEntry {
  sd_bus_slot* slot = nullptr;
  MatchHandler handler;
};

struct ObjectEntry {
  sd_bus_slot* slot = nullptr;
  ObjectHandler handler;
};

struct Impl {
  // Immutable after Open.
  std::string uniqueName;
  std::thread::id threadId;
  files::Fd wake;  // eventfd; written to wake the bus thread

  // Guarded by mu.
  std::mutex mu;
  std::deque<std::function<void()>> commands;
  bool accepting = true;  // false once closing or lost: Post fails
  bool stopRequested = false;
  bool exited = false;  // the bus thread has finished
  std::condition_variable exitedCv;

  // Bus thread only.
  sd_bus* bus = nullptr;
  uint64_t nextId = 1;
  std::map<uint64_t, std::unique_ptr<PendingCall>> pending;
  std::map<uint64_t, std::unique_ptr<MatchEntry>> matches;
  std::map<uint64_t, std::unique_ptr<ObjectEntry>> objects;

  // Queues `fn` for the bus thread. Errors: ErrClosed.
  Result<void> Post(std::function<void()> fn);
  bool OnBusThread() const { return std::this_thread::get_id() == threadId; }
  // The bus thread's loop; returns when stopped or lost.
  void Loop();
  // Bus thread, last: lets Close return.
  void MarkExited();
  // Waits until the bus thread has finished (not on the bus thread).
  void WaitExited();
  // Bus thread: ends every pending call, match and object, closes the bus.
  void Shutdown();
  // Bus thread: starts an asynchronous call.
  void StartCall(MethodCall call, std::function<void(Result<Message>)> done);
  void RemoveSlot(uint64_t id);
};

}  // namespace sonavel::base::dbus::internal
