/*
 * Converts between DNS messages and the Name, Question and Record structs. Reading goes through
 * parse, which walks the questions with readName, each step handing its end offset to the next.
 * Writing goes from encodeMessage through putQuestion and putRecord to encodeName, with the record
 * data made beforehand by srvData, ptrData, txtData or aData. A name that cannot be encoded ends
 * in ErrBadPacket, or in an empty string from srvData and ptrData.
 */
#include "lanserver/mdns/wire.h"

#include <array>

#include "base/unicode/case.h"

namespace sonavel::lanserver::mdns {
namespace {

// DNS numbers go high byte first: 8443 is written as 20 FB.
void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
// Checks no bounds; the caller makes sure that both bytes are there.
uint16_t Get16(std::span<const uint8_t> m, size_t off) {
  return static_cast<uint16_t>(m[off] << 8 | m[off + 1]);
}

}  // namespace

bool equal(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!base::unicode::EqualFold(a[i], b[i])) return false;
  }
  return true;
}

base::Result<std::pair<Name, size_t>> readName(std::span<const uint8_t> msg, size_t off) {
  Name name;
  size_t pos = off, total = 0, after = 0;
  int pointers = 0;
  while (pos < msg.size()) {
    const uint8_t b = msg[pos];
    if (b == 0) {
      return std::pair<Name, size_t>{std::move(name), pointers > 0 ? after : pos + 1};
    }
    if (b < 64) {
      if (pos + 1 + b > msg.size()) return ErrBadPacket;
      total += b + 1;
      if (total > 255) return ErrBadPacket;
      name.emplace_back(reinterpret_cast<const char*>(msg.data() + pos + 1), b);
      pos += 1 + b;
      continue;
    }
    if (b >= 192) {
      if (pos + 2 > msg.size()) return ErrBadPacket;
      // The low 14 bits of the two bytes are an offset from the start of the message: C0 0C points
      // to 12.
      size_t target = static_cast<size_t>(b & 0x3F) << 8 | msg[pos + 1];
      // Pointing backwards alone does not end a loop: a 7-byte label at 12 followed by a pointer
      // at 20 back to 12 would go round again and again, so the 17th jump is refused.
      if (target >= pos || ++pointers > 16) return ErrBadPacket;
      // Reading resumes after the first pointer, wherever later ones lead: a name at 30 with the
      // label "box" and a pointer at 34 returns 36.
      if (pointers == 1) after = pos + 2;
      pos = target;
      continue;
    }
    // Lengths 64 to 191 are neither a label nor a pointer.
    return ErrBadPacket;
  }
  return ErrBadPacket;
}

base::Result<Query> parse(std::span<const uint8_t> msg) {
  if (msg.size() < 12 || msg.size() > kMaxMessage) return ErrBadPacket;
  const uint16_t flags = Get16(msg, 2);
  // Refuses responses, any opcode but 0 and any nonzero response code; the other flag bits are
  // ignored.
  if ((flags & 0x8000) != 0 || ((flags >> 11) & 0xF) != 0 || (flags & 0xF) != 0)
    return ErrBadPacket;
  const uint16_t qd = Get16(msg, 4);
  if (qd > 16) return ErrBadPacket;
  Query q;
  q.id = Get16(msg, 0);
  size_t off = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    SONAVEL_ASSIGN_OR_RETURN(auto nameAndOff, readName(msg, off));
    off = nameAndOff.second;
    if (off + 4 > msg.size()) return ErrBadPacket;
    q.questions.push_back({std::move(nameAndOff.first), Get16(msg, off), Get16(msg, off + 2)});
    off += 4;
  }
  // Whatever follows the questions, such as known answers, is left unread.
  return q;
}

base::Result<std::string> encodeName(const Name& n) {
  std::string out;
  for (const std::string& l : n) {
    if (l.empty() || l.size() > 63) return ErrBadPacket;
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  // The zero byte for the root counts towards the 255.
  out.push_back('\0');
  if (out.size() > 255) return ErrBadPacket;
  return out;
}

base::Result<void> putQuestion(std::string& buf, const Name& n, uint16_t type, uint16_t klass) {
  SONAVEL_ASSIGN_OR_RETURN(std::string name, encodeName(n));
  buf += name;
  Put16(buf, type);
  Put16(buf, klass);
  return base::Ok();
}

base::Result<void> putRecord(std::string& buf, const Name& n, uint16_t type, uint16_t klass,
                             uint32_t ttl, std::string_view data) {
  if (data.size() > 65535) return ErrBadPacket;
  // The name is encoded before buf is touched, so a failure leaves buf as it was.
  SONAVEL_ASSIGN_OR_RETURN(std::string name, encodeName(n));
  buf += name;
  Put16(buf, type);
  Put16(buf, klass);
  Put32(buf, ttl);
  Put16(buf, static_cast<uint16_t>(data.size()));
  buf += data;
  return base::Ok();
}

base::Result<std::string> encodeMessage(uint16_t id, uint16_t flags,
                                        const std::vector<Question>& questions,
                                        const std::vector<Record>& answers,
                                        const std::vector<Record>& additional) {
  std::string b;
  b.reserve(512);
  Put16(b, id);
  Put16(b, flags);
  // The casts cut nothing in a message that is returned: a question takes at least 5 bytes and a
  // record more, so 65536 of them would be far over kMaxMessage.
  Put16(b, static_cast<uint16_t>(questions.size()));
  Put16(b, static_cast<uint16_t>(answers.size()));
  Put16(b, 0);
  Put16(b, static_cast<uint16_t>(additional.size()));
  for (const Question& q : questions) {
    if (!putQuestion(b, q.name, q.type, q.klass)) return ErrBadPacket;
  }
  for (const auto* section : {&answers, &additional}) {
    for (const Record& r : *section) {
      if (!putRecord(b, r.name, r.type, r.klass, r.ttl, r.data)) return ErrBadPacket;
    }
  }
  if (b.size() > kMaxMessage) return ErrBadPacket;
  return b;
}

std::string srvData(uint16_t port, const Name& target) {
  base::Result<std::string> name = encodeName(target);
  if (!name) return "";
  std::string d;
  // Priority and weight, both 0, come before the port.
  Put16(d, 0);
  Put16(d, 0);
  Put16(d, port);
  return d + *name;
}

std::string ptrData(const Name& n) {
  base::Result<std::string> name = encodeName(n);
  return name ? *name : "";
}

std::string txtData(const std::vector<std::string>& strings) {
  // TXT data must hold at least one string, so an empty list becomes one empty string.
  if (strings.empty()) return std::string(1, '\0');
  std::string d;
  for (const std::string& s : strings) {
    // The length has to fit in one byte, so a longer string is cut, not refused.
    std::string_view cut = std::string_view(s).substr(0, 255);
    d.push_back(static_cast<char>(cut.size()));
    d += cut;
  }
  return d;
}

std::string aData(const std::array<uint8_t, 4>& addr) {
  return std::string(reinterpret_cast<const char*>(addr.data()), 4);
}

}  // namespace sonavel::lanserver::mdns
