// Whatever a local peer sends, decoding stays within the caps and what
// decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/instance/instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::framework::instance;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto s = wire::Decode(bytes);
  if (!s) return 0;
  if (s->args.size() > wire::kMaxArgs) std::abort();
  if (wire::Encode(*s) != bytes) std::abort();
  return 0;
}
