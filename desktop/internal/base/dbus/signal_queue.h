// Signals of one match rule, queued for a thread that waits for them (a
// prompt's "Completed", a portal request's "Response").
//
//   SONAVEL_ASSIGN_OR_RETURN(auto q, dbus::SignalQueue::Start(conn, rule, 8));
//   SONAVEL_ASSIGN_OR_RETURN(std::optional<dbus::Message> s, q->Next(deadline));
//   if (!s) ...                                   // the deadline passed
//
// The queue holds at most `capacity` signals; further ones are dropped
// until the reader takes some. The match is released when the queue goes.
//
// Thread safety: one reader thread; the bus thread fills the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/dbus/connection.h"
#include "base/error.h"

namespace sonavel::base::dbus {

class SignalQueue {
 public:
  // Adds the match. Errors: those of Connection::AddMatch.
  static Result<std::unique_ptr<SignalQueue>> Start(const Connection& conn, const MatchRule& rule,
                                                    size_t capacity);
  ~SignalQueue();

  // The next signal; nullopt when `deadline` passes first. Errors:
  // ErrClosed once the connection has ended and the queue is empty.
  Result<std::optional<Message>> Next(std::chrono::steady_clock::time_point deadline);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Message> items;  // guarded by mu
    bool ended = false;         // guarded by mu
    size_t capacity = 0;        // immutable
  };
  explicit SignalQueue(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  Subscription sub_;
};

}  // namespace sonavel::base::dbus
