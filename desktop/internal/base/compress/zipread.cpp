/*
 * Reads a ZIP archive held in memory without copying it. Open finds the end record, checks it and
 * sets a cursor on the central directory; Next decodes one entry per call and moves the cursor.
 * ZipLocalData then turns an entry into a view of its packed bytes, and ZipInflate turns those
 * into the member's contents. Offsets and lengths come from the archive itself, so each is checked
 * against the bytes available before it is used.
 */
#include "base/compress/zipread.h"

#include "base/compress/compress.h"

namespace sonavel::base::compress {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;

// No bounds check here: callers must know that both bytes exist. The casts through uint8_t stop
// bytes of 0x80 and above from sign-extending.
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}

Error corrupt(std::string_view why) { return Errorf("{}: zip {}", ErrCorrupt, why); }

// Offset of the end record: the last place, scanning back over at most
// 65535 bytes before the last 22, with the signature and a comment length
// that reaches exactly to the end. The strict layout accepts only one
// without a comment, ending the archive.
Result<size_t> findEnd(std::string_view raw, ZipLayout layout) {
  if (raw.size() < kEndSize) return corrupt("end record missing");
  const size_t last = raw.size() - kEndSize;
  const size_t stop = last > 65535 ? last - 65535 : 0;
  // The test compares before the decrement, so pos runs from last down to stop inclusive and never
  // wraps at 0. In a 100-byte archive with a 10-byte comment, last is 78 and the match is at 68,
  // where 100 - 68 - 22 = 10.
  for (size_t pos = last + 1; pos-- > stop;) {
    if (u32(raw, pos) == kEndSig && u16(raw, pos + 20) == raw.size() - pos - kEndSize) {
      if (pos != last && layout == ZipLayout::kStrict) return corrupt("archive comment");
      return pos;
    }
  }
  return corrupt("end record missing");
}

}  // namespace

Result<ZipDirectory> ZipDirectory::Open(std::string_view raw, ZipLayout layout) {
  SONAVEL_ASSIGN_OR_RETURN(const size_t end, findEnd(raw, layout));
  // The ZIP64 locator is 20 bytes long and sits directly before the end record; testing end first
  // keeps the subtraction from wrapping.
  if (end >= 20 && u32(raw, end - 20) == kZip64LocatorSig) return corrupt("ZIP64 record");
  const uint16_t total = u16(raw, end + 10);
  const uint32_t cdSize = u32(raw, end + 12);
  const uint32_t cdOff = u32(raw, end + 16);
  // This disk, the directory's disk, and entries on this disk against the total.
  if (u16(raw, end + 4) != 0 || u16(raw, end + 6) != 0 || u16(raw, end + 8) != total) {
    return corrupt("multi-disk archive");
  }
  if (total == 0xFFFF || cdSize == kZip64Marker || cdOff == kZip64Marker) {
    return corrupt("ZIP64 record");
  }
  const bool strict = layout == ZipLayout::kStrict;
  // The sum is taken in 64 bits, since two 32-bit values could wrap to a small number. Passing
  // either test also proves cdOff <= end, which the subtraction for left_ relies on.
  if (strict ? uint64_t{cdOff} + cdSize != end : uint64_t{cdOff} + cdSize > end) {
    return corrupt("directory does not end at its end record");
  }
  ZipDirectory d;
  d.raw_ = raw;
  d.count_ = total;
  d.cdOff_ = cdOff;
  d.at_ = cdOff;
  // Ordinary readers read the announced entries wherever they end before
  // the end record.
  d.left_ = strict ? cdSize : end - cdOff;
  d.exact_ = strict;
  return d;
}

Result<std::optional<ZipEntry>> ZipDirectory::Next() {
  // A failure is kept and returned again, so a caller cannot step past a damaged entry.
  if (failed_) return failed_;
  auto fail = [&](std::string_view why) -> Error {
    failed_ = corrupt(why);
    return failed_;
  };
  if (read_ == count_) {
    if (left_ != 0 && exact_) return fail("bytes after the directory entries");
    return std::optional<ZipEntry>();
  }
  // The size test must come first: at_ + left_ never passes the end record, so 46 bytes left means
  // every fixed field read below is inside raw_.
  if (left_ < kCentralSize || u32(raw_, at_) != kCentralSig) return fail("bad directory entry");
  const size_t nameLen = u16(raw_, at_ + 28);
  // The variable part is name, extra field and comment; the last two are skipped, not decoded.
  const size_t size = kCentralSize + nameLen + u16(raw_, at_ + 30) + u16(raw_, at_ + 32);
  if (size > left_) return fail("directory entry past the directory");
  if (u16(raw_, at_ + 34) != 0) return fail("multi-disk archive");
  ZipEntry e;
  e.name = std::string(raw_.substr(at_ + kCentralSize, nameLen));
  e.madeBy = u16(raw_, at_ + 4);
  e.flags = u16(raw_, at_ + 8);
  e.method = u16(raw_, at_ + 10);
  e.crc = u32(raw_, at_ + 16);
  e.csize = u32(raw_, at_ + 20);
  e.usize = u32(raw_, at_ + 24);
  e.external = u32(raw_, at_ + 38);
  e.offset = u32(raw_, at_ + 42);
  if (e.csize == kZip64Marker || e.usize == kZip64Marker || e.offset == kZip64Marker) {
    return fail("ZIP64 entry");
  }
  // Both move by the same amount, keeping at_ + left_ constant. They change only after all checks
  // have passed.
  at_ += size;
  left_ -= size;
  ++read_;
  return std::optional<ZipEntry>(std::move(e));
}

bool ZipIsRegular(const ZipEntry& e) noexcept {
  switch (e.madeBy >> 8) {
    case 0:
    case 10:
    case 14:
      return (e.external & 0x10) == 0;
    case 3:
    case 19: {
      // The top four mode bits hold the file type: 0100644 is 0x81A4, giving 0x8000, while a
      // symbolic link gives 0xA000 and is refused.
      const uint32_t type = (e.external >> 16) & 0xF000;
      return type == 0 || type == 0x8000;
    }
    default:
      return true;
  }
}

// Not the opposite of ZipIsRegular: a Unix symbolic link without the folder bit is neither, and a
// Unix entry with type 0 and the folder bit is both.
bool ZipIsFolder(const ZipEntry& e) noexcept {
  if ((e.madeBy >> 8) == 3 || (e.madeBy >> 8) == 19) {
    if (((e.external >> 16) & 0xF000) == 0x4000) return true;
  }
  return (e.external & 0x10) != 0;
}

Result<std::string_view> ZipLocalData(std::string_view raw, const ZipEntry& e, uint32_t limit) {
  // limit is checked against raw first, because the later tests use limit alone to keep reads in
  // bounds.
  if (limit > raw.size() || uint64_t{e.offset} + kLocalSize > limit ||
      u32(raw, e.offset) != kLocalSig) {
    return corrupt("bad local header");
  }
  // The local header's own name and extra lengths are used, as its extra field may differ in
  // length from the directory's.
  const uint64_t dataOff =
      uint64_t{e.offset} + kLocalSize + u16(raw, e.offset + 26) + u16(raw, e.offset + 28);
  if (dataOff + e.csize > limit) return corrupt("member data past the directory");
  return raw.substr(dataOff, e.csize);
}

Result<std::string> ZipInflate(std::string_view data, uint16_t method, size_t maxOutput) {
  if (method == 0) {
    if (data.size() > maxOutput) return ErrTooLarge;
    return std::string(data);
  }
  if (method != 8) return corrupt("unsupported method");
  // The reader enforces maxOutput by itself: output of exactly that size passes, and one byte more
  // is ErrTooLarge.
  InflateReader in(data, {.framing = Framing::kRaw, .maxOutput = maxOutput});
  return ReadAll(in, maxOutput, std::min(data.size() * 4, maxOutput));
}

}  // namespace sonavel::base::compress
