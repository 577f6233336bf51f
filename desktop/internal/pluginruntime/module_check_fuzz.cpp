// CheckModule on arbitrary bytes never crashes, reads out of bounds or runs
// away; the sanitizers watch every read of the walk.
#include <cstdint>
#include <span>

#include "pluginruntime/module_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sonavel::pluginruntime::CheckModule(std::span<const uint8_t>(data, size));
  return 0;
}
