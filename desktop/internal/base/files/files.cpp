/*
 * Implements the file helpers on raw descriptors, reporting failures as error values that carry
 * errno. Fd owns each descriptor, so an early return closes what was opened. AtomicFile runs
 * Create, Write and Commit in that order, and its done_ flag decides whether the destructor still
 * has a temporary file to remove. The in-place writer shares the same full-write loop and Ops
 * hooks, and the readers check the opened descriptor instead of the path.
 */
#include "base/files/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace sonavel::base::files {
namespace fs = std::filesystem;

std::string PathError::Text() const {
  return fmt::format("files: {} {}: {}", Op, Path, std::strerror(Errno));
}

// An errno outside these four, such as EACCES, has no sentinel: the chain ends here and callers
// must read Errno through As<PathError>.
Error PathError::Unwrap() const {
  switch (Errno) {
    case ENOENT:
      return ErrNotExist;
    case EEXIST:
      return ErrExist;
    case ENOTDIR:
      return ErrNotDir;
    case EFBIG:
      return ErrTooLarge;
    default:
      return {};
  }
}

Error SysError(std::string_view op, const fs::path& path, int errnum) {
  return Error::Of(PathError{std::string(op), path.string(), errnum});
}

// Works as a stack of segments. For "a/../../b", "a" is pushed and popped, the second ".." has
// nothing to remove and is kept with fixed = 1, then "b" follows, giving "../b". For a rooted path
// that extra ".." is dropped, so "/../b" gives "/b".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t fixed = 0;  // leading ".." of a relative path, which cannot be removed
  while (!path.empty()) {
    size_t cut = path.find('/');
    std::string_view seg = path.substr(0, cut);
    path.remove_prefix(cut == std::string_view::npos ? path.size() : cut + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Entries below fixed are kept ".." segments; popping one would turn "../.." into ".".
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++fixed;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string ErrnoError::Text() const { return std::strerror(Errno); }

// Borrows PathError's mapping, so both types match the same sentinels.
Error ErrnoError::Unwrap() const { return PathError{{}, {}, Errno}.Unwrap(); }

Error SysErrno(int errnum) { return Error::Of(ErrnoError{errnum}); }

Error WithoutPath(const Error& err) {
  if (const PathError* pe = As<PathError>(err)) return SysErrno(pe->Errno);
  return err;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Release empties the source before Reset closes the old descriptor, so the number has one
  // owner.
  if (this != &o) Reset(o.Release());
  return *this;
}

int Fd::Release() noexcept { return std::exchange(fd_, -1); }

// The argument must not be the descriptor already held: it would be closed and then kept.
void Fd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> Fd::Close() {
  // Ownership ends before the close, so the destructor can't close the number again after another
  // open has reused it. Closing an empty Fd succeeds.
  int fd = Release();
  // Linux always releases the descriptor, even when close reports EINTR.
  if (fd >= 0 && ::close(fd) != 0) return SysError("close", fmt::format("fd {}", fd), errno);
  return Ok();
}

namespace {

ssize_t DoWrite(const Ops* ops, int fd, const void* buf, size_t n) {
  return ops && ops->write ? ops->write(fd, buf, n) : ::write(fd, buf, n);
}
int DoFsync(const Ops* ops, int fd) { return ops && ops->fsync ? ops->fsync(fd) : ::fsync(fd); }
int DoRenameat(const Ops* ops, int fromDir, const char* from, int toDir, const char* to) {
  return ops && ops->renameat ? ops->renameat(fromDir, from, toDir, to)
                              : ::renameat(fromDir, from, toDir, to);
}

// Writes everything, retrying short writes and EINTR.
Result<void> WriteFull(const Ops* ops, int fd, std::string_view bytes, const fs::path& name) {
  // If 10 bytes are offered and 4 are taken, the next pass offers the remaining 6.
  while (!bytes.empty()) {
    ssize_t n = DoWrite(ops, fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name, errno);
    }
    // A zero return makes no progress, so it becomes EIO instead of looping forever.
    if (n == 0) return SysError("write", name, EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string RandomSuffix() {
  unsigned char raw[6];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom cannot fail on Linux 3.17+ once the pool is ready; fall back
    // to a weak mix only so a name is still produced (O_EXCL keeps it safe).
    if (n <= 0) {
      uint64_t mix = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&mix));
      std::memcpy(raw, &mix, sizeof raw);
      break;
    }
    got += static_cast<size_t>(n);
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", raw[0], raw[1], raw[2], raw[3], raw[4],
                     raw[5]);
}

// A bare "x.json" has an empty parent, which open would reject, so it becomes ".".
fs::path FolderOf(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// ---- AtomicFile ----

Result<AtomicFile> AtomicFile::Create(fs::path target, WriteOptions opts) {
  // A target such as "dir/" has no final name to rename onto.
  if (!target.has_filename()) return SysError("create", target, EISDIR);
  AtomicFile f;
  f.target_ = std::move(target);
  f.ops_ = opts.ops;
  fs::path folder = FolderOf(f.target_);
  // This descriptor is kept until the end, so the create, rename and unlink act on the same folder
  // even if its path is renamed meanwhile.
  f.dir_.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.dir_) return SysError("open", folder, errno);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = opts.tempPrefix + RandomSuffix() + opts.tempSuffix;
    int fd = ::openat(f.dir_.Get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode & 07777);
    // Only a name collision earns another try with a new suffix; other errors return at once.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return SysError("create", folder / name, errno);
    f.file_.Reset(fd);
    // Recorded only after the exclusive create succeeded. Until then Abort sees an empty name and
    // unlinks nothing, so it can't remove a file someone else made.
    f.tempName_ = std::move(name);
    f.tempPath_ = folder / f.tempName_;
    // The umask narrowed the mode given to open; the caller's mode is exact.
    if (::fchmod(fd, opts.mode & 07777) != 0) {
      Error e = SysError("chmod", f.tempPath_, errno);
      f.Abort();
      return e;
    }
    return f;
  }
  // Reached after 16 collisions; the "*" in the path stands where the random part would be.
  return SysError("create", folder / (opts.tempPrefix + "*" + opts.tempSuffix), EEXIST);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)),
      tempPath_(std::move(o.tempPath_)),
      tempName_(std::move(o.tempName_)),
      dir_(std::move(o.dir_)),
      file_(std::move(o.file_)),
      ops_(o.ops_),
      failed_(std::move(o.failed_)),
      done_(std::exchange(o.done_, true)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Drops this object's own temporary file while dir_ and tempName_ still refer to it.
    Abort();
    target_ = std::move(o.target_);
    tempPath_ = std::move(o.tempPath_);
    tempName_ = std::move(o.tempName_);
    dir_ = std::move(o.dir_);
    file_ = std::move(o.file_);
    ops_ = o.ops_;
    failed_ = std::move(o.failed_);
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abort(); }

Error AtomicFile::Fail(Error e) {
  // Stored before Abort sets done_, so later calls repeat this error.
  failed_ = e;
  Abort();
  return e;
}

Result<void> AtomicFile::Write(std::string_view bytes) {
  // Tested before done_, because a failure sets both; the other order would hide the first error
  // behind EBADF.
  if (failed_) return failed_;
  if (done_) return SysError("write", tempPath_, EBADF);
  Result<void> r = WriteFull(ops_, file_.Get(), bytes, tempPath_);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> AtomicFile::Commit() {
  if (failed_) return failed_;
  if (done_) return SysError("commit", tempPath_, EBADF);
  // The content must reach the disk before the rename; otherwise a crash could leave the target
  // name on an incomplete file.
  if (DoFsync(ops_, file_.Get()) != 0) return Fail(SysError("fsync", tempPath_, errno));
  if (Result<void> r = file_.Close(); !r) return Fail(r.error());
  if (DoRenameat(ops_, dir_.Get(), tempName_.c_str(), dir_.Get(), target_.filename().c_str()) !=
      0) {
    return Fail(SysError("rename", tempPath_, errno));
  }
  // The temporary name no longer exists after the rename, so Abort must have nothing left to do,
  // even if the folder flush below fails. Since failed_ stays empty in that case, a second Commit
  // returns EBADF.
  done_ = true;
  int rc = DoFsync(ops_, dir_.Get());
  // Saved before dir_.Reset(), whose close may overwrite errno.
  int err = errno;
  dir_.Reset();
  if (rc != 0) return SysError("fsync", FolderOf(target_), err);
  return Ok();
}

void AtomicFile::Abort() noexcept {
  if (done_) return;
  // Set first so that repeated calls return early. The folder is closed last because unlinkat
  // needs it.
  done_ = true;
  file_.Reset();
  if (dir_ && !tempName_.empty()) ::unlinkat(dir_.Get(), tempName_.c_str(), 0);
  dir_.Reset();
}

Result<void> WriteAtomic(const fs::path& path, std::string_view bytes, const WriteOptions& opts) {
  SONAVEL_ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(path, opts));
  // An early return destroys f, which removes the temporary file.
  SONAVEL_RETURN_IF_ERROR(f.Write(bytes));
  return f.Commit();
}

// ---- in-place writes ----

Result<void> WriteInPlace(const fs::path& path, std::string_view bytes, mode_t mode,
                          const Ops* ops) {
  // O_NONBLOCK: opening a FIFO for writing must not wait for a reader; the
  // type check below refuses it.
  Fd f(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode & 07777));
  if (!f) {
    // With O_NOFOLLOW, a symbolic link as the last component fails with ELOOP.
    if (errno == ELOOP) return Errorf("{}: {}", ErrNotRegular, path.string());
    return SysError("open", path, errno);
  }
  struct stat st;
  if (::fstat(f.Get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{}: {}", ErrNotRegular, path.string());
  // Clears O_NONBLOCK, which was only wanted for the open; F_SETFL leaves the access mode alone.
  if (::fcntl(f.Get(), F_SETFL, 0) != 0) return SysError("fcntl", path, errno);
  if (::fchmod(f.Get(), mode & 07777) != 0) return SysError("chmod", path, errno);
  // Truncation waits until the type and mode steps succeed, so a refusal there leaves the old
  // content intact, and new bytes are written only under the requested mode.
  if (::ftruncate(f.Get(), 0) != 0) return SysError("truncate", path, errno);
  SONAVEL_RETURN_IF_ERROR(WriteFull(ops, f.Get(), bytes, path));
  if (DoFsync(ops, f.Get()) != 0) return SysError("fsync", path, errno);
  return f.Close();
}

// ---- folders ----

Result<void> MkdirAll(const fs::path& path, mode_t mode) {
  // Recurses upward until a folder exists, then creates on the way back. With only "a" present,
  // "a/b/c" descends to "a", makes "a/b", then "a/b/c".
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Errorf("{}: {}", ErrNotDir, path.string());
  }
  if (errno != ENOENT) return SysError("stat", path, errno);
  fs::path parent = path.parent_path();
  // "a/b/" has the parent "a/b": strip the trailing separator first.
  if (!path.has_filename()) return MkdirAll(parent, mode);
  // The parent is empty for a relative "a" and equals the path for "/"; both end the recursion.
  if (!parent.empty() && parent != path) SONAVEL_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode & 07777) != 0) {
    int err = errno;
    // Lost a race with another creator: fine when it made a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", path, err);
  }
  return Ok();
}

Result<void> EnsureDir(const fs::path& path, mode_t mode) {
  // Parents created here keep the mode mkdir gave them; only the last folder is set exactly below.
  SONAVEL_RETURN_IF_ERROR(MkdirAll(path, mode));
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return SysError("open", path, errno);
  if (::fchmod(d.Get(), mode & 07777) != 0) return SysError("chmod", path, errno);
  return Ok();
}

Result<void> SyncDir(const fs::path& path) {
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return SysError("open", path, errno);
  if (::fsync(d.Get()) != 0) return SysError("fsync", path, errno);
  return Ok();
}

// ---- reading ----

Result<std::string> ReadAll(const Fd& fd, size_t maxBytes, std::string_view name) {
  std::string out;
  // One byte past the cap tells a file of exactly maxBytes from a larger one.
  const size_t want = maxBytes == SIZE_MAX ? SIZE_MAX : maxBytes + 1;
  size_t chunk = 64 * 1024;
  while (out.size() < want) {
    // With maxBytes 100000, want is 100001: the first read asks for 65536 bytes and, if that is
    // filled, the second for 34465.
    size_t n = std::min(chunk, want - out.size());
    size_t old = out.size();
    out.resize(old + n);
    ssize_t got = ::read(fd.Get(), out.data() + old, n);
    if (got < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return SysError("read", name, errno);
    }
    // Cuts off the part the read didn't fill, so a short read leaves no zero bytes in the result.
    out.resize(old + static_cast<size_t>(got));
    if (got == 0) break;
  }
  if (out.size() > maxBytes) {
    return Errorf("{}: {}: more than {} bytes", ErrTooLarge, name, maxBytes);
  }
  return out;
}

Result<std::string> ReadFile(const fs::path& path, size_t maxBytes, FileInfo* info) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f) {
    if (errno == ELOOP) return Errorf("{}: {} (symbolic link)", ErrNotRegular, path.string());
    return SysError("open", path, errno);
  }
  struct stat st;
  if (::fstat(f.Get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{}: {}", ErrNotRegular, path.string());
  // Refuses a large file before reading it. ReadAll applies the cap again, since the size may
  // change and files under /proc can report 0.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return Errorf("{}: {}: {} bytes, at most {}", ErrTooLarge, path.string(), st.st_size, maxBytes);
  }
  if (info) {
    info->modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    info->size = static_cast<uint64_t>(st.st_size);
    info->mode = st.st_mode;
  }
  return ReadAll(f, maxBytes, path.string());
}

}  // namespace sonavel::base::files
