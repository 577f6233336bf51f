// The texts the plugin windows share: the permission descriptions, the
// role names, the install failure messages, the grouped display of a
// publisher key, the checks of documentation addresses and the date of a
// plugin row.
//
//   for (const std::string& l : ui::fingerprintLines(keyID)) c.Text(l);
//   std::string t = ui::failureText("busy").in(s);   // in the window's language
//   if (ui::docAddressOK(url)) opener->OpenURL(url);
//
// Thread safety: pure functions, except `PluginDateFormat`, which the
// program's start-up sets once before any window exists.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/texts.h"

namespace sonavel::ui {

// The description of a permission code ("Other access." for an unknown one).
i18n permissionText(std::string_view code);
// The name of a plugin role ("Other" for an unknown one).
i18n roleText(std::string_view role);
// The message of an install failure code ("Sonavel cannot add this
// plugin." for an unknown or empty one).
i18n failureText(std::string_view code);

// The display lines of a publisher key identifier: without its
// "ed25519-sha256:" prefix, 64 characters give four lines of four groups of
// four; anything else is one line holding the whole identifier.
std::vector<std::string> fingerprintLines(std::string_view keyID);
// The first 8 characters of a key identifier without its prefix.
std::string shortKey(std::string_view keyID);

// The site name of an address: after a leading "https://", up to the first
// "/", "?" or "#".
std::string docHost(std::string_view address);
// Whether a documentation address may be opened: "https://", 8 to 512
// bytes of printable ASCII without blanks, a site name with a dot and
// without "@", ":", "[", "]" or a backslash.
bool docAddressOK(std::string_view address);

// `text` with the first "{name}" replaced by `value`.
std::string put(std::string_view text, std::string_view name, std::string_view value);

// The date hook of the plugin rows: unset until the start-up gives it the
// platform's locale date.
extern std::function<std::string(std::chrono::system_clock::time_point)> PluginDateFormat;
// The date of a plugin row: PluginDateFormat when set, else defaultDate.
std::string pluginDate(std::chrono::system_clock::time_point t, const strs& s);

}  // namespace sonavel::ui
