// The built-in station list: a UTF-8 CSV text of one header record and one
// row per station, embedded in the program. It seeds the catalog, is the
// last resort at start-up, and completes database stations with what the
// snapshot does not keep (every stream, per-language names and taglines,
// categories, languages, city).
//
//   SONAVEL_ASSIGN_OR_RETURN(std::vector<Station> all, Parse(BuiltinStationList()));
//   SONAVEL_ASSIGN_OR_RETURN(Station one, stationAt(list, offsets.at(id)));
//
// Columns (any order, each exactly once; others ignored): id, name, genre,
// city, taglines, names, tags, streams, homepage, logo, languages, country,
// geo, popularity. Lists are split at ";" (a tagline or name entry is
// "lang=text", a stream entry is title|url|id|format|bitrate), then every
// text is percent-decoded ("%3B" carries a literal ";"); a text whose
// decoding fails stays as written. geo, popularity and the bitrate are not
// decoded.
//
// Errors: every error wraps ErrInvalidStationList, whose text leads
// ("catalog: invalid station list: station \"st_x\" has bad popularity").
// The whole list is refused on its first bad row.
//
// Pure functions of the text; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "catalog/station.h"

namespace sonavel::catalog {

inline const base::ErrorId ErrInvalidStationList{"catalog: invalid station list"};

// The embedded list's text (never changes).
std::string_view BuiltinStationList();

// Every station of the list, in list order, display-name rules applied.
// Errors (wrapping ErrInvalidStationList): the CSV reader's own message;
// "missing column %q", "repeated column %q"; "station %q has malformed
// stream", "station %q has bad stream URL", "station %q has bad
// popularity"; "incomplete or duplicate station %q"; "no stations".
base::Result<std::vector<Station>> Parse(std::string_view list);

// The one station whose record begins at byte `offset` (as recorded by
// rowOffsets). Errors: as Parse, and "offset" when the offset is outside
// the text. No duplicate check.
base::Result<Station> stationAt(std::string_view list, int64_t offset);

// For each of the fourteen required columns, in the order above, its
// position in the header. Errors: "missing column %q", "repeated column %q".
base::Result<std::array<int, 14>> columnsOf(const std::vector<std::string>& header);

// The byte offset at which each station's row begins, by its identifier;
// an empty text gives no offsets. Errors: the CSV reader's, columnsOf's.
base::Result<std::unordered_map<std::string, int64_t>> rowOffsets(std::string_view list);

}  // namespace sonavel::catalog
