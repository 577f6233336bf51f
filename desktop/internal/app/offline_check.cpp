/*
 * Answers whether an address may be played by putting the question to the network gate on each
 * call, holding no state itself.
 */
#include "app/offline_check.h"

#include "base/url/url.h"

namespace sonavel::app {

OfflineCheck GateOfflineCheck(netgate::Gate& gate) {
  return [&gate](const std::string& address) {
    base::Result<base::url::URL> u = base::url::Parse(address);
    if (!u || u->Hostname().empty()) return gate.Offline();
    return !gate.Check("tcp", netgate::hostPort(*u)).has_value();
  };
}

}  // namespace sonavel::app
