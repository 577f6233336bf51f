/*
 * Stores the current cover art as one private file and replaces it when the image changes.
 * ArtworkFile::Set compares the image with the bytes it last wrote, drops the old file, checks the
 * folder, then writes a temporary file and renames it, so a reader of the final path finds a
 * complete image.
 */
#include "platform/linux/artwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/files/files.h"
#include "platform/linux/mpris.h"

namespace sonavel::platform::linux::internal {
namespace fs = std::filesystem;

std::string ChooseArtworkDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (auto run = base::files::RuntimeDir()) return (*run / "sonavel" / "mpris").string();
  if (auto cache = base::files::CacheHome()) return (*cache / "sonavel" / "mpris").string();
  return "";
}

base::Result<void> EnsureArtworkDir(const std::string& dir) {
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(dir, 0700));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return base::files::SysError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("artwork folder is not a directory");
  if (st.st_uid != getuid()) return base::Error::New("artwork folder has another owner");
  // The mask covers the setuid, setgid and sticky bits too, so a folder at 01700 is also reset to
  // 0700.
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    return base::files::SysError("chmod", dir, errno);
  }
  return base::Ok();
}

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes the bytes to a fresh temporary file in `dir` and renames it to
// `target`; false (and nothing left behind) on any failure.
bool WriteFile(const std::string& dir, const std::string& target, std::string_view bytes) {
  std::string tmp = dir + "/artwork-XXXXXX.tmp";
  int fd = mkstemps(tmp.data(), 4);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  // close runs even after a failed write, and its own failure counts, since it can report a
  // delayed write error.
  ok = (close(fd) == 0) && ok;
  if (ok && rename(tmp.c_str(), target.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

}  // namespace

std::string ArtworkFile::Set(std::string_view bytes) {
  if (!path_.empty() && bytes == bytes_) return path_;
  // Removing first means a failed write leaves path_ empty, so the next Set with the same bytes
  // tries again.
  Remove();
  if (bytes.empty() || dir_.empty() || !EnsureArtworkDir(dir_)) return "";
  auto digest = base::crypto::Sha256(bytes);
  // Eight digest bytes give 16 hex digits, so a changed image gets a new path; the process id
  // separates running programs.
  std::string name = fmt::format("artwork-{}-{}{}", getpid(),
                                 base::HexEncode(std::span(digest.data(), 8)), ImageExt(bytes));
  std::string target = (fs::path(dir_) / name).string();
  if (!WriteFile(dir_, target, bytes)) return "";
  path_ = target;
  bytes_.assign(bytes);
  return path_;
}

void ArtworkFile::Remove() {
  if (path_.empty()) return;
  unlink(path_.c_str());
  path_.clear();
  bytes_.clear();
}

}  // namespace sonavel::platform::linux::internal
