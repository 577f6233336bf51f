/*
 * Writes a whole buffer to an owner-only file and reports success only once the data is synced and
 * the descriptor closed.
 */
#include "shell/pluginmgr/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files/files.h"

namespace sonavel::shell {

// Creates or truncates `path` with mode 0600, writes and flushes it.
base::Result<void> WritePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::files::SysError("open", path, errno);
  base::Error err;
  size_t done = 0;
  while (done < bytes.size() && !err) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write stored nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::files::SysError("write", path, errno);
    } else {
      // A write may be short; done marks where the next one resumes.
      done += static_cast<size_t>(n);
    }
  }
  if (!err && ::fsync(fd) != 0) err = base::files::SysError("sync", path, errno);
  // Close runs even after a failure, so the descriptor is released, but the first error is the one
  // reported.
  if (::close(fd) != 0 && !err) err = base::files::SysError("close", path, errno);
  if (err) return std::unexpected(err);
  return {};
}

}  // namespace sonavel::shell
