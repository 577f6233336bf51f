// A small DNS message reader and query writer, for protocols c-ares does not
// serve: mDNS answers carry no question and put records in every section,
// and c-ares's parsers refuse such replies or skip their additional section.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string q, dns::BuildQuery(0, "_x._tcp.local.", dns::kTypePTR,
//   0x8001)); dns::Message m = dns::ParseMessage(datagram, 64);   // m.ok: the header parsed for
//   (const dns::RR& rr : m.records) if (rr.type == dns::kTypeA) use(rr.addr);
//
// Names are text with their trailing ".", labels as received (compression
// pointers followed backwards only, at most 16 per name). Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::base::dns {

inline constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeSRV = 33;

struct RR {
  std::string name;
  uint16_t type = 0, klass = 0;
  uint32_t ttl = 0;
  netaddr::Addr addr;                           // A
  std::string target;                           // PTR, SRV
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;                 // TXT
};

struct Message {
  bool ok = false;  // the header parsed
  uint16_t id = 0, flags = 0;
  bool response() const { return (flags & 0x8000) != 0; }
  // Records of the answer, authority and additional sections in order, up to
  // the limit; a record that does not parse ends the list.
  std::vector<RR> records;
};

Message ParseMessage(std::span<const uint8_t> msg, size_t maxRecords);
// One question, no other section. Errors: a name that cannot be encoded.
Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t type, uint16_t klass);

}  // namespace sonavel::base::dns
