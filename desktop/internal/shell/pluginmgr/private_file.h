// Writing a file that only the user may read, for the plugin and skin
// folders whose temporary names are fixed by their formats.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace sonavel::shell {

// Creates or truncates `path` with mode 0600, writes `bytes` and flushes them
// to disk. Errors: the system's, with the path.
base::Result<void> WritePrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace sonavel::shell
