// Redaction and scrubbing take any text: they never fail, keep their caps,
// and a second pass changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "diag/redact.h"
#include "diag/redact_internal.h"
#include "testing/fuzz_grow.h"

static void Run(uint8_t mode, std::string_view text) {
  using namespace sonavel;
  const int cap = mode % 64;  // 0: no cap
  const bool addresses = (mode & 0x80) != 0;

  std::string url = diag::RedactURL(text);
  if (base::utf8::RuneCount(url) > 512) std::abort();
  if (diag::RedactURL(url) != url) std::abort();

  std::string once = diag::scrubText(text, "/home/u1", cap, addresses);
  if (cap > 0 && base::utf8::RuneCount(once) > static_cast<size_t>(cap)) std::abort();
  if (!base::utf8::Valid(once)) std::abort();
  if (diag::scrubText(once, "/home/u1", cap, addresses) != once) std::abort();
  // The shortcut for long capped texts gives what the whole text gives.
  if (diag::internal::scrubTextWhole(text, "/home/u1", cap, addresses) != once) std::abort();
}

// Also at a megabyte: an address in a response head or a playlist, an error
// text that carries one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Run(data[0], text);
  if (auto big = sonavel::testing::GrownToCap(text, 1u << 20)) Run(data[0], *big);
  return 0;
}
