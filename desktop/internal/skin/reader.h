// The skin package reader: archive bytes in, a checked Package out, or the
// first ValidationError met. Every skin passes through it, the program's
// own (built from embedded folders) and installed ones alike.
//
//   skin::LoadOptions opts{.Registry = &adapter.Registry(),
//                          .AppVersion = std::string(buildinfo::kVersion),
//                          .Distributed = true};
//   SONAVEL_ASSIGN_OR_RETURN(skin::Package pkg, skin::LoadPackage(archive, opts));
//
// The reader bounds every size and count before it spends memory or time:
// 32 MiB of archive, 256 entries, 240-byte UTF-8 member names, 16 MiB a
// member and 64 MiB in all as declared, a 100:1 compression ratio, and each
// member read through its declared size plus one byte. It refuses names
// that could escape a folder or that differ from another member only in
// letter case or Unicode normal form, members outside the package layout,
// links, devices and encrypted members; every image and font must be
// indexed with its SHA-256; every declared document must exist and every
// present one be declared.
//
// Outside bytes and the C libraries: images are judged by their header
// alone here (PNG and JPEG, 1 to 4096 pixels a side, 32,000,000 pixels in
// all) and decoded only when a plan is installed, within the same limits.
// Fonts pass a size check, the magic, and our own check of the sfnt table
// directory (every table inside the file, a maxp table with 1 to 65,535
// glyphs) before FreeType sees them.
//
// Threads: LoadPackage keeps nothing between calls and may run on several
// tasks at once; it reads the registry's current epoch without a lock and
// calls MayReplace on the loading task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginhost/registry.h"
#include "skin/json.h"
#include "skin/model.h"

namespace sonavel::skin {

struct LoadOptions {
  const pluginhost::Registry* Registry = nullptr;  // required
  std::string AppVersion;                          // strict SemVer of the program
  bool Distributed = false;                        // requires "LICENSE.txt" and "strings/en.json"
  bool BuiltIn = false;                            // one of the program's own skins
  // Asked when the manifest's ID is registered already; true lets this
  // package take the ID over. May be empty.
  std::function<bool(std::string_view pluginID)> MayReplace;
};

// The limits the reader enforces.
inline constexpr size_t kMaxArchiveBytes = 33554432;
inline constexpr size_t kMaxEntries = 256;
inline constexpr size_t kMaxNameBytes = 240;
inline constexpr uint64_t kMaxMemberBytes = 16777216;
inline constexpr uint64_t kMaxTotalBytes = 67108864;
inline constexpr uint64_t kMaxRatio = 100;
inline constexpr int kMaxImageSide = 4096;
inline constexpr int64_t kMaxPixels = 32000000;
inline constexpr size_t kMaxFonts = 4;
inline constexpr size_t kMaxFontBytes = 1048576;
inline constexpr size_t kMaxAllFontBytes = 3145728;
inline constexpr size_t kMaxStrings = 1000;
inline constexpr size_t kMaxStringBytes = 4096;

base::Result<Package> LoadPackage(std::string_view archive, const LoadOptions& opts);

// The steps of LoadPackage, for tests and fuzzing.

// Member name → bytes, in no particular order.
using archiveMembers = std::map<std::string, std::shared_ptr<const std::string>>;
base::Result<archiveMembers> readArchive(std::string_view archive);
// Errors are plain: "invalid member name or UTF-8", "absolute, drive,
// backslash, or NUL path", "unsafe path segment".
base::Result<void> validateArchivePath(std::string_view name);
bool allowedPackageMember(std::string_view name);

struct decodedImage {
  std::string format;  // "png" or "jpeg"
  int width = 0, height = 0;
};
// From the header only. Errors: ValidationError "asset-invalid" or
// "resource-limit" at the path.
base::Result<decodedImage> decodeImage(std::string_view bytes, std::string_view path);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string contentHash(std::string_view bytes);

// The font check. Errors are plain: "font is too short", "font is not a
// TrueType or OpenType file", "font does not parse: %v", "font has an
// invalid glyph count", "font parser failed".
base::Result<void> checkSfnt(std::string_view font);

}  // namespace sonavel::skin
