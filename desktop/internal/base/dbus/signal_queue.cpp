/*
 * Passes signals from the connection's handlers to a reader that blocks in Next. Both handlers and
 * the queue share one State through a shared_ptr, so it stays alive while a handler still holds
 * it; mu guards the items and the end flag, and cv wakes the reader.
 */
#include "base/dbus/signal_queue.h"

namespace sonavel::base::dbus {

Result<std::unique_ptr<SignalQueue>> SignalQueue::Start(const Connection& conn,
                                                        const MatchRule& rule, size_t capacity) {
  auto state = std::make_shared<State>();
  state->capacity = capacity;
  MatchHandler h;
  h.onSignal = [state](const Message& m) {
    {
      std::scoped_lock lock(state->mu);
      if (state->items.size() >= state->capacity) return;
      state->items.push_back(m);
    }
    state->cv.notify_one();
  };
  h.onEnd = [state] {
    {
      std::scoped_lock lock(state->mu);
      state->ended = true;
    }
    state->cv.notify_one();
  };
  std::unique_ptr<SignalQueue> q(new SignalQueue(state));
  SONAVEL_ASSIGN_OR_RETURN(q->sub_, conn.AddMatch(rule, std::move(h)));
  return q;
}

SignalQueue::~SignalQueue() { sub_.Release(); }

Result<std::optional<Message>> SignalQueue::Next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->ended; });
  // Items come before the end flag, so signals queued before the connection ended are still
  // delivered ahead of ErrClosed.
  if (!state_->items.empty()) {
    Message m = std::move(state_->items.front());
    state_->items.pop_front();
    return std::optional<Message>(std::move(m));
  }
  if (state_->ended) return ErrClosed;
  return std::optional<Message>();
}

}  // namespace sonavel::base::dbus
