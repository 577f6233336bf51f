// Any bytes through the documentation parser; a parsed document stays within
// its node and link limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pluginpkg/docs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::pluginpkg;
  auto d = ParseDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  size_t nodes = 0, links = 0;
  for (const Block& b : d->Blocks) {
    nodes += 1 + b.Spans.size();
    for (const Span& s : b.Spans) {
      if (s.Kind == "link" && !CheckLink(s.URL)) std::abort();
      links += s.Kind == "link";
    }
  }
  if (d->Blocks.empty() || nodes > 2000 || links > 32) std::abort();
  return 0;
}
