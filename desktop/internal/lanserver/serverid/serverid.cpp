/*
 * Reads the server's identifier from disk, or makes and stores one when the file does not exist.
 * LoadOrCreate drives it: the read comes first, and only a missing file leads to New and
 * writeAtomic. Other read failures and malformed content come back as errors with the file left
 * alone. Nothing is cached, so each call goes to the disk again.
 */
#include "lanserver/serverid/serverid.h"

#include <array>
#include <span>

#include "base/crypto/random.h"
#include "base/encoding.h"

namespace sonavel::lanserver::serverid {
namespace {

namespace files = base::files;

constexpr std::string_view kFile = "server-id";

bool ValidID(std::string_view s) {
  // 16 bytes are 128 bits, which take 22 unpadded Base64 characters of 6 bits; with the three of
  // "sv_" that makes 25.
  if (s.size() != 25 || !s.starts_with("sv_")) return false;
  for (char c : s.substr(3)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> New() {
  std::array<uint8_t, 16> raw{};
  SONAVEL_RETURN_IF_ERROR(base::crypto::RandomFill(raw));
  return "sv_" + base::Base64Encode(std::span<const uint8_t>(raw), base::kBase64RawUrl);
}

base::Result<void> writeAtomic(const std::filesystem::path& path, std::string_view content,
                               const files::Ops* ops) {
  return files::WriteAtomic(
      path, content, {.mode = 0600, .tempPrefix = "server-id-", .tempSuffix = ".tmp", .ops = ops});
}

base::Result<std::string> LoadOrCreate(const std::filesystem::path& folder, const files::Ops* ops) {
  const std::filesystem::path path = folder / kFile;
  // Anything longer than an identifier and its line feed is not one.
  base::Result<std::string> content = files::ReadFile(path, 64);
  if (!content && base::Is(content.error(), files::ErrNotExist)) {
    SONAVEL_ASSIGN_OR_RETURN(std::string id, New());
    // The folder has to exist first, since the temporary file is made beside the target.
    if (base::Result<void> r = files::MkdirAll(folder, 0700); !r) {
      return base::Errorf("serverid: create the data folder: {}", files::WithoutPath(r.error()));
    }
    if (base::Result<void> r = writeAtomic(path, id + "\n", ops); !r) {
      return base::Errorf("serverid: write the ID file: {}", files::WithoutPath(r.error()));
    }
    return id;
  }
  // A file over 64 bytes gets the same error as a malformed short one.
  if (!content && base::Is(content.error(), files::ErrTooLarge)) return ErrNotValid;
  if (!content && base::Is(content.error(), files::ErrNotRegular)) {
    // A folder, link or device in the file's place; its text names the path.
    return base::Errorf("serverid: read the ID file: {}", files::ErrNotRegular);
  }
  if (!content) {
    return base::Errorf("serverid: read the ID file: {}", files::WithoutPath(content.error()));
  }
  std::string_view s = *content;
  // One line feed at most is dropped: a second one stays, makes 26 characters and fails ValidID.
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (!ValidID(s)) return ErrNotValid;
  return std::string(s);
}

}  // namespace sonavel::lanserver::serverid
