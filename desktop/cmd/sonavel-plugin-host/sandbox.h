// The plugin host's own confinement, applied at start-up before any frame is
// read: no inherited descriptors, resource limits, a heap that gives freed
// memory back, and a system-call filter, so the interpreter is not the only
// barrier between a downloaded plugin and the user's files.
//
//   CloseInheritedFDs();
//   if (!ApplyLimits()) return 2;
//   ConfigureHeap(ParseMemoryLimit(getenv("PLUGIN_HOST_MEMLIMIT")));
//   if (!InstallSyscallFilter()) return 2;
//
// Threads: the start-up functions run on the main thread before any other
// thread exists; the heap functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonavel::hostprogram {

// Closes every descriptor above 2: those listed in /proc/self/fd, or, when
// that cannot be read, 3 up to the open-files soft limit (65536 when the
// limit is unknown or above 65535).
void CloseInheritedFDs();

// Core file size 0, file size 0 and 64 open files, soft and hard, in that
// order. False when one cannot be set.
bool ApplyLimits();

// A heap ceiling in the form the supervisor passes, "<digits>MiB" or
// "<digits>GiB" ("160MiB", "1GiB"), in bytes; nullopt for anything else (no
// ceiling) or a value that does not fit.
std::optional<uint64_t> ParseMemoryLimit(std::string_view text);

// Sets the allocator up to give memory back: large blocks (module buffers,
// guest memories, frames over 128 KiB) get mappings of their own that go back
// to the system when freed, and the heap's top is trimmed early. `ceiling` is
// the soft limit ReleaseAboveCeiling works to.
void ConfigureHeap(std::optional<uint64_t> ceiling);

// Returns freed memory to the system now. Called when a session ends.
void ReleaseFreedMemory();

// Returns freed memory when the heap holds more than the ceiling; cheap and a
// no-op without one. Called after each turn. Going over is not an error: the
// ceiling is soft, guest memories have their own hard cap.
void ReleaseAboveCeiling();

// Refuses new privileges and installs the system-call filter. Allowed, for the
// whole life of the process (multiplexed mode included): read on standard
// input, write on standard output, close; anonymous memory management without
// executable pages (mmap, mprotect, munmap, mremap, madvise, brk); new threads
// only (clone with CLONE_THREAD; clone3 answers ENOSYS so the C library falls
// back to clone, whose flags can be checked); futex, set_robust_list, rseq,
// rt_sigprocmask, rt_sigaction and rt_sigreturn (the C library sets up its
// thread signals on the first new thread), the thread's own name; clocks and sleeps; getrandom;
// sched_yield; getpid, gettid and a signal to this process (abort); exit and
// exit_group. Everything else fails with EPERM rather than killing the
// process, so a failure still ends with a fatal frame and exit status 2.
// False when the filter cannot be installed.
bool InstallSyscallFilter();

}  // namespace sonavel::hostprogram
