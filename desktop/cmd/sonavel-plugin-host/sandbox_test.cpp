/*
 * Checks the parser of the heap ceiling against a table of texts, and the system-call filter by
 * making calls under it. An installed filter cannot be taken off again, so it goes into a forked
 * child and the test process stays unfiltered. The child reports through its exit status: 0 when
 * its steps passed, otherwise the number of the one that failed.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace sonavel::hostprogram {
namespace {

TEST(SandboxTest, MemoryLimitTakesMiBAndGiB) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"160MiB", uint64_t{160} << 20},
      {"1GiB", uint64_t{1} << 30},
      {"16383GiB", uint64_t{16383} << 30},
      {"", std::nullopt},
      {"160", std::nullopt},
      {"160MB", std::nullopt},
      {"160mib", std::nullopt},
      {"MiB", std::nullopt},
      {"0MiB", std::nullopt},
      {"-1MiB", std::nullopt},
      {"+1MiB", std::nullopt},
      {" 1MiB", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"99999999999999999999GiB", std::nullopt},
      {"17179869184GiB", std::nullopt},  // 2^64 bytes
  };
  // The last two cases overflow at different points: 99999999999999999999 does not fit in 64 bits
  // while parsing, whereas 17179869184 parses and fails when multiplied by 2^30.
  for (const Case& c : cases) EXPECT_EQ(ParseMemoryLimit(c.text), c.bytes) << c.text;
}

// The filter itself, in a child process of the test: what the host needs
// still works, what a compromised host would want fails with EPERM.
TEST(SandboxTest, FilterRefusesFilesSocketsExecAndOtherStreams) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!InstallSyscallFilter()) _exit(10);
    auto refused = [](long r) { return r == -1 && errno == EPERM; };
    if (!refused(socket(AF_INET, SOCK_STREAM, 0))) _exit(12);
    char* argv[] = {nullptr};
    if (!refused(execve("/bin/true", argv, argv))) _exit(13);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) _exit(14);
    // The page was mapped without PROT_EXEC, so the mapping succeeds and only this later change to
    // executable is refused.
    if (!refused(mprotect(page, 4096, PROT_READ | PROT_EXEC))) _exit(15);
    if (mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
            MAP_FAILED ||
        errno != EPERM) {
      _exit(16);
    }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers' runtime opens files and writes reports
    if (!refused(open("/etc/hostname", O_RDONLY))) _exit(11);
    if (!refused(write(STDERR_FILENO, "x", 1))) _exit(17);
#endif
    bool ran = false;
    // A new thread needs several of the filter's rules at once, among them clone with
    // CLONE_THREAD.
    std::thread([&] { ran = true; }).join();
    if (!ran) _exit(18);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

}  // namespace
}  // namespace sonavel::hostprogram
