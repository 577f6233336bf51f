// Pieces the text and nearby searches share: ranges of full-text rows and
// running one statement per range side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace sonavel::search::internal {

// Full-text rows by row number, both ends included.
struct RowRange {
  int64_t first = 0;
  int64_t last = 0;
};
inline constexpr RowRange kAllRows{std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max()};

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

// `span` in `n` ranges of equal width whose outer ends are open, so that
// every row number belongs to exactly one.
inline std::vector<RowRange> Split(RowRange span, int64_t n) {
  const int64_t step = (span.last - span.first) / n + 1;
  std::vector<RowRange> out;
  for (int64_t i = 0; i < n; ++i) {
    out.push_back({i == 0 ? kAllRows.first : span.first + i * step,
                   i == n - 1 ? kAllRows.last : span.first + (i + 1) * step - 1});
  }
  return out;
}

// `fn(range)` for every range: the first on the calling thread, the others
// on threads of their own, all joined before it returns. The results in
// the order of the ranges, or the first error in that order.
template <class T, class F>
base::Result<std::vector<T>> RunEach(const std::vector<RowRange>& ranges, F&& fn) {
  std::vector<std::future<base::Result<T>>> others;
  for (size_t i = 1; i < ranges.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, [&fn, r = ranges[i]] { return fn(r); }));
    } catch (const std::system_error&) {  // no thread to be had: run it here
      std::promise<base::Result<T>> done;
      done.set_value(fn(ranges[i]));
      others.push_back(done.get_future());
    }
  }
  std::vector<base::Result<T>> got;
  got.push_back(fn(ranges.front()));
  for (auto& f : others) got.push_back(f.get());
  std::vector<T> out;
  out.reserve(got.size());
  for (base::Result<T>& r : got) {
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace sonavel::search::internal
