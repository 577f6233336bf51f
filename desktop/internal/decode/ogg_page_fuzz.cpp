// The Ogg page reader, the live Vorbis gate with its header checks, and the
// comment title on hostile bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/ogg.h"
#include "decode/test_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::decode;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    testdecoder::Memory m(bytes);
    BufReader br(&m, 4096);
    OggReader r(&br);
    for (int i = 0; i < 1000 && r.Next(); ++i) {
    }
  }
  OggGate gate(std::make_shared<testdecoder::Memory>(bytes));
  std::byte buf[8192];
  for (int i = 0; i < 1000; ++i) {
    if (gate.Read(buf).err) break;
  }
  auto b = std::as_bytes(std::span(data, size));
  (void)CheckVorbisSetup(b);
  (void)CheckVorbisIdent(b);
  (void)CommentTitle(b);
  return 0;
}
