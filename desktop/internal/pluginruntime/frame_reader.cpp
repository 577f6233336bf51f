#include <atomic>
#include <memory>
#include <optional>

#include "pluginruntime/error.h"
#include "pluginruntime/frame_internal.h"
#include "pluginruntime/frame_io.h"

namespace sonavel::pluginruntime {

using namespace internal;

base::Result<std::string> FrameReader::Next(std::chrono::nanoseconds idle) {
  // The flag outlives this call: a timer that fires while being stopped may
  // still run its callback afterwards.
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  auto fire = [stalled, onStall = OnStall] {
    stalled->store(true);
    if (onStall) onStall();
  };
  uint8_t h[4];
  {
    base::Timer idleTimer;
    if (idle > std::chrono::nanoseconds::zero()) idleTimer = Clock->AfterFunc(idle, fire);
    auto n = R->Read({h, 1});
    idleTimer.Stop();
    if (stalled->load()) return F2();
    if (!n) return F2();
    if (*n == 0) return F2(ErrEndOfStream);
  }
  auto partial = Partial > std::chrono::nanoseconds::zero() ? Partial : std::chrono::seconds(5);
  base::Timer stallTimer = Clock->AfterFunc(partial, fire);
  size_t got;
  if (ReadFull(*R, {h + 1, 3}, got) != Fill::kOk || stalled->load()) {
    stallTimer.Stop();
    return F2();
  }
  uint32_t len = GetU32(h);
  base::Result<std::string> body = Envelope ? ReadMuxBody(*R, len) : ReadBody(*R, len);
  stallTimer.Stop();
  if (stalled->load()) return F2();
  return body;
}

}  // namespace sonavel::pluginruntime
