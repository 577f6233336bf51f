// What parses serialises to text that parses to the same URL, and resolving
// against a fixed base never crashes and yields text that parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::base::url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = Parse(text);
  if (!u) return 0;
  auto back = Parse(u->String());
  if (!back || back->String() != u->String()) std::abort();
  static const URL base = Parse("http://a/b/c/d;p?q").value();
  if (auto r = base.ResolveReference(*u)) {
    if (!Parse(r->String())) std::abort();
  }
  (void)ParseQuery(u->rawQuery);
  return 0;
}
