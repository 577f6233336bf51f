// A ZIP writer that writes exactly what it is told, for archives no ordinary
// writer makes: encryption flags, local headers that disagree with the
// central directory, bytes between members with every offset adjusted,
// ZIP64 locators, odd end records.
//
//   std::vector<testsupport::RawEntry> entries = {testsupport::StoredEntry("a.json", "{}")};
//   entries[0].flags = 0x1;                              // "encrypted"
//   std::string zip = testsupport::RawZip(entries);
//
// Every field starts as a plain writer would fill it; the optional local*
// fields make the local header differ from the directory.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::pluginpkg::testsupport {

struct RawEntry {
  std::string name;
  std::string data;  // as written: compressed for method 8
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint32_t usize = 0;
  uint16_t madeBy = (3 << 8) | 20;       // Unix
  uint32_t external = 0100644u << 16;    // regular file, 0644
  std::optional<std::string> localName;  // when the local header names another
  std::optional<uint16_t> localFlags;
  std::optional<uint16_t> localMethod;
  std::optional<uint32_t> localCrc;
  std::optional<uint32_t> localCsize;
  std::optional<uint32_t> localUsize;
  std::optional<uint32_t> offset;  // directory offset instead of the real one
  std::optional<uint32_t> csize;   // directory compressed size instead of data.size()
  std::string before;              // bytes written before the local header
  std::string descriptor;          // bytes written right after the data
  std::string extra;               // extra field, in both headers
};

struct RawEnd {
  std::string comment;
  uint16_t disk = 0;
  uint16_t cdDisk = 0;
  std::optional<uint16_t> diskEntries;
  std::optional<uint16_t> totalEntries;
  std::optional<uint32_t> cdSize;
  std::optional<uint32_t> cdOffset;
  std::string beforeDirectory;  // bytes between the last member and the directory
  std::string beforeEnd;        // bytes between the directory and the end record
  bool zip64Locator = false;    // a ZIP64 locator signature 20 bytes before the end record
};

// A stored member of `data` with its CRC-32 and sizes.
RawEntry StoredEntry(std::string name, std::string_view data);
// A deflated member of `data`.
RawEntry DeflatedEntry(std::string name, std::string_view data);
// The data descriptor of an entry: with the signature (16 bytes) or without (12).
std::string Descriptor(const RawEntry& e, bool signature);

std::string RawZip(const std::vector<RawEntry>& entries, const RawEnd& end = {});

// A raw DEFLATE stream of exactly `compressedSize` bytes that inflates to
// `size` zero bytes: a stored block of padding (non-final, inflating to
// zeros too) followed by deflated zeros. Empty when no such stream exists
// near that size.
std::string DeflateZerosExactly(size_t size, size_t compressedSize);

}  // namespace sonavel::pluginpkg::testsupport
