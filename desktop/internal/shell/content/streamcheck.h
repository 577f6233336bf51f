// The add-station form's stream check: while the user types a stream
// address, a probe opens it once the typing has paused for 600 ms and
// reports its format, bit rate and announced name, or why it cannot play.
//
//   streamCheck check({.changed = [&] { shell.Changed(); },
//                      .locale = [&] { return shell.localeTag(); }});
//   panel.AddCheck = [&] { return check.AddCheck(); };
//   check.CheckStreamURL(fieldText);        // every change of the field
//
// Threads: CheckStreamURL and AddCheck run on the UI thread (AddCheck also
// anywhere); the timer step and the probe task ("shell.checkStream") run on
// their own threads. The lock is never held while the timer is armed, the
// stream is opened or `changed` runs; request numbers make every late step
// harmless. A timer step shares the state, so it may outlive the object; a
// probe task is the object's own: the destructor cancels it and waits until
// it ended, so the clock, `changed` and the probe (and what they capture)
// need only outlive the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "shell/core/position_tick.h"  // timerStarter
#include "ui/commands.h"
#include "ui/forms.h"

namespace sonavel::shell {

// What a probe found.
struct probeInfo {
  std::string Format;   // "mp3", "aac", "ogg", "flac", "mpegts", "ogg-flac", "ogg-opus", "unknown"
  std::string Name;     // the name the stream announces
  int64_t Bitrate = 0;  // kbit/s, 0 when unknown
  // "MP3 · 128 kbps", or the format alone without a bit rate.
  std::string detail() const;
};

using probeFunc =
    std::function<base::Result<probeInfo>(const base::Context& ctx, const std::string& address)>;
// Opens the address as playback would (its formats, stream input's default
// destination rules) and closes it again.
base::Result<probeInfo> probeStream(const base::Context& ctx, const std::string& address);

// The user's text for a failed probe: English, or Russian for a locale
// beginning with "ru".
std::string checkErrorText(std::string_view locale, const base::Error& err);

struct streamCheckConfig {
  probeFunc probe;                      // empty: probeStream
  timerStarter after;                   // empty: a one-shot timer of `clock`
  std::function<std::string()> locale;  // empty: English
  std::function<void()> changed;        // the form redraws; may be empty
  base::Clock* clock = nullptr;         // timers and the 12 s limit; null: the system clock
};

class streamCheck final : public ui::streamChecker {
 public:
  static constexpr base::Duration kWait = std::chrono::milliseconds(600);
  static constexpr base::Duration kLimit = std::chrono::seconds(12);

  explicit streamCheck(streamCheckConfig cfg);
  ~streamCheck() override;
  streamCheck(const streamCheck&) = delete;
  streamCheck& operator=(const streamCheck&) = delete;

  // Starts a check of the trimmed text, ending any earlier one; returns at once.
  void CheckStreamURL(const std::string& text) override;
  // The state the form shows.
  ui::AddCheck AddCheck();

 private:
  struct state;
  const std::shared_ptr<state> s_;
  base::TaskScope tasks_;  // the probe tasks; closed first in the destructor
};

}  // namespace sonavel::shell
