/*
 * Reads a DNS datagram into a Message and writes a one-question query as wire bytes. ParseMessage
 * moves one offset past the 12-byte header, over the questions, then through the records, while
 * ReadName decodes names and reports where the next field starts. Lengths are checked against the
 * datagram before the bytes they cover are read. The first question or record that does not parse
 * ends the walk and leaves the earlier records in the result.
 */
#include "base/dns/message.h"

#include <optional>

namespace sonavel::base::dns {
namespace {

// Big-endian: bytes 0x12 0x34 give 0x1234. The caller must have checked that off + 1 lies inside
// the span.
uint16_t U16(std::span<const uint8_t> m, size_t off) {
  return static_cast<uint16_t>(m[off] << 8 | m[off + 1]);
}

// The name at `off`; `next` gets the offset after it.
std::optional<std::string> ReadName(std::span<const uint8_t> m, size_t off, size_t& next) {
  std::string name;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (off >= m.size()) return std::nullopt;
    uint8_t len = m[off];
    if ((len & 0xC0) == 0xC0) {
      // Labels read after a jump can run forward into the same pointer again, so the backward rule
      // alone would not end a loop; this count does.
      if (off + 1 >= m.size() || ++jumps > 16) return std::nullopt;
      size_t to = static_cast<size_t>((len & 0x3F) << 8 | m[off + 1]);
      if (to >= off) return std::nullopt;  // only backwards
      // The first pointer alone sets the end: the next field follows its two bytes, wherever the
      // jumps lead.
      if (!jumped) next = off + 2;
      jumped = true;
      off = to;
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;
    if (len == 0) {
      if (!jumped) next = off + 1;
      if (name.empty()) name.push_back('.');
      if (name.size() > 255) return std::nullopt;
      return name;
    }
    if (off + 1 + len > m.size()) return std::nullopt;
    name.append(reinterpret_cast<const char*>(m.data() + off + 1), len);
    name.push_back('.');
    off += 1 + len;
  }
}

}  // namespace

Message ParseMessage(std::span<const uint8_t> m, size_t maxRecords) {
  Message out;
  if (m.size() < 12) return out;
  // Set before the body is read, so a message cut off inside a question has ok true and no
  // records.
  out.ok = true;
  out.id = U16(m, 0);
  out.flags = U16(m, 2);
  size_t qd = U16(m, 4), total = size_t{U16(m, 6)} + U16(m, 8) + U16(m, 10);
  size_t off = 12;
  for (size_t i = 0; i < qd; ++i) {
    size_t next = 0;
    if (!ReadName(m, off, next) || next + 4 > m.size()) return out;
    off = next + 4;
  }
  for (size_t i = 0; i < total && out.records.size() < maxRecords; ++i) {
    size_t next = 0;
    auto name = ReadName(m, off, next);
    if (!name || next + 10 > m.size()) return out;
    RR rr;
    rr.name = std::move(*name);
    rr.type = U16(m, next);
    rr.klass = U16(m, next + 2);
    rr.ttl = static_cast<uint32_t>(U16(m, next + 4)) << 16 | U16(m, next + 6);
    size_t rdlen = U16(m, next + 8), rd = next + 10;
    if (rd + rdlen > m.size()) return out;
    std::span<const uint8_t> data = m.subspan(rd, rdlen);
    switch (rr.type) {
      case kTypeA:
        if (rdlen != 4) return out;
        rr.addr = netaddr::Addr::From4({data[0], data[1], data[2], data[3]});
        break;
      case kTypePTR: {
        size_t after = 0;
        // The view ends with this record's data but still starts at the message, so the name
        // cannot run into the next record while pointers to earlier names keep their offsets.
        auto t = ReadName(m.first(rd + rdlen), rd, after);
        if (!t) return out;
        rr.target = std::move(*t);
        break;
      }
      case kTypeSRV: {
        // Six bytes of numbers and at least the one-byte root name.
        if (rdlen < 7) return out;
        rr.priority = U16(data, 0);
        rr.weight = U16(data, 2);
        rr.port = U16(data, 4);
        size_t after = 0;
        auto t = ReadName(m.first(rd + rdlen), rd + 6, after);
        if (!t) return out;
        rr.target = std::move(*t);
        break;
      }
      case kTypeTXT:
        for (size_t p = 0; p < rdlen;) {
          size_t l = data[p];
          if (p + 1 + l > rdlen) return out;
          rr.txt.emplace_back(reinterpret_cast<const char*>(data.data() + p + 1), l);
          p += 1 + l;
        }
        break;
      default:
        break;
    }
    out.records.push_back(std::move(rr));
    off = rd + rdlen;
  }
  return out;
}

Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t type, uint16_t klass) {
  std::string q;
  auto put16 = [&q](uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xFF));
  };
  put16(id);
  put16(0);
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  if (name.ends_with('.')) name.remove_suffix(1);
  // Counts wire bytes, starting with the closing zero: "_x._tcp.local." gives 1 + 3 + 5 + 6 = 15.
  size_t total = 1;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // 63 is the largest length that leaves the top two bits clear; ReadName takes both set as a
    // pointer.
    if (label.empty() || label.size() > 63) return Error::New("dns: name cannot be encoded");
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    total += label.size() + 1;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  if (total > 255) return Error::New("dns: name cannot be encoded");
  q.push_back('\0');
  put16(type);
  put16(klass);
  return q;
}

}  // namespace sonavel::base::dns
