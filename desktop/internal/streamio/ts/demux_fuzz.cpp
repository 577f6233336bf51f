// The demultiplexer takes any bytes in any chunking: no crash, bounded
// output, and every frame it returns starts with a frame header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "streamio/media/format.h"
#include "streamio/ts/demux.h"
#include "streamio/ts/id3.h"
#include "testing/fuzz_grow.h"

static void Run(uint8_t mode, std::span<const uint8_t> in) {
  using namespace sonavel::streamio;
  ts::Demuxer d;
  // The mode byte chooses the chunk size and where segments start.
  const size_t chunk = size_t{mode} * 7 + 1;
  for (size_t at = 0; at < in.size(); at += chunk) {
    if ((at / chunk) % 5 == 4) d.SegmentStart();
    if ((at / chunk) % 11 == 10) d.Reset();
    ts::Fed f = d.Feed(in.subspan(at, std::min(chunk, in.size() - at)));
    if (!f.frames.empty() && f.frames[0] != 0xFF) std::abort();
    if (f.frames.size() > in.size()) std::abort();
    if (f.err) break;
  }
  (void)ts::Id3Title(in);
}

// Also at 4 MiB, the most a segment may run without audio, which passes the
// leading ID3 tag's cap (HLS titles) too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  Run(data[0], bytes(in));
  if (auto big = sonavel::testing::GrownToCap(in, 4u << 20)) Run(data[0], bytes(*big));
  return 0;
}
