#include "artwork/fetcher.h"
#include "streamio/destfilter/destfilter.h"

namespace sonavel::artwork {

// The program's one destination filter: a list of our own would drift (it
// once lacked Teredo).
bool isBlockedAddr(const base::netaddr::Addr& addr) {
  return streamio::destfilter::IsBlockedAddr(addr);
}

}  // namespace sonavel::artwork
