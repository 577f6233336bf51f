/*
 * Opens a path under a folder descriptor and leaves the confinement to the kernel's openat2, so no
 * check here can be outrun by a rename. OpenDir supplies the descriptor; OpenBeneath builds the
 * request, retries while the kernel asks for it, and turns errno into the sentinels callers test
 * for.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files/files.h"
#include "base/format.h"

namespace sonavel::base::files {
namespace fs = std::filesystem;

Result<Fd> OpenDir(const fs::path& path) {
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return SysError("open", path, errno);
  return d;
}

Result<Fd> OpenBeneath(const Fd& dir, std::string_view rel, const BeneathOptions& opts) {
  std::string path(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(opts.flags | O_CLOEXEC | O_NOCTTY);
  // openat2 refuses a mode without O_CREAT/O_TMPFILE.
  if (opts.flags & (O_CREAT | O_TMPFILE)) how.mode = opts.mode & 07777;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (opts.noSymlinks) how.resolve |= RESOLVE_NO_SYMLINKS;

  long fd;
  do {
    fd = opts.openat2 && *opts.openat2
             ? (*opts.openat2)(dir.Get(), path.c_str(), &how, sizeof how)
             : ::syscall(SYS_openat2, dir.Get(), path.c_str(), &how, sizeof how);
    // EAGAIN: a concurrent rename raced the lookup; the kernel asks to retry.
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return Fd(static_cast<int>(fd));

  // Copied at once, since building the error may change errno.
  int err = errno;
  switch (err) {
    case EXDEV:
      return Errorf("{}: {}", ErrEscapes, Q(path));
    case ELOOP:
      // Without noSymlinks, ELOOP can still come from a link cycle or a magic link, so it stays a
      // plain system error.
      if (opts.noSymlinks) return Errorf("{}: {}", ErrSymlink, Q(path));
      return SysError("open", path, err);
    case ENOSYS:
      return ErrUnsupported;
    default:
      return SysError("open", path, err);
  }
}

}  // namespace sonavel::base::files
