// The user's search text: parsing, the match expression and folding never
// fail, and every term reaches the full-text engine as one quoted string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "search/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sonavel::search::Parsed p = sonavel::search::parse(text);
  if (p.terms.size() > 8) std::abort();
  std::string expr = sonavel::search::matchExpr(p.terms);
  // Quotes come in pairs: no term can close its string early.
  size_t quotes = 0;
  for (char c : expr) quotes += c == '"';
  if (quotes % 2 != 0) std::abort();
  (void)sonavel::search::Fold(text);
  return 0;
}
