// Whatever parses prints in a form that parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netaddr/netaddr.h"

// The same bytes go to each of the three parsers in turn, and input a parser refuses is skipped. A
// mismatch calls abort, which the fuzzer records as a crash, so the check also works where NDEBUG
// removes assert.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::base::netaddr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = Addr::Parse(text)) {
    auto back = Addr::Parse(a->String());
    if (!back || *back != *a) std::abort();
  }
  if (auto p = Prefix::Parse(text)) {
    auto back = Prefix::Parse(p->String());
    if (!back || *back != *p) std::abort();
  }
  if (auto ap = AddrPort::Parse(text)) {
    auto back = AddrPort::Parse(ap->String());
    if (!back || *back != *ap) std::abort();
  }
  return 0;
}
