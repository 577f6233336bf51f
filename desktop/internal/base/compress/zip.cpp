/*
 * Builds a ZIP archive in memory, appending everything to one string, out_. Each Add checks the
 * name, optionally deflates the data, writes a local header plus the body and remembers an entry
 * with its offset, sizes and CRC. Finish replays those entries as the central directory, closes
 * with the end record and hands the string over. Recorded offsets are positions in out_, so
 * nothing else may be inserted before or between members.
 */
#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/compress/compress.h"
#include "base/format.h"
#include "base/utf8.h"

namespace sonavel::base::compress {
namespace {

// 1980-01-01 00:00 in MS-DOS form, the earliest date ZIP can hold: a fixed
// stamp keeps archives byte-identical across runs.
constexpr uint16_t kDosTime = 0;
// Year since 1980, month and day packed as 7, 4 and 5 bits: 0, 1, 1 gives 0x0021.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr uint16_t kFlagUtf8 = 1 << 11;
// Sizes and offsets must stay below this value, not just fit in 32 bits: all ones is the marker
// that sends a reader to ZIP64 fields.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;

// ZIP integers are little-endian whatever the host: 0x0314 goes out as 14 03.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool IsFolder(std::string_view name) { return !name.empty() && name.back() == '/'; }

// Names an extractor would place outside its target folder, or that mean
// different things to different tools, are refused.
Result<void> CheckName(std::string_view name) {
  // A length above 0xFFFF would not fit the 16-bit name field in the headers.
  auto bad = [&](std::string_view why) { return Errorf("{}: {}: {}", ErrBadName, Q(name), why); };
  if (name.empty()) return bad("empty");
  if (name.size() > 0xFFFF) return bad("too long");
  if (name.front() == '/') return bad("absolute");
  if (name.find('\\') != std::string_view::npos) return bad("backslash");
  if (name.find('\0') != std::string_view::npos) return bad("NUL byte");
  if (!utf8::Valid(name)) return bad("not UTF-8");
  // One trailing slash is dropped so a folder's last component is not seen as empty: "a/b/" is
  // checked as "a" and "b", while "a//" still fails.
  std::string_view rest = IsFolder(name) ? name.substr(0, name.size() - 1) : name;
  while (true) {
    size_t slash = rest.find('/');
    // Without a further slash the count is npos, so the part is the whole remainder; it is checked
    // before the loop ends.
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return bad("empty, \".\" or \"..\" component");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return Ok();
}

bool Ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

uint16_t VersionNeeded(std::string_view name, uint16_t method) {
  return method == static_cast<uint16_t>(ZipMethod::kDeflate) || IsFolder(name) ? 20 : 10;
}

}  // namespace

Result<void> ZipWriter::Add(std::string_view name, std::string_view data, ZipMethod method) {
  SONAVEL_RETURN_IF_ERROR(CheckName(name));
  for (const Entry& e : entries_) {
    if (e.name == name) return Errorf("{}: {}: added twice", ErrBadName, Q(name));
  }
  // Folders are forced to kStore because deflating empty input still yields a few bytes, and the
  // entry would then have a body.
  if (IsFolder(name)) {
    if (!data.empty()) return Errorf("{}: {}: a folder holds no data", ErrBadName, Q(name));
    method = ZipMethod::kStore;
  }
  if (entries_.size() >= 0xFFFF) return Errorf("{}: more than 65534 ZIP entries", ErrTooLarge);
  std::string packed;
  if (method == ZipMethod::kDeflate) {
    SONAVEL_ASSIGN_OR_RETURN(packed, Deflate(data));
  }
  std::string_view body = method == ZipMethod::kDeflate ? std::string_view(packed) : data;
  // All limits are tested before out_ is touched, so a refused Add leaves the archive as it was
  // and further entries can follow.
  uint64_t end = out_.size() + 30 + name.size() + body.size();
  if (data.size() >= kMax32 || body.size() >= kMax32 || end >= kMax32) {
    return Errorf("{}: ZIP without ZIP64 stops at 4 GiB", ErrTooLarge);
  }
  // The CRC covers the uncompressed data, and the offset is taken now, while out_ still ends where
  // this local header will begin.
  Entry e{std::string(name),
          static_cast<uint16_t>(method),
          Crc32(data),
          static_cast<uint32_t>(body.size()),
          static_cast<uint32_t>(data.size()),
          static_cast<uint32_t>(out_.size())};

  Put32(out_, 0x04034b50);  // local file header
  Put16(out_, VersionNeeded(name, e.method));
  // The UTF-8 flag is set only for names that need it. Bit 3 stays clear, so the CRC and sizes
  // below are final and no data descriptor follows the body.
  Put16(out_, Ascii(name) ? 0 : kFlagUtf8);
  Put16(out_, e.method);
  Put16(out_, kDosTime);
  Put16(out_, kDosDate);
  Put32(out_, e.crc);
  Put32(out_, e.compressed);
  Put32(out_, e.size);
  Put16(out_, static_cast<uint16_t>(name.size()));
  Put16(out_, 0);  // no extra field
  out_.append(name);
  out_.append(body);
  entries_.push_back(std::move(e));
  return Ok();
}

Result<std::string> ZipWriter::Finish() {
  const uint64_t cdOffset = out_.size();
  // 22 bytes for the end record and 46 plus the name for each directory entry. One stored 3-byte
  // "a.txt" gives cdOffset 30 + 5 + 3 = 38 and total 38 + 22 + 51 = 111. Checking first means a
  // failure writes nothing.
  uint64_t total = cdOffset + 22;
  for (const Entry& e : entries_) total += 46 + e.name.size();
  if (total >= kMax32) return Errorf("{}: ZIP without ZIP64 stops at 4 GiB", ErrTooLarge);
  for (const Entry& e : entries_) {
    Put32(out_, 0x02014b50);  // central directory header
    Put16(out_, kMadeByUnix);
    // These fields must match the local header, so they come from the same helpers and the stored
    // entry.
    Put16(out_, VersionNeeded(e.name, e.method));
    Put16(out_, Ascii(e.name) ? 0 : kFlagUtf8);
    Put16(out_, e.method);
    Put16(out_, kDosTime);
    Put16(out_, kDosDate);
    Put32(out_, e.crc);
    Put32(out_, e.compressed);
    Put32(out_, e.size);
    Put16(out_, static_cast<uint16_t>(e.name.size()));
    Put16(out_, 0);  // extra field
    Put16(out_, 0);  // comment
    Put16(out_, 0);  // disk number
    Put16(out_, 0);  // internal attributes
    // Unix mode in the high half; 0x10 is the MS-DOS folder bit.
    Put32(out_, IsFolder(e.name) ? (040755u << 16) | 0x10 : 0100644u << 16);
    Put32(out_, e.offset);
    out_.append(e.name);
  }
  // Measured before the end record is appended; for the "a.txt" archive it is 89 - 38 = 51.
  const uint64_t cdSize = out_.size() - cdOffset;
  Put32(out_, 0x06054b50);  // end of central directory
  Put16(out_, 0);           // this disk
  Put16(out_, 0);           // disk with the directory
  Put16(out_, static_cast<uint16_t>(entries_.size()));
  Put16(out_, static_cast<uint16_t>(entries_.size()));
  Put32(out_, static_cast<uint32_t>(cdSize));
  Put32(out_, static_cast<uint32_t>(cdOffset));
  Put16(out_, 0);  // comment length
  entries_.clear();
  // Leaves out_ empty along with entries_, so the writer can start a new archive with offsets from
  // 0.
  return std::exchange(out_, std::string());
}

}  // namespace sonavel::base::compress
