// The field rules of the export document (component internal): what
// `ParseImport` requires of each value, and what `Export` mends or drops so
// its own document passes. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "library/records.h"

namespace sonavel::library::rules {

inline constexpr int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1

// "YYYY-MM-DDTHH:MM:SS[.f{1,3}]Z" that is a real date and time.
bool Time(std::string_view s);
// 1 to 200 code points.
bool Name(std::string_view s);
// What NormalizeCustomStationName accepts and returns unchanged.
bool CustomName(std::string_view s);
// What NormalizeFavoriteName accepts and returns unchanged and not empty.
bool FavoriteCustomName(std::string_view s);
// A catalog or custom station Flake identifier.
bool StationRef(std::string_view s);
// At most 2048 bytes, an http(s) address pattern, no secret-bearing
// parameter, no escaped unreserved character.
bool StreamURL(std::string_view s);
bool AppVersion(std::string_view s);
bool CatalogRevision(std::string_view s);
bool Platform(std::string_view s);
bool PositionKey(std::string_view s);
bool Country(std::string_view s);
bool GenreSlug(std::string_view s);
// An "eq" Flake identifier or a built-in "eqf:" reference.
bool PresetRef(std::string_view s);
bool Revision(int64_t r);
bool CodecHint(std::string_view s);
bool BitrateHint(int64_t b);
bool StoreLinkOK(const StoreLink& l);
bool Quality(std::string_view s);
// A setting the import may carry: valid key, value rules, at most 4096 bytes.
bool Setting(std::string_view key, std::string_view value);
// -12 to 12 (NaN fails).
bool Gain(double v);

inline constexpr size_t kMaxSettings = 500;
inline constexpr size_t kMaxFavorites = 10000;
inline constexpr size_t kMaxCustomStations = 2000;
inline constexpr size_t kMaxOverrides = 12000;
inline constexpr size_t kMaxPresets = 200;
inline constexpr size_t kMaxTracks = 50000;
inline constexpr size_t kMaxGenres = 16;
inline constexpr size_t kMaxLinks = 4;
inline constexpr size_t kMaxTrackText = 300;
inline constexpr size_t kMaxDescription = 2000;

}  // namespace sonavel::library::rules
