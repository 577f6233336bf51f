// Loads any bytes as a skin package against an empty registry: the reader
// must refuse or accept without crashing, and never accept a package whose
// members pass its own limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "skin/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel;
  static pluginhost::Registry registry;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto pkg =
      skin::LoadPackage(raw, {.Registry = &registry, .AppVersion = "1.0.0", .BuiltIn = true});
  if (pkg && (pkg->Fonts.size() > skin::kMaxFonts || pkg->ContentHash.size() != 64)) std::abort();
  return 0;
}
