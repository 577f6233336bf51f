// What the nearby search keeps between searches: the station of every
// full-text row and every place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavel::search::internal {

// Station identifiers, looked up by a view.
struct IDHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The station of every full-text row.
struct RowStations {
  std::vector<int64_t> rows;     // row numbers, ascending
  std::vector<std::string> ids;  // the station of each row
};

// Every place of station_location in the table's order, as read on one
// connection: latitudes and longitudes in degrees as stored, and each
// place's station as an index into `ids`.
struct Places {
  std::vector<double> lat, lon;
  std::vector<uint32_t> station;
  std::vector<std::string> ids;  // each station with a place once
  // A station's index by its identifier; the views point into `ids`,
  // which no longer changes once the places are read.
  std::unordered_map<std::string_view, uint32_t, IDHash, std::equal_to<>> byID;

  // The same places in the same order.
  bool Same(const Places& o) const {
    if (lat != o.lat || lon != o.lon || station.size() != o.station.size()) return false;
    for (size_t i = 0; i < station.size(); ++i) {
      if (ids[station[i]] != o.ids[o.station[i]]) return false;
    }
    return true;
  }
};

}  // namespace sonavel::search::internal
