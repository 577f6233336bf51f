// Outside input of the LAN client: server answers (the item check and the
// lenient records), connection files, the policy file and mDNS replies. Each
// must end with a result or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lanclient/client.h"
#include "lanclient/connection.h"
#include "lanclient/mdns.h"
#include "lanclient/policy.h"
#include "lanclient/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::lanclient;
  const std::string in(reinterpret_cast<const char*>(data), size);
  sonavel::base::Ignore(checkArrayItems(in, 100));
  sonavel::base::Ignore(records::DecodeBrowse(in));
  sonavel::base::Ignore(records::DecodeSearchResult(in));
  if (auto c = ParseConnection(in); c) {
    // What reads must write and read back alike.
    auto again = EncodeConnection(*c, false);
    if (!again || !ParseConnection(*again)) __builtin_trap();
  }
  sonavel::base::Ignore(ParsePolicy(in));
  Instances instances;
  Hosts hosts;
  parseMDNS(in, "192.168.1.2", instances, hosts);
  if (instances.size() > 32 || hosts.size() > 128) __builtin_trap();
  for (const auto& [k, h] : hosts) {
    if (h.ips.size() > 4) __builtin_trap();
  }
  return 0;
}
