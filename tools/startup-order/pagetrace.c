// Preloaded into the marked program by gen_order.py: finds which pages of the
// program's code and read-only data a start and its idle time really touch,
// at full speed (callgrind's runs are slower by far, so timers, retries and
// idle work run differently there and some of what the real program runs
// never shows in them).
//
// The ranges named in PAGETRACE_RANGES ("start:end:x,start:end:r", addresses
// of the file's layout in hex) are made inaccessible before the program's own
// code runs. The first touch of a page faults once; the handler opens that
// page again (executable for code) and the program goes on. The pages opened
// again are the program's own mappings with access in /proc/PID/maps, which
// the tool reads while the program idles. Only for that run: a system call
// handed a pointer into a page not yet touched fails instead of faulting,
// and the program's own crash handlers are not installed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kMaxRanges = 8 };
static struct {
  unsigned long lo, hi;
  int prot;
} ranges[kMaxRanges];
static int nranges;

typedef int (*sigaction_fn)(int, const struct sigaction*, struct sigaction*);

static sigaction_fn realSigaction(void) {
  static sigaction_fn real;
  if (!real) real = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
  return real;
}

static void onFault(int sig, siginfo_t* si, void* uc) {
  (void)uc;
  unsigned long a = (unsigned long)si->si_addr;
  for (int i = 0; i < nranges; ++i) {
    if (a >= ranges[i].lo && a < ranges[i].hi) {
      mprotect((void*)(a & ~4095UL), 4096, ranges[i].prot);
      return;
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// The program's own handlers would take the faults the trace depends on.
int sigaction(int signum, const struct sigaction* act, struct sigaction* old) {
  if (nranges && act && (signum == SIGSEGV || signum == SIGBUS)) {
    if (old) memset(old, 0, sizeof *old);
    return 0;
  }
  return realSigaction()(signum, act, old);
}

__attribute__((constructor)) static void start(void) {
  const char* want = getenv("PAGETRACE_EXE");
  const char* spec = getenv("PAGETRACE_RANGES");
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!want || !spec || n <= 0) return;
  exe[n] = 0;
  // Children the program starts inherit the preload; only the program traces.
  if (strcmp(want, exe) != 0) return;
  FILE* f = fopen("/proc/self/maps", "r");
  if (!f) return;
  char line[8192];
  unsigned long base = 0;
  int found = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned long a, b, off;
    char path[4096] = "";
    if (sscanf(line, "%lx-%lx %*s %lx %*s %*s %4095s", &a, &b, &off, path) >= 3 &&
        strcmp(path, exe) == 0) {
      base = a - off;
      found = 1;
      break;
    }
  }
  fclose(f);
  if (!found) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  realSigaction()(SIGSEGV, &sa, 0);
  int count = 0;
  for (const char* p = spec; *p && count < kMaxRanges;) {
    char* end;
    unsigned long lo = strtoul(p, &end, 16);
    if (*end != ':') break;
    unsigned long hi = strtoul(end + 1, &end, 16);
    if (*end != ':') break;
    int prot = end[1] == 'x' ? PROT_READ | PROT_EXEC : PROT_READ;
    // Whole pages inside the range only: the pages at its ends are shared
    // with sections the trace does not follow.
    lo = (lo + base + 4095) & ~4095UL;
    hi = (hi + base) & ~4095UL;
    if (lo < hi) {
      ranges[count].lo = lo;
      ranges[count].hi = hi;
      ranges[count].prot = prot;
      ++count;
    }
    p = strchr(end, ',');
    if (!p) break;
    ++p;
  }
  nranges = count;
  for (int i = 0; i < count; ++i) {
    mprotect((void*)ranges[i].lo, ranges[i].hi - ranges[i].lo, PROT_NONE);
  }
}
