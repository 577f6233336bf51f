// The update signal's streaming reader over any bytes: it must refuse or
// accept, never crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "podcasts/api/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto u = sonavel::podcasts::api::internal::ReadUpdates(body, 7200);
  if (u) {
    for (const auto& e : u->Entries) {
      if (e.Hour < u->From || e.Hour >= u->To) __builtin_trap();
    }
  }
  return 0;
}
