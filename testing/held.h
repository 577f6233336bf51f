// A step of a task that waits for the test: an owner that goes while the
// step is held shows whether it waits for the task that runs the step.
//
//   auto step = std::make_shared<testing::HeldStep>("probe ended");
//   ... the owner's task calls step->Hold() (kept alive by the task) ...
//   EXPECT_THAT(step->OrderWhenGoing([&] { owner.reset(); }, "owner gone"),
//               ElementsAre("probe ended", "owner gone"));
//
// Threads: every method from any thread. Hold returns once the step is let
// go; the destructor lets it go, but a task still inside Hold must keep the
// step alive (a shared pointer) when it may outlive the test's scope.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonavel::testing {

class HeldStep {
 public:
  explicit HeldStep(std::string ended = "step ended") : ended_(std::move(ended)) {}
  ~HeldStep() { Release(); }
  HeldStep(const HeldStep&) = delete;
  HeldStep& operator=(const HeldStep&) = delete;

  // Called by the task: notes the step as reached, waits until it is let go
  // and notes `ended` (the order's entry).
  void Hold() {
    std::unique_lock l(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    order_.push_back(ended_);
    cv_.notify_all();
  }

  // Whether a task reached Hold within `limit`.
  bool WaitReached(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return reached_; });
  }

  // Lets the step go now and later.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Once the step is held, runs `go` on a thread of its own and notes
  // `gone` after it; then `after` there. The step is let go once `gone` is
  // noted or 300 ms on: an owner that leaves the task running is gone well
  // within that, one that waits for it cannot be. The order of the step's
  // end and `gone` once both are noted (within 30 s); "never held" when no
  // task reached the step within 30 s (then `go` does not run).
  std::vector<std::string> OrderWhenGoing(const std::function<void()>& go, const std::string& gone,
                                          const std::function<void()>& after = {}) {
    using namespace std::chrono_literals;
    if (!WaitReached()) {
      Release();
      return {"never held"};
    }
    std::thread owner([&] {
      go();
      {
        std::lock_guard l(mu_);
        order_.push_back(gone);
        cv_.notify_all();
      }
      if (after) after();
    });
    {
      std::unique_lock l(mu_);
      cv_.wait_for(l, 300ms, [&] { return !order_.empty(); });
      released_ = true;
      cv_.notify_all();
    }
    owner.join();
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return order_.size() >= 2; });
    return order_;
  }

 private:
  const std::string ended_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;  // guarded by mu_
  std::vector<std::string> order_;           // guarded by mu_
};

}  // namespace sonavel::testing
