// The schema scripts of the podcast database. Each sets user_version as its
// last statement. Exposed for the migration tests, which build files of the
// older versions with them.
#pragma once

#include <string_view>

namespace sonavel::podcasts::store::schema {

// A new database: every versioned table of version 3.
extern const std::string_view kVersion3;
// Version 1 to 2: episode.link, validators cleared.
extern const std::string_view kMigration2;
// Version 2 to 3: show.link, validators cleared.
extern const std::string_view kMigration3;
// The tables made outside the version scheme on every open.
extern const std::string_view kSpeedTable;
extern const std::string_view kUpNextTable;

// The versioned tables as version 1 had them (for tests that build old files).
extern const std::string_view kVersion1;

}  // namespace sonavel::podcasts::store::schema
