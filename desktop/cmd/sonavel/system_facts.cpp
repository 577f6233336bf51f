/*
 * Reads facts of the machine afresh on each call, keeping no state, and packs them with the
 * caller's strings into the diag structures. A probe that fails gives its fallback value or an
 * error, so one failing never stops the others.
 */
#include "system_facts.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/files/files.h"

namespace sonavel::startup {

std::string osVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "0";
  return std::string(u.release, ::strnlen(u.release, sizeof(u.release)));
}

uint64_t totalMemory(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  if (!in) return 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line);
    std::string name, value;
    if (!(fields >> name >> value)) return 0;
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    // The whole field must be a number: "16384" passes and gives 16777216 bytes, while "16384kB"
    // gives 0.
    if (ec != std::errc() || end != value.data() + value.size()) return 0;
    return kib * 1024;
  }
  return 0;
}

base::Result<int64_t> freeDiskSpace(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return base::files::SysError("statvfs", path, errno);
  }
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 are 4096000 bytes.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

diag::AppInfo appFacts(std::string_view version, std::string_view revision) {
  diag::AppInfo a{.Version = std::string(version), .Channel = "stable"};
  if (revision.size() >= 7) {
    a.Commit = std::string(revision);
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::ranges::transform(a.Commit, a.Commit.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
  }
  return a;
}

diag::SystemInfo systemFacts(std::string_view locale) {
  diag::SystemInfo s;
  s.OS = "linux";
  s.OSVersion = osVersion();
  s.Arch = "amd64";
  s.Locale = std::string(locale);
  s.RuntimeVersion = diag::RuntimeVersion();
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may use, which can be fewer than those
  // online, the fallback's count.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    s.CPUCount = CPU_COUNT(&set);
  } else {
    s.CPUCount = ::sysconf(_SC_NPROCESSORS_ONLN);
  }
  return s;
}

}  // namespace sonavel::startup
