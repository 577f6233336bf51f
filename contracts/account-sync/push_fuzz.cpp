// ValidatePush on arbitrary bytes: never crashes, and refuses anything over
// the body cap before reading it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contracts/account-sync/push.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = sonavel::contracts::accountsync::ValidatePush(body);
  if (!r && !sonavel::base::Is(r.error(), sonavel::contracts::accountsync::ErrInvalidPush)) {
    __builtin_trap();
  }
  return 0;
}
