// `Latest`: a runner of background lookups of which only the newest one
// matters. A new Run cancels the previous job's context, and a superseded
// or cancelled job never delivers, even when its work ignores the
// cancellation and finishes anyway.
//
//   app::Latest<Result> runner_{"app.popular"};
//   runner_.Run(
//       [](const base::Context& ctx) { return std::pair{Lookup(ctx), base::Error()}; },
//       [this](Result r, base::Error err) { Store(std::move(r)); });   // newest job only
//   runner_.Cancel();                                      // nothing started before delivers
//   runner_.Wait();                                        // every started job has returned
//
// Threads: Run, Cancel and Wait from any task, several at once. `deliver`
// runs on the job's task with the runner's lock held, so deliveries never
// overlap, and once Cancel or a newer Run has returned no older delivery can
// start (one already running has finished). Lock order: the runner's lock,
// then whatever `deliver` takes; so nobody may hold such a lock while
// calling Run or Cancel, and `deliver` never calls Run, Cancel or Wait of
// its own runner. `work` runs without any lock and should watch its context.
//
// The owner calls Cancel and Wait before it goes away (the destructor does
// both too).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace sonavel::app {

template <class T>
class Latest {
 public:
  using Work = std::function<std::pair<T, base::Error>(const base::Context& ctx)>;
  using Deliver = std::function<void(T result, base::Error err)>;

  // `taskName` names the job tasks.
  explicit Latest(std::string taskName = "app.latest") : name_(std::move(taskName)) {}
  ~Latest() {
    Cancel();
    Wait();
  }
  Latest(const Latest&) = delete;
  Latest& operator=(const Latest&) = delete;

  // Starts `work` on a new task; returns at once. The previous newest job's
  // context is cancelled first.
  void Run(Work work, Deliver deliver) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    uint64_t gen;
    {
      std::scoped_lock lock(mu_);
      cancel_();
      gen = ++gen_;
      cancel_ = cancel;
      std::scoped_lock wg(wgMu_);
      ++running_;
    }
    base::StartTask(
        name_, [this, gen, ctx, work = std::move(work), deliver = std::move(deliver)]() mutable {
          auto [result, err] = work(ctx);
          {
            std::scoped_lock lock(mu_);
            if (gen == gen_ && !ctx.Done()) deliver(std::move(result), std::move(err));
          }
          std::scoped_lock wg(wgMu_);
          if (--running_ == 0) idle_.notify_all();
        });
  }

  // Cancels the newest job, if any, and makes sure no job started before
  // this call delivers.
  void Cancel() {
    std::scoped_lock lock(mu_);
    cancel_();
    cancel_ = base::CancelFunc();
    ++gen_;
  }

  // Blocks until every job started so far has returned, delivered or not.
  // Takes none of the runner's delivery lock.
  void Wait() {
    std::unique_lock wg(wgMu_);
    idle_.wait(wg, [this] { return running_ == 0; });
  }

  // The generation of the newest job (grows with every Run and Cancel).
  uint64_t Generation() {
    std::scoped_lock lock(mu_);
    return gen_;
  }

 private:
  const std::string name_;
  std::mutex mu_;            // guards gen_ and cancel_; held while delivering
  uint64_t gen_ = 0;         // guarded by mu_
  base::CancelFunc cancel_;  // guarded by mu_; cancels the newest job's context
  std::mutex wgMu_;          // guards running_; never held while delivering
  std::condition_variable idle_;
  int running_ = 0;  // guarded by wgMu_: job tasks that have not finished
};

}  // namespace sonavel::app
