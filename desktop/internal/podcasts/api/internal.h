// Pieces of the directory client shared by its files.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "podcasts/api/api.h"

namespace sonavel::podcasts::api::internal {

// An Error of `kind` and `status` with `cause` as its text (none when empty).
base::Error Fail(api::Kind kind, int status, std::string_view cause);
// Error{KindBadAnswer, 200, cause}.
base::Error BadAnswer(std::string_view cause);

// Reads and checks an update-signal answer for `since` with a streaming
// reader: members matched without regard to letter case, unknown ones
// skipped, a repeated member taking its last value. Errors: BadAnswer with
// "unsupported answer", "invalid range" or "invalid entry".
base::Result<api::Updates> ReadUpdates(std::string_view body, int64_t since);

// True for exactly 11 of A-Z, a-z, 0-9, "_" and "-".
bool updatePrefix(std::string_view k);

}  // namespace sonavel::podcasts::api::internal
