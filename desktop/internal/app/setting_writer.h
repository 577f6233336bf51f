// Setting writes that never keep their caller waiting on the disk.
//
// A library write waits up to the store's busy timeout when another
// connection holds the write lock; a command that runs under the App's
// lock (the volume) must not carry that wait into the panel, the control
// socket or the quit. The writer takes the newest value of each key and
// writes it on its own thread; a write refused as busy is tried again
// after `retry`, unless a newer value replaced it meanwhile.
//
//   settingWriter w([lib](auto& k, auto& v) { return lib->SetSetting(k, v); });
//   w.Set("playbackVolume", "0.500");   // returns at once
//   ...
//   w.Flush();                          // before the store closes
//
// Threads: Set and Flush from any thread; the write function runs on the
// writer's thread only, never under a lock of the caller.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace sonavel::app {

class settingWriter {
 public:
  using Write = std::function<base::Result<void>(const std::string& key, const std::string& value)>;

  explicit settingWriter(Write write, base::Duration retry = std::chrono::seconds(1));
  // Writes what is pending once more (busy or not), then stops.
  ~settingWriter();
  settingWriter(const settingWriter&) = delete;
  settingWriter& operator=(const settingWriter&) = delete;

  // Replaces the pending value of `key`; never waits.
  void Set(std::string key, std::string value);
  // Returns once every value set before the call was tried at least once
  // after the call (written, or still pending after a busy refusal).
  void Flush();

 private:
  void run();

  const Write write_;
  const base::Duration retry_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> pending_;  // guarded by mu_
  uint64_t flushAsked_ = 0;                     // guarded by mu_
  uint64_t flushDone_ = 0;                      // guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  std::thread thread_;                          // started last
};

}  // namespace sonavel::app
