// The FLAC container (native, ID3, Ogg FLAC, chains, resync) and our frame
// decoder on hostile bytes, live and as a seekable track.
//
// Slower than most targets (about 1,000 inputs a second under ASan on a busy
// machine): an input that is a valid stream decodes up to 256 reads of audio,
// and the faults worth finding (frame sync after damage, block sizes that
// change mid-stream, seeking in a chain) lie past the first frames.
#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/formats.h"
#include "decode/test_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::decode;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<float> buf(4096);
  if (auto d = OpenFLAC(std::make_shared<testdecoder::Memory>(bytes))) {
    for (int i = 0; i < 256; ++i) {
      if ((*d)->Read(buf).err) break;
    }
  }
  if (auto t =
          NewFLACTrack(std::make_shared<testdecoder::Memory>(bytes), static_cast<int64_t>(size))) {
    auto* s = dynamic_cast<FrameSeeker*>(t->get());
    if (s->Frames() > 0) (void)s->SeekFrame(s->Frames() / 2);
    for (int i = 0; i < 16; ++i) {
      if ((*t)->Read(buf).err) break;
    }
  }
  return 0;
}
