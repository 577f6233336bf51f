#include "base/sync.h"

#include <algorithm>
#include <tuple>

namespace sonavel::base {

void Signal::Notify() {
  // Under the lock: the waiter may destroy the Signal once Wait returns.
  std::scoped_lock lock(mu_);
  if (pending_) return;
  pending_ = true;
  set_.NotifyOne();
}

Result<void> Signal::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  SONAVEL_RETURN_IF_ERROR(set_.Wait(ctx, lock, [&] { return pending_; }));
  pending_ = false;
  return Ok();
}

bool Signal::TryConsume() {
  std::scoped_lock lock(mu_);
  return std::exchange(pending_, false);
}

TaskGroup::TaskGroup(const Context& parent) : state_(std::make_shared<State>()) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  cancel_();
  Ignore(Wait());
}

void TaskGroup::StartWrapped(std::string name, std::function<Error(const Context&)> fn) {
  {
    std::scoped_lock lock(state_->mu);
    ++state_->running;
  }
  StartTask(std::move(name),
            [st = state_, ctx = ctx_, cancel = cancel_, fn = std::move(fn)]() mutable {
              // Counted down even if the task throws, so waiters are not left hanging
              // while the starter reports the exception.
              struct Finish {
                State& st;
                ~Finish() {
                  std::scoped_lock lock(st.mu);
                  if (--st.running == 0) st.idle.notify_all();
                }
              } finish{*st};
              Error err = fn(ctx);
              // The task's captures go before it counts as finished: once Wait
              // returns, nothing the task held is still being released.
              fn = nullptr;
              if (err) {
                {
                  std::scoped_lock lock(st->mu);
                  if (!st->first) st->first = err;
                }
                cancel();
              }
            });
}

Result<void> TaskGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
  if (state_->first) return state_->first;
  return Ok();
}

void TaskGroup::Cancel() { cancel_(); }

TaskScope::TaskScope(const Context& parent) : group_(parent) {}

TaskScope::~TaskScope() { Close(); }

void TaskScope::Close() {
  {
    // A start that got the lock first is counted before the wait below.
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  group_.Cancel();
  Ignore(group_.Wait());
}

WorkerPool::WorkerPool(std::string name, size_t threads, size_t capacity) : queue_(capacity) {
  // With no thread, accepted work would never run.
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    threads_.Start(name, [this] {
      while (Result<std::function<void()>> fn = queue_.Pop(Context::Background())) (*fn)();
    });
  }
}

WorkerPool::~WorkerPool() { Close(); }

Result<void> WorkerPool::Submit(const Context& ctx, std::function<void()> fn) {
  Result<void> r = queue_.Push(ctx, std::move(fn));
  if (!r && Is(r.error(), ErrQueueClosed)) return ErrPoolClosed;
  return r;
}

Result<void> WorkerPool::TrySubmit(std::function<void()> fn) {
  Result<void> r = queue_.TryPush(std::move(fn));
  if (!r && Is(r.error(), ErrQueueClosed)) return ErrPoolClosed;
  return r;
}

void WorkerPool::Close() {
  queue_.Close();
  Ignore(threads_.Wait());
}

}  // namespace sonavel::base
