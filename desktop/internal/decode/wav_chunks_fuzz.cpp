// The WAV chunk walk and sample conversion on hostile bytes, live and seekable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/formats.h"
#include "decode/test_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::decode;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<float> buf(4096);
  if (auto d = OpenWAV(std::make_shared<testdecoder::Memory>(bytes))) {
    // Stops at the first error, which includes the end of the audio; 64 reads bound the work for
    // one input.
    for (int i = 0; i < 64 && !(*d)->Read(buf).err; ++i) {
    }
  }
  if (auto d = NewWAV(std::make_shared<testdecoder::Memory>(bytes), static_cast<int64_t>(size))) {
    // The handle is a PCMDecoder, so the cast reaches the decoder's seeking side; reads then go on
    // from the middle.
    auto* s = dynamic_cast<FrameSeeker*>(d->get());
    (void)s->SeekFrame(s->Frames() / 2);
    for (int i = 0; i < 64 && !(*d)->Read(buf).err; ++i) {
    }
  }
  return 0;
}
