// Parse must never crash, and a reference it accepts must survive its own
// JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contracts/stations/station_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace stations = sonavel::contracts::stations;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ref = stations::Parse(in);
  if (!ref) {
    if (stations::KindOf(ref.error()).empty()) std::abort();
    return 0;
  }
  auto again = stations::Parse(ref->JSON());
  if (!again || !(*again == *ref)) std::abort();
  return 0;
}
