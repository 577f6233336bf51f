// For every document the canonical writer accepts, parse → canonical → parse
// is stable: the canonical bytes parse again and write the same bytes, and
// the input-order form carries the same canonical bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/jcs/jcs.h"

namespace jcs = sonavel::catalog::jcs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = jcs::Parse(in);
  if (!doc) {
    if (jcs::KindOf(doc.error()).empty()) std::abort();
    return 0;
  }
  auto canonical = doc->Canonical();
  if (!canonical) return 0;
  auto again = jcs::Parse(*canonical);
  if (!again) std::abort();
  auto twice = again->Canonical();
  if (!twice || *twice != *canonical) std::abort();
  auto tree = jcs::Parse(doc->JSON());
  if (!tree) std::abort();
  auto fromTree = tree->Canonical();
  if (!fromTree || *fromTree != *canonical) std::abort();
  return 0;
}
