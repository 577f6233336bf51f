// The strict reader of plugin package archives (ZIP), used only by `Verify`;
// the header exists for its tests and its fuzz target.
//
//   SONAVEL_ASSIGN_OR_RETURN(pluginpkg::zipArchive zip,
//                            pluginpkg::openArchive(bytes, limits));
//   if (const pluginpkg::zipEntry* e = zip.find("manifest.json")) {
//     SONAVEL_ASSIGN_OR_RETURN(std::string doc, zip.read(*e, 262144, 100));
//   }
//
// It accepts exactly one plain layout and refuses everything that could make
// two readers see different contents: a comment, ZIP64 records or markers,
// multi-disk fields, bytes before, between or after the members, a local
// header that disagrees with the central directory, duplicate names (also
// names equal after ASCII lower-casing), folders, links and other special
// files, encryption, methods other than stored and deflate, unsafe names and
// names outside the package's fixed list. An archive that opens is fully
// consistent; a member is inflated only when read, within a byte limit and
// an expansion ratio, so a small archive cannot inflate into a large amount
// of memory.
//
// Errors (package Error):
//   "archive" K2    any structural fault listed above, size or CRC-32
//                   mismatch, damaged DEFLATE data
//   "archive" K3    a name that fails `checkName`, or two names that differ
//                   only in letter case
//   "archive" K12   a name outside the allowed member pattern
//   "too-large" K4  more entries than MaxMembers (before any entry is
//                   looked at); a member larger than its read limit
//
// Ownership: the archive borrows the caller's bytes and never copies or
// changes them; they must outlive it. `read` allocates only its output,
// which the caller owns.
//
// Thread safety: `read` changes nothing, so any number of threads may read
// members of one archive at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/error.h"

namespace sonavel::pluginpkg {

// The bounds of one verification.
struct packageLimits {
  int64_t MaxArchiveBytes = 0;  // largest archive (the caller checks it)
  int64_t MaxMembers = 0;       // most central-directory entries
  int64_t MaxMemberBytes = 0;   // largest member after decompression
  int64_t MaxTotalBytes = 0;    // most bytes of all inventoried members
  int64_t MaxRatio = 0;         // largest expansion over the compressed size
};

// One accepted central-directory entry.
struct zipEntry {
  std::string name;  // exactly the directory's bytes
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflate
  uint32_t crc = 0;
  uint32_t csize = 0;
  uint32_t usize = 0;
  uint32_t offset = 0;   // of the local header
  uint64_t dataOff = 0;  // of the member's data, set by the local-header pass
  bool regular = false;
};

class zipArchive {
 public:
  // The accepted entries in central-directory order.
  const std::vector<zipEntry>& entries() const noexcept { return entries_; }
  // The entry with exactly this name, or null.
  const zipEntry* find(std::string_view name) const;
  // Offset of the central directory.
  uint32_t cdOff() const noexcept { return cdOff_; }

  // The member's uncompressed bytes, at most min(ratio * max(csize, 1),
  // maxBytes) of them. `e` must be an entry of this archive.
  // Errors: "too-large" K4; "archive" K2 (stored sizes differ, damaged
  // DEFLATE data, bytes after its end, length or CRC-32 mismatch).
  base::Result<std::string> read(const zipEntry& e, int64_t maxBytes, int64_t ratio) const;

 private:
  friend base::Result<zipArchive> openArchive(std::string_view raw, const packageLimits& limits);
  std::string_view raw_;  // borrowed
  std::vector<zipEntry> entries_;
  std::map<std::string, size_t, std::less<>> byName_;  // name -> index in entries_
  uint32_t cdOff_ = 0;
};

// Opens an archive held in memory. Of the limits it uses MaxMembers; the
// caller applies the archive length limit first.
base::Result<zipArchive> openArchive(std::string_view raw, const packageLimits& limits);

// The name rule: 1 to 160 bytes of printable ASCII from 0x21 to 0x7E without
// "\" and ":", split at "/" into segments that are neither empty nor "." nor
// "..". Errors: "archive" K3.
base::Result<void> checkName(std::string_view name);

// Whether the whole name matches the allowed member pattern: the fixed
// names, strings/ll[-CC].json, docs/<locale>.md, ui/....json and
// assets/....(png|jpg|jpeg).
bool allowedMember(std::string_view name);

}  // namespace sonavel::pluginpkg
