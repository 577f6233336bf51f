// Manifests come from the network: the whole check, and the member-by-member
// form check on its own (which a fuzzer could not reach past the signature).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::catalog;
  static const Keyring keys = [] {
    Keyring k = NewKeyring(true);
    uint8_t key[32] = {1};
    (void)k.Add(kManifestPurpose, "test-fuzz", key);
    return k;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ManifestCheck c = CheckManifest(text, "1.0.0", ActivePointer{"2026-03-01.1", ""},
                                  sonavel::base::SystemClock().Now(), keys);
  (void)c;
  (void)checkManifestSchema(text);
  return 0;
}
