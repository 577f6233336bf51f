// Name rules of favorites and custom stations, shared with the account-sync
// ledger, the import checks and the shell's station form. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::library {

// Trims Unicode white space; an empty result means "no custom name".
// Refuses invalid UTF-8 and the characters U+0000-U+001F, U+007F-U+009F,
// U+2028-U+202E and U+2066-U+2069 (ErrNameCharacter), checked over the
// whole name first, then more than 100 code points (ErrNameTooLong).
base::Result<std::string> NormalizeFavoriteName(std::string_view name);

// The same rule with ErrStationNameEmpty for an empty result and a limit of
// 200 code points; the character and length errors are the very same
// identities as the favorite rule's.
base::Result<std::string> NormalizeCustomStationName(std::string_view name);

}  // namespace sonavel::library
