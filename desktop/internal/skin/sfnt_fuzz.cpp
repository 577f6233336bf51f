// Our own sfnt table-directory check and FreeType behind it, on any bytes.
#include <cstdint>
#include <string_view>

#include "skin/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view font(reinterpret_cast<const char*>(data), size);
  sonavel::base::Ignore(sonavel::skin::checkSfnt(font));
  return 0;
}
