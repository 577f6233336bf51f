// Notices: a test's wait for a condition that other threads' notices make
// worth looking at again.
//
//   sonavel::testing::Notices notes;
//   svc.OnChange([&] { notes.Poke(); });
//   ASSERT_TRUE(notes.WaitFor([&] { return svc.Count() == 2; }));
//
// The condition is read without the lock held (it may be slow, a D-Bus call
// say); a notice that arrives while it is read is not lost, since each wait
// is for a notice later than the one the last reading saw.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sonavel::testing {

class Notices {
 public:
  void Poke() {
    std::scoped_lock l(mu_);
    ++seq_;
    cv_.notify_all();
  }
  // True once `pred` holds; false when it still does not after `limit`.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    return WaitFor(pred, limit, limit);
  }
  // The same for a condition that may also come true without a notice (a
  // peer's own state): it is read again at least every `recheck`.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::steady_clock::duration limit,
               std::chrono::steady_clock::duration recheck) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock l(mu_);
    for (;;) {
      const uint64_t seen = seq_;
      l.unlock();
      if (pred()) return true;
      l.lock();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        l.unlock();
        return pred();
      }
      cv_.wait_until(l, std::min(deadline, now + recheck), [&] { return seq_ != seen; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
};

}  // namespace sonavel::testing
