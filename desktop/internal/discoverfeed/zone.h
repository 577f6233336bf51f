// The time zone the Discover feed reckons its calendar day in, and the zone
// name it tells the service.
//
//   Zone tokyo = FixedZone("Asia/Tokyo", 9 * 3600);
//   dayIn(tokyo, clock.Now())                  // "2025-03-02" at 2025-03-01T20:00Z
//   zoneName(nullptr, LocalZone())             // the /etc/localtime target, else "UTC"
//
// Pure values and functions; any thread (LocalZone reads the C library's
// zone state, see base/timeutil).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace sonavel::discoverfeed {

struct Zone {
  // The zone's name; "Local" for the system's zone, which has no name of
  // its own.
  std::string Name;
  // Seconds east of UTC at a time.
  std::function<int(base::WallTime)> Offset;
};

// The system's local zone, named "Local".
Zone LocalZone();
// A zone at a fixed offset.
Zone FixedZone(std::string name, int secondsEast);

// The calendar date of `t` in `z`, year-month-day.
std::string dayIn(const Zone& z, base::WallTime t);

// The zone name sent to the service: the text of `tz` when given, else the
// zone's name unless empty or "Local", else the target of the symbolic link
// `localtime` after its first "zoneinfo/"; anything zonePattern refuses, or
// "Local", becomes "UTC".
std::string zoneName(const std::function<std::string()>& tz, const Zone& z,
                     const std::filesystem::path& localtime = "/etc/localtime");

}  // namespace sonavel::discoverfeed
