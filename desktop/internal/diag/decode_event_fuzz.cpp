// A log line that reads back as an event writes out as a line that reads
// back as the same event.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diag/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::diag;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto e = decodeEvent(line);
  if (!e) return 0;
  std::string out;
  if (!e->appendJSON(out)) std::abort();
  auto back = decodeEvent(out);
  if (!back) std::abort();
  std::string again;
  if (!back->appendJSON(again) || again != out) std::abort();
  (void)e->canonicalSize();
  return 0;
}
