// Arbitrary bytes as a stream of frames: reading never crashes, never yields a
// body outside 1..262144 bytes, and every body goes through CheckFrame in both
// directions and through one session per direction, which refuse or accept
// without crashing. The first byte chooses single or multiplexed framing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "pluginruntime/frame_io.h"
#include "pluginruntime/protocol.h"
#include "pluginruntime/session.h"

using namespace sonavel::pluginruntime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool mux = data[0] & 1;
  MemoryReader r(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  Session sessions[2];
  static sonavel::base::FakeClock clock;  // never advanced: no limit expires
  FrameReader reader{.R = &r, .Envelope = mux, .Clock = &clock};
  for (int frames = 0; frames < 64; ++frames) {
    auto bytes = reader.Next(std::chrono::nanoseconds(0));
    if (!bytes) break;
    if (bytes->size() > (mux ? kMaxMuxLength : kMaxFrameBody)) std::abort();
    std::string body = std::move(*bytes);
    if (mux) {
      auto split = SplitMuxFrame(body);
      if (!split) continue;
      if (split->Channel == 0) std::abort();
      body = std::string(split->Body);
    }
    if (body.empty() || body.size() > kMaxFrameBody) std::abort();
    for (Direction d : {Direction::kMain, Direction::kHelper}) {
      auto f = CheckFrame(d, body);
      if (f && f->Overflow()) std::abort();
      (void)sessions[d == Direction::kMain ? 0 : 1].Accept(d, body);
    }
  }
  return 0;
}
