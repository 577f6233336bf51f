/*
 * Finds a folder's cover image by probing fixed names through Files and judging each hit by its
 * leading bytes, so the extension selects candidates but never decides the MIME type.
 */
#include <unistd.h>

#include <array>
#include <cstring>

#include "lanserver/index/index.h"

namespace sonavel::lanserver::index {
namespace {

constexpr int64_t kMaxCoverFile = 1 << 20;

std::string Sniff(const unsigned char* b, size_t n) {
  static const unsigned char kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
  if (n >= 8 && std::memcmp(b, kPNG, 8) == 0) return "image/png";
  // Bytes 4 to 7 are skipped because they hold the RIFF chunk size, which varies by file.
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) {
    return "image/webp";
  }
  return "";
}

}  // namespace

base::Result<CoverFile> OpenFolderCover(const Files& files, std::string_view folder) {
  static constexpr std::array<std::string_view, 6> kBases = {"cover", "folder", "front",
                                                             "Cover", "Folder", "Front"};
  static constexpr std::array<std::string_view, 4> kExts = {".jpg", ".jpeg", ".png", ".webp"};
  // The base name outranks the extension: cover.webp wins over folder.jpg.
  for (std::string_view base : kBases) {
    for (std::string_view ext : kExts) {
      std::string rel = folder.empty() ? "" : std::string(folder) + "/";
      rel += base;
      rel += ext;
      base::Result<paths::Opened> f = files.Open(rel);
      if (!f) continue;
      unsigned char head[12];
      // Reading at offset 0 with pread leaves the file position unmoved for whoever receives the
      // handle.
      ssize_t n = ::pread(f->Handle.Get(), head, sizeof head, 0);
      std::string mime = n > 0 ? Sniff(head, static_cast<size_t>(n)) : "";
      // A rejected file does not end the search: after a 2 MiB cover.jpg, cover.jpeg is tried
      // next.
      if (mime.empty() || f->Info.Size > kMaxCoverFile) continue;
      return CoverFile{std::move(f->Handle), f->Info.Size, std::move(mime)};
    }
  }
  return ErrNoCoverFile;
}

}  // namespace sonavel::lanserver::index
