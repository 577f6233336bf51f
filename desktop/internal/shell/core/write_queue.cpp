/*
 * Producers append closures to a deque under one mutex, and a single task pops them from the
 * front, which gives the order. One condition variable serves both directions: it wakes the task
 * for work or closing, and wakes CloseAndWait once the task has ended.
 */
#include "shell/core/write_queue.h"

#include <future>

#include "diag/task.h"

namespace sonavel::shell {

// The task holds its own reference to the state, not to the queue object.
writeQueue::writeQueue() : s_(std::make_shared<state>()) {
  diag::StartTask("shell.writeQueue", [s = s_] { run(s); });
}

writeQueue::~writeQueue() { CloseAndWait(); }

void writeQueue::CloseAndWait() {
  Close();
  std::unique_lock lock(s_->mu);
  s_->cond.wait(lock, [&] { return s_->ended; });
}

bool writeQueue::Closed() const {
  std::scoped_lock lock(s_->mu);
  return s_->closed;
}

void writeQueue::run(const std::shared_ptr<state>& s) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(s->mu);
      s->cond.wait(lock, [&] { return !s->jobs.empty() || s->closed; });
      // Empty here implies closed, so with three jobs queued at Close all three run before ended
      // is set.
      if (s->jobs.empty()) {
        s->ended = true;
        s->cond.notify_all();
        return;
      }
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    // Runs unlocked, so a job can itself call Do or Closed without deadlocking on mu.
    job();
  }
}

bool writeQueue::push(std::function<void()> job) {
  std::scoped_lock lock(s_->mu);
  if (s_->closed) return false;
  s_->jobs.push_back(std::move(job));
  s_->cond.notify_all();
  return true;
}

void writeQueue::Do(std::function<void()> job) { (void)push(std::move(job)); }

base::Error writeQueue::DoErr(std::function<base::Error()> job) {
  std::promise<base::Error> done;
  std::future<base::Error> result = done.get_future();
  // The check and the enqueue are one step: an accepted job always runs and
  // always releases the caller.
  if (!push([&job, &done] { done.set_value(job()); })) return ErrWriteQueueClosed;
  return result.get();
}

void writeQueue::Flush() {
  std::promise<void> done;
  std::future<void> marker = done.get_future();
  // First in, first out: the marker runs only after all earlier jobs.
  if (!push([&done] { done.set_value(); })) return;
  marker.get();
}

void writeQueue::Close() {
  std::scoped_lock lock(s_->mu);
  s_->closed = true;
  s_->cond.notify_all();
}

std::unique_ptr<writeQueue> newWriteQueue() { return std::make_unique<writeQueue>(); }

}  // namespace sonavel::shell
