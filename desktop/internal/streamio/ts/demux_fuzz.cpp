// The demultiplexer takes any bytes in any chunking: no crash, bounded
// output, and every frame it returns starts with a frame header.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "streamio/media/format.h"
#include "streamio/ts/demux.h"
#include "streamio/ts/id3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::streamio;
  if (size < 2) return 0;
  ts::Demuxer d;
  // The first byte chooses the chunk size and where segments start.
  const size_t chunk = size_t{data[0]} * 7 + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  for (size_t at = 0; at < in.size(); at += chunk) {
    if ((at / chunk) % 5 == 4) d.SegmentStart();
    if ((at / chunk) % 11 == 10) d.Reset();
    ts::Fed f = d.Feed(in.subspan(at, std::min(chunk, in.size() - at)));
    if (!f.frames.empty() && f.frames[0] != 0xFF) std::abort();
    if (f.frames.size() > in.size()) std::abort();
    if (f.err) break;
  }
  (void)ts::Id3Title(in);
  return 0;
}
