// The desktop child's real playback, for the end-to-end runs: with
// $SONAVEL_TEST_STREAM (a stream address) and a library folder, the App
// plays through the real playback coordinator and pipeline to the default
// sound server. The library holds that address as a custom station ("Tone"),
// approved for the local network and the only favourite; with
// $SONAVEL_TEST_STREAM2 a second approved custom station ("Other") that is
// no favourite. Each is said as "station <name> <id>". The shell gets a
// Telemetry that says every call on standard output ("telemetry started
// custom", "telemetry stopped custom 3 user_stop", …), and every change of
// the playback state is said as "state <name>" ("state playing").
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/error.h"
#include "library/store.h"
#include "playback/coordinator.h"
#include "shell/core/shell.h"

namespace sonavel::shell {

class childPlayback {
 public:
  using Say = std::function<void(const std::string&)>;
  // Null without $SONAVEL_TEST_STREAM.
  static std::unique_ptr<childPlayback> FromEnv(Say say);
  ~childPlayback();

  // The App over the coordinator, with no stations of its own.
  std::unique_ptr<app::App> NewApp();
  // The library's custom station and favourite, the gate's approval and the
  // telemetry; `sh` and `lib` must outlive this object.
  base::Result<void> Wire(Shell& sh, const std::shared_ptr<library::Store>& lib);

 private:
  childPlayback(std::string url, Say say) : url_(std::move(url)), say_(std::move(say)) {}
  void notice();
  void watchStates();

  const std::string url_;
  const Say say_;
  std::shared_ptr<playback::Coordinator> coordinator_;
  app::App* app_ = nullptr;
  std::atomic<Shell*> shell_{nullptr};  // set by Wire, read by the coordinator's notices

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t notices_ = 0;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread watcher_;
};

}  // namespace sonavel::shell
