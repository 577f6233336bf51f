// Plugin versions as strict Semantic Versioning 2.0.0 text, their order, and
// the small range language dependencies are written in.
//
//   SONAVEL_ASSIGN_OR_RETURN(Version v, ParseVersion("1.2.3-rc.1+build.5"));
//   CompareVersions(a, b)                      // -1, 0 or 1 by precedence
//   VersionSatisfies(v, ">=1.2.0 <2.0.0")      // every comparator must hold
//
// Ranges: white-space separated comparators, all of which must hold; each is
// ">=", "<=", ">", "<", "^", "~" or "=" followed by a version, or a bare
// version (meaning "="). "^1.2.0" allows the same major version (the same
// minor too while the major is 0); "~1.2.3" the same major and minor. An
// empty range and "*" allow everything. A range that does not read allows
// nothing. Pre-release versions take part like any other; there are no "||"
// alternatives and no hyphen ranges.
//
// The registry refuses a plugin whose version does not parse and checks each
// dependency against the range its dependent declares; the skin compiler
// uses the same three operations for skin packages.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::pluginhost {

struct Version {
  uint64_t Major = 0;  // a number past 64 bits reads as the largest value
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::vector<std::string> Prerelease;  // empty: none
  std::vector<std::string> Build;       // empty: none; never compared
};

// A version text that is not strict SemVer. Its text is "invalid strict
// SemVer " followed by the input quoted with escapes.
struct VersionError {
  std::string Input;
  std::string Text() const;
  operator base::Error() const { return base::Error::Of(*this); }  // NOLINT
};

// Errors: VersionError (inside the base::Error) naming the whole input.
base::Result<Version> ParseVersion(std::string_view text);
// -1 when a has lower precedence than b, 0 when equal, 1 when higher.
int CompareVersions(const Version& a, const Version& b);
// Whether the version satisfies every comparator of the range.
bool VersionSatisfies(const Version& version, std::string_view range);

}  // namespace sonavel::pluginhost
