#include "base/secret.h"

#include <string.h>

namespace sonavel::base {

void SecureWipe(void* p, size_t n) noexcept {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // The accumulator is volatile so the loop cannot be cut short once a
  // difference is seen.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
  return ConstantTimeEquals(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace sonavel::base
