// The structure of a ZIP archive held in memory, as the strict package
// readers share it: the end record, the central directory one entry at a
// time, the local header in front of a member's data, and a member's data
// inflated within a bound. What an entry may be called, which attributes
// and flags a package allows and what the limits are stay with each reader.
//
//   SONAVEL_ASSIGN_OR_RETURN(compress::ZipDirectory dir, compress::ZipDirectory::Open(raw));
//   if (dir.Count() > 256) return TooMany();
//   for (;;) {
//     SONAVEL_ASSIGN_OR_RETURN(std::optional<compress::ZipEntry> e, dir.Next());
//     if (!e) break;                                   // the directory was read exactly
//     ... the reader's own rules on e->name, e->flags, ZipIsRegular(*e) ...
//     SONAVEL_ASSIGN_OR_RETURN(std::string_view data, compress::ZipLocalData(raw, *e,
//     dir.Offset())); SONAVEL_ASSIGN_OR_RETURN(std::string bytes, compress::ZipInflate(data,
//     e->method, e->usize + 1));
//   }
//
// The strict layout, which package readers use so that no two readers can
// see different contents, is exactly one plain layout: one end record
// without a comment ending the bytes, no ZIP64 locator or size markers, a
// single disk, a directory that ends where the end record begins and whose
// entries fill it exactly. The ordinary layout takes what common ZIP readers
// take besides: an archive comment after the end record, and bytes between
// the directory's entries and the end record (no ZIP64, one disk still).
// Every fault is ErrCorrupt, with a short reason.
//
// Ownership: everything borrows the caller's bytes, which must outlive it.
//
// Threads: a ZipDirectory is used by one thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::compress {

// One central-directory entry, fields as stored.
struct ZipEntry {
  std::string name;       // exactly the directory's bytes
  uint16_t madeBy = 0;    // "version made by": the host system in the high byte
  uint16_t flags = 0;     // general-purpose bit flags
  uint16_t method = 0;    // 0 stored, 8 deflate, others as written
  uint32_t crc = 0;       // CRC-32 of the uncompressed bytes
  uint32_t csize = 0;     // compressed size
  uint32_t usize = 0;     // uncompressed size
  uint32_t external = 0;  // external attributes
  uint32_t offset = 0;    // of the local header
};

enum class ZipLayout { kStrict, kOrdinary };

class ZipDirectory {
 public:
  // Reads the end record. Errors: ErrCorrupt.
  static Result<ZipDirectory> Open(std::string_view raw, ZipLayout layout = ZipLayout::kStrict);

  // Entries the end record announces.
  uint16_t Count() const noexcept { return count_; }
  // Offset of the central directory.
  uint32_t Offset() const noexcept { return cdOff_; }

  // The next entry in directory order; nullopt once every announced entry
  // was read and the entries filled the directory exactly. Errors:
  // ErrCorrupt; later calls fail the same way.
  Result<std::optional<ZipEntry>> Next();

 private:
  ZipDirectory() = default;
  std::string_view raw_;
  uint16_t count_ = 0;
  uint16_t read_ = 0;
  uint32_t cdOff_ = 0;
  size_t at_ = 0;      // the next entry's offset
  size_t left_ = 0;    // directory bytes not read yet
  bool exact_ = true;  // the entries must fill the directory
  Error failed_;
};

// Whether the entry's external attributes mark a plain file: MS-DOS, NTFS
// and VFAT hosts by the folder bit, Unix and OS X hosts by the file type in
// the high half (none, or a regular file); other hosts are taken as files.
bool ZipIsRegular(const ZipEntry& e) noexcept;
// Whether the attributes mark a folder (the folder bit, or the Unix type).
bool ZipIsFolder(const ZipEntry& e) noexcept;

// The member's data: the local header at the entry's offset must carry the
// local signature and end, with its name and extra field, before `limit`
// (the directory's offset), as must the entry's compressed bytes.
// Errors: ErrCorrupt.
Result<std::string_view> ZipLocalData(std::string_view raw, const ZipEntry& e, uint32_t limit);

// A member's bytes: stored data as it is, deflate data inflated, never more
// than `maxOutput` bytes (ErrTooLarge beyond). Errors: ErrTooLarge,
// ErrCorrupt (damaged data, another method), ErrTruncated.
Result<std::string> ZipInflate(std::string_view data, uint16_t method, size_t maxOutput);

}  // namespace sonavel::base::compress
