// Redaction and scrubbing take any text: they never fail, keep their caps,
// and a second pass changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "diag/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel;
  if (size < 1) return 0;
  const int cap = data[0] % 64;  // 0: no cap
  const bool addresses = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string url = diag::RedactURL(text);
  if (base::utf8::RuneCount(url) > 512) std::abort();
  if (diag::RedactURL(url) != url) std::abort();

  std::string once = diag::scrubText(text, "/home/u1", cap, addresses);
  if (cap > 0 && base::utf8::RuneCount(once) > static_cast<size_t>(cap)) std::abort();
  if (!base::utf8::Valid(once)) std::abort();
  if (diag::scrubText(once, "/home/u1", cap, addresses) != once) std::abort();
  return 0;
}
