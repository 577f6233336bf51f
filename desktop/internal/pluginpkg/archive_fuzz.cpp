// Opens any bytes as a package archive and reads every member under small
// limits; a read that returns more than its limit aborts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pluginpkg/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::pluginpkg;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const packageLimits limits{.MaxArchiveBytes = 1 << 20,
                             .MaxMembers = 16,
                             .MaxMemberBytes = 1 << 16,
                             .MaxTotalBytes = 1 << 18,
                             .MaxRatio = 20};
  auto zip = openArchive(raw, limits);
  if (!zip) return 0;
  if (zip->entries().size() > 16) std::abort();
  for (const zipEntry& e : zip->entries()) {
    const int64_t cap = std::min<int64_t>(20 * std::max<int64_t>(e.csize, 1), 4096);
    auto out = zip->read(e, 4096, 20);
    if (out && (static_cast<int64_t>(out->size()) > cap || out->size() != e.usize)) std::abort();
  }
  return 0;
}
