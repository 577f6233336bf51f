// Re-packs archives with Python's zipfile, an independent ZIP writer (tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::pluginpkg::testutil {

// Reads every member of `archive` and writes them again with Python's
// zipfile. Modes: "level1", "level9", "stored", "reverse" (members in
// reverse order), "descriptor" (written to an unseekable stream, so every
// member has a data descriptor), "zip64" (members forced to ZIP64), "comment"
// (an archive comment), "attr" (adds NOTICE.txt with the Unix mode given in
// `arg`, octal).
base::Result<std::string> Repack(std::string_view archive, std::string_view mode,
                                 std::string_view arg = "");

}  // namespace sonavel::pluginpkg::testutil
