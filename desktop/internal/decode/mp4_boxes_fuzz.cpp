// The MP4 box parser and access-unit tables on hostile bytes, whole files
// and moov payloads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/aac.h"
#include "decode/test_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::decode;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  testdecoder::Memory m(bytes);
  auto t = ReadMP4Track(m);
  if (t && !t->sizes.empty()) (void)ADTSHeaderFor(*t, t->sizes[0]);
  (void)ParseMoov(std::as_bytes(std::span(data, size)));
  (void)ADTSChain(std::as_bytes(std::span(data, size)));
  return 0;
}
