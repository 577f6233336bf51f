// The rules of settings keys and values, and the two fixed key sets that
// decide what an export carries and what an import may change. Pure.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace sonavel::library {

// The longest value a setting may hold, in bytes.
inline constexpr size_t kMaxSettingValueBytes = 4096;

// ErrSettingKey unless the key matches "^[A-Za-z][A-Za-z0-9_.:-]{0,63}$" and
// its lower-case form holds none of "password", "passwd", "secret",
// "token", "credential", "apikey", "api_key", "private".
base::Result<void> checkSettingKey(std::string_view key);
// ErrSettingValue when "popular.country" is not two capitals or "auto", or
// "popular.language" not two or three small letters or "auto".
base::Result<void> checkSettingValue(std::string_view key, std::string_view value);

// The keys an import may write.
inline constexpr std::array<std::string_view, 21> kImportableSettings = {
    "compactList",   "showLogos",        "downloadLogos", "hideRegion",      "smoothFade",
    "notifyTrack",   "resumeAfterSleep", "eqEnabled",     "eqAuto",          "menuBarText",
    "panelView",     "coverColors",      "onLaunch",      "pauseDisconnect", "streamQuality",
    "language",      "dockIcon",         "appearance",    "popular.country", "popular.language",
    "playbackVolume"};

// The keys that never leave the device and that no import writes.
inline constexpr std::array<std::string_view, 15> kLocalOnlySettings = {
    "analytics",   "consentAsked", "welcomeSeen",       "geo.auto",       "recentStations",
    "localMusic",  "lan.server",   "lan.allowHTTP",     "lan.pin",        "lan.mdns",
    "lan.srvName", "lan.offline",  "lanServer.enabled", "volumeLeveling", "windowMode"};

bool localOnlySetting(std::string_view key);
// Whether the preference registry lists the key as synced for the desktop
// family; such keys go through the account-sync ledger while a session is
// attached.
bool syncedSetting(std::string_view key);
// In the importable set and not in the local-only set.
bool importableSetting(std::string_view key);

}  // namespace sonavel::library
