#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

namespace sonavel::hostprogram {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The heap ceiling; 0 when there is none. Set once at start-up.
std::atomic<uint64_t> ceiling{0};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds only: the sanitizer's allocator stands in for the C
// library's, whose heap then holds nothing of ours. Its statistics and its
// trim set that unused heap up on their first call without a guard, and
// several channel tasks can make that first call at once (a null top chunk
// read in mallinfo2). There is nothing of ours there to give back.
constexpr bool kLibcHeap = false;
#else
constexpr bool kLibcHeap = true;
#endif

// The descriptors above 2 listed in /proc/self/fd (its own excluded), or
// false when the listing cannot be read.
bool ListInheritedFDs(std::vector<int>* fds) {
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // getdents64 records have the layout of glibc's dirent64 up to the name.
  alignas(dirent64) char buf[4096];
  bool ok = true;
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      int fd = 0;
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (ec != std::errc() || end != name.data() + name.size()) continue;  // "." and ".."
      if (fd > 2 && fd != dir) fds->push_back(fd);
    }
  }
  close(dir);
  return ok;
}

}  // namespace

void CloseInheritedFDs() {
  std::vector<int> fds;
  if (ListInheritedFDs(&fds)) {
    for (int fd : fds) close(fd);
    return;
  }
  int bound = 65536;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur <= 65535) {
    bound = static_cast<int>(lim.rlim_cur);
  }
  for (int fd = 3; fd < bound; ++fd) close(fd);
}

bool ApplyLimits() {
  const struct {
    int resource;
    rlim_t value;
  } limits[] = {{RLIMIT_CORE, 0}, {RLIMIT_FSIZE, 0}, {RLIMIT_NOFILE, 64}};
  for (const auto& l : limits) {
    rlimit r{l.value, l.value};
    if (setrlimit(l.resource, &r) != 0) return false;
  }
  return true;
}

std::optional<uint64_t> ParseMemoryLimit(std::string_view text) {
  uint64_t unit = 0;
  if (text.ends_with("MiB")) {
    unit = kMiB;
  } else if (text.ends_with("GiB")) {
    unit = 1024 * kMiB;
  } else {
    return std::nullopt;
  }
  std::string_view digits = text.substr(0, text.size() - 3);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0) {
    return std::nullopt;
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, unit, &bytes)) return std::nullopt;
  return bytes;
}

void ConfigureHeap(std::optional<uint64_t> limit) {
  // A fixed mapping threshold also stops glibc from raising it after the
  // first large free, which would keep later module buffers in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 4);
  ceiling.store(limit.value_or(0));
}

void ReleaseFreedMemory() {
  if (kLibcHeap) malloc_trim(0);
}

void ReleaseAboveCeiling() {
  const uint64_t c = ceiling.load(std::memory_order_relaxed);
  if (c == 0 || !kLibcHeap) return;
  struct mallinfo2 mi = mallinfo2();
  if (mi.arena + mi.hblkhd > c && mi.fordblks > 0) malloc_trim(0);
}

bool InstallSyscallFilter() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  struct Rule {
    int nr;
    std::vector<scmp_arg_cmp> args = {};
    uint32_t action = SCMP_ACT_ALLOW;
  };
  const scmp_arg_cmp noExec = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
  const auto self = static_cast<scmp_datum_t>(getpid());
  std::vector<Rule> rules = {
      {SCMP_SYS(read), {SCMP_A0(SCMP_CMP_EQ, STDIN_FILENO)}},
      {SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO)}},
      {SCMP_SYS(close)},
      {SCMP_SYS(mmap), {noExec}},
      {SCMP_SYS(mprotect), {noExec}},
      {SCMP_SYS(munmap)},
      {SCMP_SYS(mremap)},
      {SCMP_SYS(madvise)},
      {SCMP_SYS(brk)},
      {SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)}},
      {SCMP_SYS(clone3), {}, SCMP_ACT_ERRNO(ENOSYS)},
      {SCMP_SYS(set_robust_list)},
      {SCMP_SYS(rseq)},
      {SCMP_SYS(rt_sigprocmask)},
      {SCMP_SYS(rt_sigaction)},
      {SCMP_SYS(rt_sigreturn)},
      {SCMP_SYS(futex)},
      {SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)}},
      {SCMP_SYS(clock_gettime)},
      {SCMP_SYS(clock_getres)},
      {SCMP_SYS(clock_nanosleep)},
      {SCMP_SYS(nanosleep)},
      {SCMP_SYS(gettimeofday)},
      {SCMP_SYS(getrandom)},
      {SCMP_SYS(sched_yield)},
      {SCMP_SYS(getpid)},
      {SCMP_SYS(gettid)},
      {SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self)}},
      {SCMP_SYS(exit)},
      {SCMP_SYS(exit_group)},
  };
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds only (tests, never shipped): the sanitizers' runtime
  // probes memory through a pipe, reads its own maps and writes its reports
  // to standard error.
  for (int nr :
       {SCMP_SYS(write), SCMP_SYS(pipe2), SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(readlink),
        SCMP_SYS(ioctl), SCMP_SYS(sigaltstack), SCMP_SYS(sched_getaffinity), SCMP_SYS(prctl)}) {
    rules.push_back({nr});
  }
#endif
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!f) return false;
  bool ok = seccomp_attr_set(f, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  for (const Rule& r : rules) {
    ok = ok && seccomp_rule_add_array(f, r.action, r.nr, static_cast<unsigned>(r.args.size()),
                                      r.args.data()) == 0;
  }
  ok = ok && seccomp_load(f) == 0;
  seccomp_release(f);
  return ok;
}

}  // namespace sonavel::hostprogram
