/*
 * Asks the C library for the local offset and works out the zone's name from TZ or the
 * /etc/localtime link. ScopedTZ swaps TZ for a scope and runs `tzset` after each change, since
 * `localtime_r` need not reread the variable itself.
 */
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/timeutil/timeutil.h"

namespace sonavel::base::timeutil {
namespace {

std::string AfterZoneinfo(std::string_view path) {
  static constexpr std::string_view kDir = "zoneinfo/";
  const size_t at = path.rfind(kDir);
  return at == std::string_view::npos ? std::string() : std::string(path.substr(at + kDir.size()));
}

}  // namespace

int LocalOffset(Time t) {
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string LocalZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view v(tz);
    if (v.front() == ':') v.remove_prefix(1);
    if (!v.empty() && v.front() == '/') return AfterZoneinfo(v);
    return std::string(v);
  }
  char buf[4096];
  const ssize_t n = readlink("/etc/localtime", buf, sizeof buf);
  // `readlink` does not terminate the buffer, so the returned length is used. A completely filled
  // buffer may hold a cut path and counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return AfterZoneinfo(std::string_view(buf, static_cast<size_t>(n)));
}

ScopedTZ::ScopedTZ(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    // The old value is copied because `setenv` may invalidate the pointer from `getenv`.
    old_ = old;
  }
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace sonavel::base::timeutil
