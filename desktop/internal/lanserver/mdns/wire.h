// The DNS wire code of the LAN server's mDNS responder: reading the header
// and questions of a query, and writing response messages with uncompressed
// names. It knows only the record types the announcement uses (A, PTR, TXT,
// SRV) and refuses anything it cannot read safely with the one error
// ErrBadPacket.
//
//   SONAVEL_ASSIGN_OR_RETURN(mdns::Query q, mdns::parse(datagram));
//   for (const mdns::Question& qu : q.questions) if (mdns::equal(qu.name, kServiceType)) ...
//   SONAVEL_ASSIGN_OR_RETURN(std::string msg,
//                            mdns::encodeMessage(0, mdns::kResponseFlags, {}, answers, {}));
//
// Limits: messages of 12 to 9000 bytes, at most 16 questions, labels of 1 to
// 63 bytes, names of at most 255 bytes, at most 16 compression pointers per
// name (only backwards), record data of at most 65535 bytes.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sonavel::lanserver::mdns {

inline const base::ErrorId ErrBadPacket{"mdns: bad packet"};

inline constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeSRV = 33, kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1, kClassANY = 255, kCacheFlush = 0x8000;
inline constexpr uint16_t kResponseFlags = 0x8400;
inline constexpr size_t kMaxMessage = 9000;

// Labels without the root, kept as received.
using Name = std::vector<std::string>;

// Same number of labels, each equal without regard to case.
bool equal(const Name& a, const Name& b);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = 0;  // as received, top bit included
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  std::string data;  // encoded RDATA
};

struct Query {
  uint16_t id = 0;
  std::vector<Question> questions;
};

// Reads a query's ID and questions. Errors: ErrBadPacket.
base::Result<Query> parse(std::span<const uint8_t> msg);
// The name at `off` and the offset after it. Errors: ErrBadPacket.
base::Result<std::pair<Name, size_t>> readName(std::span<const uint8_t> msg, size_t off);
// The uncompressed wire form. Errors: ErrBadPacket.
base::Result<std::string> encodeName(const Name& n);
base::Result<void> putQuestion(std::string& buf, const Name& n, uint16_t type, uint16_t klass);
base::Result<void> putRecord(std::string& buf, const Name& n, uint16_t type, uint16_t klass,
                             uint32_t ttl, std::string_view data);
// A whole message; NSCOUNT 0. Errors: ErrBadPacket (also for 9001 bytes or more).
base::Result<std::string> encodeMessage(uint16_t id, uint16_t flags,
                                        const std::vector<Question>& questions,
                                        const std::vector<Record>& answers,
                                        const std::vector<Record>& additional);

std::string srvData(uint16_t port, const Name& target);  // "" when the name cannot be encoded
std::string ptrData(const Name& n);                      // "" when the name cannot be encoded
std::string txtData(const std::vector<std::string>& strings);
std::string aData(const std::array<uint8_t, 4>& addr);

}  // namespace sonavel::lanserver::mdns
