// ParseImport on arbitrary bytes: never crashes, and a document it accepts
// encodes again into one it accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto plan = sonavel::library::ParseImport(in);
  if (!plan) return 0;
  auto again = sonavel::library::EncodeExport(plan->Doc());
  if (!again || !sonavel::library::ParseImport(*again)) std::abort();
  return 0;
}
