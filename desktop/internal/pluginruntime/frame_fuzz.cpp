// Arbitrary bytes as a stream of frames: reading never crashes, never yields a
// body outside 1..262144 bytes, and every body goes through CheckFrame in both
// directions and through one session per direction, which refuse or accept
// without crashing. The first byte chooses single or multiplexed framing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pluginruntime/frame_io.h"
#include "pluginruntime/protocol.h"
#include "pluginruntime/session.h"

using namespace sonavel::pluginruntime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool mux = data[0] & 1;
  MemoryReader r(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  Session sessions[2];
  for (int frames = 0; frames < 64; ++frames) {
    std::string body;
    if (mux) {
      // Without a clock, Next cannot run; read the length and split by hand
      // through the same checks the reader uses.
      auto single = ReadFrame(r);
      if (!single) break;
      auto split = SplitMuxFrame(*single);
      if (!split) continue;
      body = std::string(split->Body);
    } else {
      auto b = ReadFrame(r);
      if (!b) break;
      body = std::move(*b);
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
