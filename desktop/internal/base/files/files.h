// Files and folders written safely: atomic replacement, private folders, the
// user's XDG folders, capped reads that never follow a final symbolic link,
// and opening paths confined beneath a folder.
//
//   files::WriteOptions secret{.mode = 0600};
//   SONAVEL_RETURN_IF_ERROR(files::WriteAtomic(dir / "token.json", text, secret));
//
//   SONAVEL_ASSIGN_OR_RETURN(auto conf, files::ConfigHome());   // ~/.config or $XDG_CONFIG_HOME
//   SONAVEL_RETURN_IF_ERROR(files::EnsureDir(conf / "Sonavel", 0700));
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string body, files::ReadFile(path, 1 << 20));
//
//   SONAVEL_ASSIGN_OR_RETURN(files::Fd dir, files::OpenDir(skinRoot));
//   auto f = files::OpenBeneath(dir, "pages/home.json");   // "../x" and links out refused
//
// Errors: a failed system call is a `PathError` value (operation, path, errno)
// inside the `Error`; its cause is one of the sentinels below where one fits
// (ErrNotExist for ENOENT, ErrExist for EEXIST…), so callers test with `Is`.
//
// Thread safety: every function may be called from any thread. Two writers
// racing on the same target both succeed; the last rename wins and neither
// leaves a temporary file behind. The XDG functions read the process
// environment and must not race with setenv().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::files {

inline const ErrorId ErrNotExist{"files: no such file or folder"};
inline const ErrorId ErrExist{"files: already exists"};
inline const ErrorId ErrNotRegular{"files: not a regular file"};
inline const ErrorId ErrNotDir{"files: not a folder"};
inline const ErrorId ErrTooLarge{"files: file too large"};
// No usable home folder: HOME unset, empty or relative.
inline const ErrorId ErrNoHome{"files: home folder unknown"};
// XDG_RUNTIME_DIR unset, empty or relative; it has no default.
inline const ErrorId ErrNoRuntimeDir{"files: XDG_RUNTIME_DIR not set"};
// OpenBeneath: the path would leave its folder ("..", an absolute path, or a
// symbolic link pointing out).
inline const ErrorId ErrEscapes{"files: path escapes its folder"};
// OpenBeneath with `noSymlinks`: a component of the path is a symbolic link.
inline const ErrorId ErrSymlink{"files: path holds a symbolic link"};
// OpenBeneath: the kernel has no openat2 (before Linux 5.6, or filtered out).
inline const ErrorId ErrUnsupported{"files: openat2 not supported"};

// A failed system call on a path. Text: "files: <op> <path>: <strerror>".
struct PathError {
  std::string Op;
  std::string Path;
  int Errno = 0;
  std::string Text() const;
  // The sentinel matching Errno, or no error.
  Error Unwrap() const;
};
// The error for `op` on `path` failing with `errnum`.
Error SysError(std::string_view op, const std::filesystem::path& path, int errnum);

// A system error alone, without operation or path, for messages that name
// the file elsewhere (or must not name it). Text: strerror(Errno); its cause
// is the sentinel matching Errno, as for PathError.
struct ErrnoError {
  int Errno = 0;
  std::string Text() const;
  Error Unwrap() const;
};
Error SysErrno(int errnum);
// `err` with the path left out: when its chain holds a PathError, the
// ErrnoError of that PathError's number (so ErrNotExist still matches);
// otherwise `err` itself.
Error WithoutPath(const Error& err);

// An owned file descriptor, closed when destroyed. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership.
  int Release() noexcept;
  // Closes the descriptor (errors ignored: use Close to see them).
  void Reset(int fd = -1) noexcept;
  // Closes and reports the close error; a close error after writing can mean
  // lost data.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// Test seams: the system calls the writers make. Each member left empty
// uses the real call. A replacement behaves like the system call: returns -1
// with errno set to fail. Production code never sets these.
struct Ops {
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int dirfd, const char* from, int todirfd, const char* to)> renameat;
};

struct WriteOptions {
  // The file's mode, set exactly (the umask does not apply): 0600 for secrets.
  mode_t mode = 0644;
  // The temporary file is tempPrefix + 12 random hex digits, in the target's
  // folder. Callers with their own naming rule pass e.g. "." + name + ".tmp-".
  std::string tempPrefix = ".tmp-";
  // Appended after the random part, for naming rules such as "name-*.tmp".
  std::string tempSuffix;
  const Ops* ops = nullptr;
};

// A file being replaced atomically: the content goes to a temporary file
// beside the target; Commit flushes it to disk, renames it over the target
// and flushes the folder. Until Commit succeeds the old file is untouched;
// destroying or Abort()ing an uncommitted AtomicFile removes the temporary.
// The target's folder must exist. A symbolic link at the target is replaced
// by the file, never followed.
//
// One thread at a time. Move-only.
class AtomicFile {
 public:
  // Creates the temporary file. Errors: PathError (ErrNotExist when the
  // folder is missing).
  static Result<AtomicFile> Create(std::filesystem::path target, WriteOptions opts = {});

  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  ~AtomicFile();

  // Appends bytes. After a failure every later call fails with that error.
  Result<void> Write(std::string_view bytes);
  // fsync, close, rename over the target, fsync the folder. On failure before
  // the rename the temporary is removed and the old file stays. A failure of
  // the final folder flush is reported although the new file is already in
  // place (it may not survive a power loss).
  Result<void> Commit();
  // Removes the temporary file; the target is untouched. Safe to repeat.
  void Abort() noexcept;

  // The temporary file's path while the write is under way.
  const std::filesystem::path& TempPath() const noexcept { return tempPath_; }

 private:
  AtomicFile() = default;
  Error Fail(Error e);

  std::filesystem::path target_;
  std::filesystem::path tempPath_;
  std::string tempName_;
  Fd dir_;
  Fd file_;
  const Ops* ops_ = nullptr;
  Error failed_;
  bool done_ = false;
};

// Writes `bytes` to `path` atomically (see AtomicFile). Errors: PathError.
Result<void> WriteAtomic(const std::filesystem::path& path, std::string_view bytes,
                         const WriteOptions& opts = {});

// Writes `bytes` into `path` in place: opened without following a final
// symbolic link, refused unless a regular file, created with `mode` when
// missing and set to `mode` when present, truncated, written, flushed. For
// files that must keep their inode (an open lock file, a file another
// process watches); a crash mid-write leaves a short file. Errors: PathError,
// ErrNotRegular.
Result<void> WriteInPlace(const std::filesystem::path& path, std::string_view bytes,
                          mode_t mode = 0600, const Ops* ops = nullptr);

// Creates `path` and its missing parents, each new one with `mode` (less the
// umask). Existing folders keep their mode. Errors: ErrNotDir when a
// component is not a folder, PathError.
Result<void> MkdirAll(const std::filesystem::path& path, mode_t mode = 0700);
// MkdirAll, then sets exactly `mode` on `path` itself even when it existed
// (tightens a private folder another program loosened).
Result<void> EnsureDir(const std::filesystem::path& path, mode_t mode = 0700);
// Flushes a folder's entries to disk (after a rename or unlink in it).
Result<void> SyncDir(const std::filesystem::path& path);

struct FileInfo {
  std::chrono::system_clock::time_point modified;
  uint64_t size = 0;
  mode_t mode = 0;
};

// Reads a whole regular file of at most `maxBytes` bytes. A symbolic link as
// the last component, a folder, a pipe, a socket or a device is refused with
// ErrNotRegular (the open never blocks on a pipe); a larger file with
// ErrTooLarge (a file that grows while read is caught too). `info`, when
// given, receives what the opened file's fstat said.
Result<std::string> ReadFile(const std::filesystem::path& path, size_t maxBytes,
                             FileInfo* info = nullptr);
// Reads what is left of an open descriptor, at most `maxBytes` (ErrTooLarge
// beyond). `name` is for error texts.
Result<std::string> ReadAll(const Fd& fd, size_t maxBytes, std::string_view name = "");

// The user's folders, from the XDG variables when they hold an absolute path
// (a relative value is ignored), else their defaults under $HOME. Errors:
// ErrNoHome when the default is needed and HOME is unset, empty or relative.
Result<std::filesystem::path> HomeDir();
Result<std::filesystem::path> ConfigHome();  // $XDG_CONFIG_HOME, ~/.config
Result<std::filesystem::path> StateHome();   // $XDG_STATE_HOME, ~/.local/state
Result<std::filesystem::path> CacheHome();   // $XDG_CACHE_HOME, ~/.cache
Result<std::filesystem::path> DataHome();    // $XDG_DATA_HOME, ~/.local/share
// $XDG_RUNTIME_DIR; no default: ErrNoRuntimeDir (callers fall back on their own).
Result<std::filesystem::path> RuntimeDir();

// The shortest lexically equal form of a "/"-separated path: repeated
// separators, "." segments and a trailing "/" dropped, each ".." removed
// with the segment before it ("/.." is "/"; a relative path keeps leading
// ".."). "" is ".". No file is looked at.
std::string Clean(std::string_view path);

// Opens a folder for OpenBeneath (O_DIRECTORY, following links in `path`).
// Errors: PathError (ErrNotExist, ErrNotDir).
Result<Fd> OpenDir(const std::filesystem::path& path);

// Raw openat2(2) entry point, for tests to simulate an old kernel.
using Openat2Fn = std::function<long(int dirfd, const char* path, void* how, size_t size)>;

struct BeneathOptions {
  // open(2) flags; O_CLOEXEC and O_NOCTTY are always added.
  int flags = 0;  // O_RDONLY
  mode_t mode = 0;
  // Refuse every symbolic link on the way, even ones staying inside.
  bool noSymlinks = false;
  const Openat2Fn* openat2 = nullptr;
};

// Opens `rel` relative to the folder `dir`, resolved so it can never leave
// it: "..", absolute paths and symbolic links (absolute, or climbing out)
// are refused by the kernel (RESOLVE_BENEATH), as are /proc magic links.
// Errors: ErrEscapes, ErrSymlink (noSymlinks), ErrUnsupported when the
// kernel lacks openat2 (the caller decides whether to refuse or to use a
// weaker check), PathError otherwise.
Result<Fd> OpenBeneath(const Fd& dir, std::string_view rel, const BeneathOptions& opts = {});

}  // namespace sonavel::base::files
