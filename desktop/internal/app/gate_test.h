// A gate that holds calls of a fake or a job, for the App's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace sonavel::app::testfakes {

// Holds the calls of a fake or a job so that a test can start a newer job
// while an older one still runs: the first `n` calls after Hold(n) wait
// until Release.
// A fake calls Pass after it recorded what it was asked, outside its own
// lock, so that the test can read that record while the call waits.
class CallGate {
 public:
  static constexpr int kAll = std::numeric_limits<int>::max();

  // Holds the first `hold` calls from the start.
  explicit CallGate(int hold = 0) : hold_(hold) {}

  void Pass() {
    std::unique_lock lock(gateMu_);
    int n = ++passed_;
    gateCv_.notify_all();
    gateCv_.wait(lock, [&] { return n > hold_; });
  }
  void Hold(int n) {
    std::scoped_lock lock(gateMu_);
    hold_ = n;
  }
  void Release() {
    std::scoped_lock lock(gateMu_);
    hold_ = 0;
    gateCv_.notify_all();
  }
  // Waits until `n` calls came in all; false after 10 s.
  bool WaitCalls(int n) {
    std::unique_lock lock(gateMu_);
    return gateCv_.wait_for(lock, std::chrono::seconds(10), [&] { return passed_ >= n; });
  }

 private:
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  int passed_ = 0, hold_;
};

}  // namespace sonavel::app::testfakes
