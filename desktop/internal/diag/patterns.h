// The value rules of event attributes, built once and shared by the event
// constructors and the report. Each matches a whole value.
#pragma once

#include <string_view>

namespace sonavel::diag::internal {

enum class Rule {
  kToken,       // ^[A-Za-z][A-Za-z0-9_.-]{0,63}$
  kSID,         // 32 lower-case hex digits
  kHex16,       // 16 lower-case hex digits (signature, route hash)
  kAppVersion,  // semantic version
  kChannel,     // [a-z]{1,16}
  kCommit,      // [0-9a-f]{7,40}
  kOSVersion,
  kLocale,
  kRuntimeVersion,  // "gc", a digit, up to 39 more
  kFrameworkVersion,
  kStationID,
  kContentType,
  kFieldName,  // metadata field names and list elements
  kCharset,
  kRevision,
  kReportID,
  kSettingsName,
  kDesktop,
  kCountry,
  kLanguage,
};

bool Matches(Rule rule, std::string_view value);

// 2^53 - 1, the largest integer every JSON reader holds exactly.
inline constexpr int64_t kMaxJSONInt = 9007199254740991;

}  // namespace sonavel::diag::internal
