// Any bytes through the parser, the canonical writer and the four document
// decoders; a canonical form must parse again to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pluginpkg/canonical.h"
#include "pluginpkg/docs.h"
#include "pluginpkg/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::pluginpkg;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto v = parseDoc(bytes);
  if (!v) return 0;
  if (auto c = canonicalTree(*v)) {
    auto again = canonicalize(*c);
    if (!again || *again != *c) std::abort();
  }
  (void)unsupportedVersion(*v);
  (void)decodeChecksums(*v);
  (void)decodeManifest(*v);
  (void)decodeContributions(*v);
  (void)decodeState(*v);
  (void)manifestDocs(bytes);
  return 0;
}
