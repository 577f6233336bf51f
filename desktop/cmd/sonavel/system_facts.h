// Small probes of the system that start-up reads once: the kernel release,
// the total memory, the free space of a folder's file system, and the facts
// every log and report of the run carries.
//
//   diag::SystemInfo sys = startup::systemFacts(locale);
//   auto freeBytes = startup::freeDiskSpace(configDir);
//
// None of them reports a fault: they answer "0" or 0, or give the error
// back, and their callers decide. Threads: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diag/builders.h"

namespace sonavel::startup {

// The kernel release (uname), "0" when the call fails.
std::string osVersion();

// The total memory in bytes from the "MemTotal:" line of `meminfo`; 0 when
// the file or the line cannot be read.
uint64_t totalMemory(const std::filesystem::path& meminfo = "/proc/meminfo");

// The bytes available to an unprivileged user on the file system holding
// `path`; 0 and the error when it cannot be asked.
base::Result<int64_t> freeDiskSpace(const std::filesystem::path& path);

// The facts of this run's program: the version, channel "stable", and the
// source revision when it has at least 7 characters (lower-cased).
diag::AppInfo appFacts(std::string_view version, std::string_view revision = {});

// The facts of the system: "linux", the kernel release, "amd64", the UI
// locale, the compiler the program was built with and the usable
// processors.
diag::SystemInfo systemFacts(std::string_view locale);

}  // namespace sonavel::startup
