#include "artwork/fetcher.h"

namespace sonavel::artwork {

// The program has one destination filter, stream input's. Until it is
// linked into this component nothing passes: a guard that fails closed
// costs covers, one that fails open would reach the local network.
bool isBlockedAddr(const base::netaddr::Addr&) { return true; }

}  // namespace sonavel::artwork
