/*
 * Keeps the newest value per key in a map and lets one worker thread write them, with the lock
 * released during the writes. Flush draws a numbered ticket and sleeps until a pass that began
 * after it has finished. Busy refusals go back into the map for a later pass, while a value
 * refused with another error is dropped.
 */
#include "app/setting_writer.h"

#include <utility>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "diag/task.h"

namespace sonavel::app {

settingWriter::settingWriter(Write write, base::Duration retry)
    : write_(std::move(write)), retry_(retry), thread_([this] { run(); }) {}

settingWriter::~settingWriter() {
  // Has to come before stop_ is set, since run returns on stop_ without writing what is pending.
  Flush();
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void settingWriter::Set(std::string key, std::string value) {
  {
    std::scoped_lock lock(mu_);
    pending_[std::move(key)] = std::move(value);
  }
  cv_.notify_all();
}

void settingWriter::Flush() {
  std::unique_lock lock(mu_);
  uint64_t ticket = ++flushAsked_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return flushDone_ >= ticket || stop_; });
}

void settingWriter::run() {
  diag::Recover("app.settings", [this] {
    std::unique_lock lock(mu_);
    auto retryAt = std::chrono::steady_clock::time_point::min();
    for (;;) {
      auto due = [&] {
        // A flush does not sit out the retry delay, but newly set keys do.
        if (stop_ || flushAsked_ > flushDone_) return true;
        return !pending_.empty() && std::chrono::steady_clock::now() >= retryAt;
      };
      if (retryAt == std::chrono::steady_clock::time_point::min()) {
        cv_.wait(lock, due);
      } else {
        cv_.wait_until(lock, retryAt, due);
      }
      if (stop_) return;
      if (!due()) continue;
      // Read under the same lock as the swap: a Flush arriving during the writes gets a higher
      // ticket and so causes another pass.
      uint64_t ticket = flushAsked_;
      std::map<std::string, std::string> batch = std::exchange(pending_, {});
      lock.unlock();
      std::vector<std::pair<std::string, std::string>> busy;
      for (auto& [key, value] : batch) {
        auto r = write_(key, value);
        if (!r && base::Is(r.error(), base::sqlite::ErrBusy)) busy.emplace_back(key, value);
      }
      lock.lock();
      // A newer value set meanwhile wins over a refused older one.
      for (auto& [key, value] : busy) pending_.try_emplace(std::move(key), std::move(value));
      retryAt = busy.empty() ? std::chrono::steady_clock::time_point::min()
                             : std::chrono::steady_clock::now() + retry_;
      if (ticket > flushDone_) flushDone_ = ticket;
      cv_.notify_all();
    }
  });
}

}  // namespace sonavel::app
