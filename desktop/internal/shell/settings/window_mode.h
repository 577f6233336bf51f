// The window mode file: whether the panel opens as a framed window or as
// the popup beside the tray icon. It lives in the device folder, outside the
// library, because it must be read before the library opens; the settings
// controller's hooks read and write it and the Desktop reads it at start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/core/settings.h"

namespace sonavel::shell {

inline constexpr std::string_view kWindowModeFile = "window-mode";
// "popup", "window", or "" when the folder holds no usable file (missing,
// over 32 bytes, or anything but the two words around white space).
std::string readWindowModeFile(const std::filesystem::path& dir);
// Writes "<mode>\n" through a temporary file renamed into place (0600, the
// folder made 0700). Errors: "invalid argument" for an empty folder or
// another mode (nothing is written); file errors.
base::Result<void> writeWindowModeFile(const std::filesystem::path& dir, std::string_view mode);
// The file's mode, else the settings' choice "window", else "popup".
std::string windowModeSetting(const std::filesystem::path& dir, const SettingsController* s);

}  // namespace sonavel::shell
