#include "shell/wasmdiscover/queue.h"

#include <utility>

namespace sonavel::shell {

void wasmQueue::push(Item item) {
  {
    std::scoped_lock lock(mu_);
    if (!closed_) items_.push_back(std::move(item));
  }
  cv_.notify_one();
}

std::optional<wasmQueue::Item> wasmQueue::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  Item it = std::move(items_.front());
  items_.pop_front();
  return it;
}

void wasmQueue::close() {
  std::deque<Item> dropped;
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  cv_.notify_all();
  // The dropped items are destroyed here, outside the lock: their captures
  // may hold references whose release takes other locks.
}

void doneSignal::close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
  // Notified under the lock: a woken waiter may destroy the signal.
  cv_.NotifyAll();
}

void doneSignal::wait() { base::Ignore(wait(base::Context::Background())); }

base::Result<void> doneSignal::wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  return cv_.Wait(ctx, lock, [&] { return closed_; });
}

bool doneSignal::closed() {
  std::scoped_lock lock(mu_);
  return closed_;
}

}  // namespace sonavel::shell
