/*
 * Works out a calendar day by shifting a time by its zone's offset and dividing by whole days, and
 * picks a zone name that zoneName checks just before returning it.
 */
#include "discoverfeed/zone.h"

#include <system_error>

#include "base/timeutil/timeutil.h"
#include "discoverfeed/wire.h"

namespace sonavel::discoverfeed {

namespace tu = base::timeutil;

Zone LocalZone() {
  return {"Local", [](base::WallTime t) {
            return tu::LocalOffset(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
          }};
}

Zone FixedZone(std::string name, int secondsEast) {
  return {std::move(name), [secondsEast](base::WallTime) { return secondsEast; }};
}

std::string dayIn(const Zone& z, base::WallTime t) {
  // Floor, not truncation, keeps times before 1970 right: half a second before the epoch is second
  // -1, not 0.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const int64_t local = secs + (z.Offset ? z.Offset(t) : 0);
  int64_t day = local / 86400;
  // Division truncates toward zero, so local second -1 gives day 0 with remainder -1 and has to
  // step back to day -1.
  if (local % 86400 < 0) --day;
  return tu::FormatDay(day);
}

std::string zoneName(const std::function<std::string()>& tz, const Zone& z,
                     const std::filesystem::path& localtime) {
  std::string name;
  if (tz) {
    name = tz();
  } else if (!z.Name.empty() && z.Name != "Local") {
    name = z.Name;
  } else {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(localtime, ec).string();
    if (!ec) {
      // "/usr/share/zoneinfo/Europe/Paris" yields "Europe/Paris".
      if (size_t i = target.find("zoneinfo/"); i != std::string::npos) {
        name = target.substr(i + std::string_view("zoneinfo/").size());
      }
    }
  }
  if (name == "Local" || !patterns().zone.FullMatch(name)) return "UTC";
  return name;
}

}  // namespace sonavel::discoverfeed
