// The MP3 join (tag skip, sync search, chain test, priming) and the seek
// index on hostile bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/mp3_frame.h"
#include "decode/test_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::decode;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto joined = JoinMP3(std::make_shared<testdecoder::Memory>(bytes));
  if (joined) {
    std::byte buf[4096];
    for (int i = 0; i < 64; ++i) {
      auto r = (*joined)->Read(buf);
      if (r.err || r.n == 0) break;
    }
  }
  testdecoder::Memory m(bytes);
  auto ix = ReadMP3Index(m, static_cast<int64_t>(size));
  if (ix) {
    for (int64_t t : {int64_t(0), ix->frames / 3, ix->frames, ix->frames + 1, int64_t(1) << 40}) {
      (void)ix->Offset(t);
    }
  }
  return 0;
}
