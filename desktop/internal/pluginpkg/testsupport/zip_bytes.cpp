/*
 * Writes ZIP archives field by field, so that tests can make a header or end record say something
 * untrue. StoredEntry and DeflatedEntry prepare consistent entries, the caller changes what it
 * wants, and RawZip lays out the members, the central directory and the end record in that order.
 * Optional fields replace a computed value where set; the rest is derived from the entry or from
 * the position in the output. Nothing is checked for consistency. DeflateZerosExactly stands apart
 * and makes compressed data of a chosen length.
 */
#include "pluginpkg/testsupport/zip_bytes.h"

#include <stdexcept>

#include "base/compress/compress.h"

namespace sonavel::pluginpkg::testsupport {

namespace {

// ZIP stores numbers with the low byte first: 0x1234 is written as 34 12.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

RawEntry StoredEntry(std::string name, std::string_view data) {
  RawEntry e;
  e.name = std::move(name);
  e.data = std::string(data);
  e.crc = base::compress::Crc32(data);
  e.usize = static_cast<uint32_t>(data.size());
  return e;
}

RawEntry DeflatedEntry(std::string name, std::string_view data) {
  // Starting from the stored entry keeps the CRC and size of the plain data, which ZIP records
  // even for compressed members; just the data and method change.
  RawEntry e = StoredEntry(std::move(name), data);
  auto d = base::compress::Deflate(data, 6);
  if (!d) throw std::runtime_error(d.error().Text());
  e.data = std::move(*d);
  e.method = 8;
  return e;
}

// Reads the entry as it is now, so call it once the data is final. The caller puts the result into
// e.descriptor and sets the matching flag itself, since RawZip does neither.
std::string Descriptor(const RawEntry& e, bool signature) {
  std::string out;
  if (signature) put32(out, 0x08074b50);
  put32(out, e.crc);
  put32(out, static_cast<uint32_t>(e.data.size()));
  put32(out, e.usize);
  return out;
}

std::string RawZip(const std::vector<RawEntry>& entries, const RawEnd& end) {
  std::string out;
  std::vector<uint32_t> offsets;
  for (const RawEntry& e : entries) {
    out += e.before;
    // Taken after e.before is written, so the directory points at the local header and not at the
    // bytes in front of it.
    offsets.push_back(e.offset.value_or(static_cast<uint32_t>(out.size())));
    const std::string& name = e.localName ? *e.localName : e.name;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.localFlags.value_or(e.flags));
    put16(out, e.localMethod.value_or(e.method));
    put16(out, 0);     // time
    put16(out, 0x21);  // 1980-01-01
    put32(out, e.localCrc.value_or(e.crc));
    // An override of csize reaches both headers unless localCsize is set too; that is how the two
    // are made to disagree.
    put32(out, e.localCsize.value_or(e.csize.value_or(static_cast<uint32_t>(e.data.size()))));
    put32(out, e.localUsize.value_or(e.usize));
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, static_cast<uint16_t>(e.extra.size()));
    out += name;
    out += e.extra;
    out += e.data;
    out += e.descriptor;
  }
  out += end.beforeDirectory;
  // Measured after beforeDirectory, so the recorded offset stays true in spite of the inserted
  // bytes.
  const uint32_t cdOff = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    put32(out, 0x02014b50);
    put16(out, e.madeBy);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, e.crc);
    put32(out, e.csize.value_or(static_cast<uint32_t>(e.data.size())));
    put32(out, e.usize);
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, static_cast<uint16_t>(e.extra.size()));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.external);
    put32(out, offsets[i]);
    out += e.name;
    out += e.extra;
  }
  const uint32_t cdSize = static_cast<uint32_t>(out.size()) - cdOff;
  out += end.beforeEnd;
  if (end.zip64Locator) {
    put32(out, 0x07064b50);
    // With the 4-byte signature this makes 20 bytes, the length added to the directory size below.
    out += std::string(16, '\0');
  }
  const uint16_t n = static_cast<uint16_t>(entries.size());
  put32(out, 0x06054b50);
  put16(out, end.disk);
  put16(out, end.cdDisk);
  // Setting totalEntries alone changes both counts; diskEntries must be set as well to make them
  // differ.
  put16(out, end.diskEntries.value_or(end.totalEntries.value_or(n)));
  put16(out, end.totalEntries.value_or(n));
  // The inserted bytes count as directory, so offset plus size still meets the end record. With
  // the directory at 100, 60 bytes long, 4 bytes in beforeEnd and a locator, the size is 84 and
  // 100 + 84 = 184 is where the end record starts.
  put32(out, end.cdSize.value_or(cdSize + static_cast<uint32_t>(end.beforeEnd.size()) +
                                 (end.zip64Locator ? 20 : 0)));
  put32(out, end.cdOffset.value_or(cdOff));
  put16(out, static_cast<uint16_t>(end.comment.size()));
  out += end.comment;
  return out;
}

std::string DeflateZerosExactly(size_t size, size_t compressedSize) {
  // A non-final stored block is 5 header bytes and its padding; zlib's raw
  // stream of the remaining zeros starts on the byte boundary after it.
  size_t pad = 0;
  // Padding changes how many zeros are left to deflate, and so the length of the tail, so pad is
  // searched for by repetition. For a target of 1000 and a tail of 95 bytes, want is 900; if the
  // tail for size - 900 zeros is still 95, pad is settled and 5 + 900 + 95 = 1000.
  for (int round = 0; round < 32; ++round) {
    if (pad > size) return {};
    auto tail = base::compress::Deflate(std::string(size - pad, '\0'), 9);
    if (!tail) return {};
    // Keeps the unsigned subtraction below from wrapping when the tail alone is already too long.
    if (tail->size() + 5 > compressedSize) return {};
    const size_t want = compressedSize - 5 - tail->size();
    if (want == pad) {
      std::string out;
      out.push_back('\0');  // BFINAL 0, BTYPE 00
      put16(out, static_cast<uint16_t>(pad));
      // DEFLATE repeats a stored block's length as its ones' complement: 900 is 0x0384, followed
      // by 0xFC7B.
      put16(out, static_cast<uint16_t>(~pad));
      out += std::string(pad, '\0');
      return out + *tail;
    }
    pad = want;
  }
  // Reached when pad has not settled within 32 rounds, for instance when it swings between two
  // values.
  return {};
}

}  // namespace sonavel::pluginpkg::testsupport
