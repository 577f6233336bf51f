// The desktop's locale facts: the user's region, interface language, local
// time zone, and a short numeric date in the customary order. Read afresh
// from the environment and two system files on every call; nothing is
// cached.
//
//   linux::Region()        // LANG=en_US.UTF-8 → "US"
//   linux::UILanguage()    // LANGUAGE=::ru:en → "ru"
//   linux::TimeZone()      // TZ=:Asia/Tokyo → "Asia/Tokyo"
//   linux::FormatDate(t)   // LC_TIME=en_GB.UTF-8 → "31/01/2025"
//
// The effective locale is the first of LC_ALL, LC_MESSAGES, LANG that is
// not blank (trimmed); the time locale the same with LC_ALL, LC_TIME, LANG.
// A fact that cannot be found is empty text; nothing fails.
//
// Threads: any, as long as no other thread changes the environment.
#pragma once

#include <string>

#include "base/error.h"
#include "base/timeutil/timeutil.h"
#include "geo/geo.h"

namespace sonavel::platform::linux {

// Where the time zone is read from; tests point these elsewhere.
struct LocaleFiles {
  std::string timezone = "/etc/timezone";
  std::string localtime = "/etc/localtime";
};

// The territory of the effective locale ("sr_RS@latin" → "RS"), as written
// and unchecked; empty without "_".
std::string Region();
// The first non-empty entry of LANGUAGE, else the effective locale whole
// (encoding and modifier included).
std::string UILanguage();
// The zone name of TZ; else the first line of /etc/timezone when it is a
// zone name (a path written there is not accepted); else the zone of the
// /etc/localtime link target (not followed); else empty.
std::string TimeZone(const LocaleFiles& files = {});
// The date of `t`, seen `offsetSeconds` east of UTC, in the layout of the
// time locale ("MM/DD/YYYY" for en_US, "DD.MM.YYYY" for de, "YYYY년 MM월
// DD일" for ko …; "YYYY-MM-DD" when the locale has none).
std::string FormatDate(base::timeutil::Time t, int offsetSeconds = 0);

// The desktop's facts for country and language resolution.
class Locale final : public geo::Facts {
 public:
  base::Result<std::string> Region() override { return linux::Region(); }
  base::Result<std::string> TimeZone() override { return linux::TimeZone(); }
  base::Result<std::string> UILanguage() override { return linux::UILanguage(); }
};

}  // namespace sonavel::platform::linux
