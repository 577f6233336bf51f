/*
 * Tells a test what was launched: the script placed first on PATH writes its arguments as one line
 * into a named pipe, which must exist and be open for reading before the script runs, and Next and
 * Quiet read that pipe through buf_.
 */
#include "testing/recording_opener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace sonavel::testing {

RecordingOpener::RecordingOpener() {
  auto fifo = dir_ / "calls";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for both reading and writing, so the pipe never reports its end
  // between two openers.
  fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  auto script =
      dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + fifo.string() + "'\n");
  ::chmod(script.c_str(), 0700);
  // Copied into oldPath_ before setenv, which may invalidate the pointer from getenv.
  const char* old = std::getenv("PATH");
  oldPath_ = old ? old : "";
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
}

RecordingOpener::~RecordingOpener() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  if (fd_ >= 0) ::close(fd_);
}

std::string RecordingOpener::Next() {
  for (;;) {
    // One read can bring several lines: after "a\nb\n" this returns "a" and keeps "b\n" for the
    // next call.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "";
    char b[1024];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n > 0) buf_.append(b, size_t(n));
  }
}

bool RecordingOpener::Quiet() {
  pollfd p{fd_, POLLIN, 0};
  // buf_ counts too, as Next may already have pulled a later line out of the pipe.
  return buf_.empty() && ::poll(&p, 1, 0) == 0;
}

}  // namespace sonavel::testing
