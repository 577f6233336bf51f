// Feeds arbitrary bytes to both request checks: each must return a result,
// never crash or read past its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analytics/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sonavel::analytics::ValidateRequest(text);
  (void)sonavel::analytics::ValidateEvent(text);
  return 0;
}
