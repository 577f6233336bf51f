/*
 * Defines the shared end-of-stream error and a positioned read that repeats short reads until the
 * buffer is full.
 */
#include "base/io/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sonavel::base::io {

const Error& EOFError() noexcept {
  static const Error& eof = *new Error(ErrEOF);
  return eof;
}

ReadResult FileReaderAt::ReadAt(std::span<std::byte> buf, int64_t off) const {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {got, Error::New(std::string("io: read: ") + std::strerror(errno))};
    // At the end of the file the bytes so far still count: asking for 100 with 40 left returns 40
    // and EOF.
    if (n == 0) return {got, EOFError()};
    got += static_cast<size_t>(n);
  }
  return {got, {}};
}

}  // namespace sonavel::base::io
