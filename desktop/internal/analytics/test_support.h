// Events and request bodies for the analytics tests, built as JSON values a
// test can change member by member before it writes them out.
#pragma once

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytics/validate.h"
#include "base/error.h"

namespace sonavel::analytics::testsupport {

using Json = nlohmann::ordered_json;

inline constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// A valid "playback_started" event of a catalog station.
inline Json ValidEvent(std::string device = "ins_1a", std::string insert = "evt_1b") {
  return Json{{"device_id", device},
              {"event_type", "playback_started"},
              {"time", 1772352000000},
              {"insert_id", insert},
              {"ip", "$remote"},
              {"app_version", "1.4.2"},
              {"platform", "desktop"},
              {"os_name", "linux"},
              {"os_version", "6"},
              {"language", "en-US"},
              {"event_properties",
               {{"station_kind", "catalog"},
                {"station_id", "st_1c"},
                {"station_name", "Radio One"},
                {"genre", "jazz"}}}};
}

inline Json RequestOf(std::vector<Json> events, std::string key = kKey) {
  return Json{{"api_key", key}, {"events", std::move(events)}};
}

// The result failed with this CheckError (an empty `msg` matches any).
MATCHER_P3(FailsWith, kind, rule, msg, "") {
  if (arg) {
    *result_listener << "passed";
    return false;
  }
  const CheckError* e = base::As<CheckError>(arg.error());
  if (!e) {
    *result_listener << "failed without a CheckError: " << arg.error().Text();
    return false;
  }
  *result_listener << "failed with " << e->Text();
  return e->Kind == std::string(kind) && e->Rule == std::string(rule) &&
         (std::string(msg).empty() || e->Msg == std::string(msg));
}

}  // namespace sonavel::analytics::testsupport
