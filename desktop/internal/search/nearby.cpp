// The stations nearest to a point, from their places in station_location;
// a station counts with its nearest place. The earth is a sphere of radius
// 6371.0088 km; every place of every (matching) station is measured, as the
// catalog has no spatial index.
//
// The places are read in the table's own order, not grouped by station: a
// place offers its station to the nearest list, which keeps each station
// once with the smallest distance offered. That gives the same list as
// grouping first (a station among the nearest always gets in when its
// nearest place comes, and only better stations push it out), without an
// index walk and a sort, and a place that cannot get in costs one
// comparison. Terms choose the stations first, as marks on the stations
// with places. The places are kept in memory between searches (as long as
// the database shows no change), so a search measures them without
// reading them again.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>

#include "search/internal.h"
#include "search/search.h"

namespace sonavel::search {
namespace {

constexpr double kEarthRadiusKM = 6371.0088;
constexpr double kRadians = std::numbers::pi / 180;

constexpr std::string_view kPlaces = "SELECT station_id, latitude, longitude FROM station_location";
constexpr std::string_view kDataVersion = "PRAGMA data_version";
// Places measured between two looks at the context.
constexpr size_t kPlacesPerLook = 8192;
// The search rows that match the terms.
constexpr std::string_view kMatchingRows =
    "SELECT rowid FROM station_fts WHERE station_fts MATCH ?1";
// Every search row's station, in row order.
constexpr std::string_view kRowStations =
    "SELECT rowid, station_id FROM station_fts ORDER BY rowid";

struct Near {
  int64_t meters;
  std::string id;
};

bool Before(const Near& a, const Near& b) {
  return a.meters != b.meters ? a.meters < b.meters : a.id < b.id;
}

// At most `limit` stations, nearest first, ties by identifier, each once
// with the smallest distance it was offered with.
class NearestList {
 public:
  explicit NearestList(size_t limit) : limit_(limit) {}

  // Cheap test before the identifier is compared: can `meters` get in at all?
  bool MayEnter(int64_t meters) const {
    return list_.size() < limit_ || meters <= list_.back().meters;
  }

  // The last entry's distance once the list is full.
  std::optional<int64_t> Cut() const {
    if (list_.size() < limit_) return std::nullopt;
    return list_.back().meters;
  }

  void Offer(int64_t meters, std::string_view id) {
    for (size_t i = 0; i < list_.size(); ++i) {
      if (list_[i].id != id) continue;
      if (meters >= list_[i].meters) return;
      list_.erase(list_.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
    Near n{meters, std::string(id)};
    if (list_.size() == limit_ && !Before(n, list_.back())) return;
    list_.insert(std::upper_bound(list_.begin(), list_.end(), n, Before), std::move(n));
    if (list_.size() > limit_) list_.pop_back();
  }

  std::vector<Near> Take() { return std::move(list_); }

 private:
  size_t limit_;
  std::vector<Near> list_;
};

}  // namespace

int64_t distanceM(double lat1, double lon1, double cosLat1, double lat2, double lon2,
                  double cosLat2) {
  double dLat = std::sin((lat2 - lat1) / 2), dLon = std::sin((lon2 - lon1) / 2);
  double h = dLat * dLat + cosLat1 * cosLat2 * dLon * dLon;
  h = std::min(h, 1.0);
  double km = 2 * kEarthRadiusKM * std::asin(std::sqrt(h));
  return std::llround(km * 1000);
}

base::Result<std::shared_ptr<const internal::RowStations>> Index::rowStations(
    const base::Context& ctx) const {
  {
    std::scoped_lock lock(rowsMu_);
    if (rowStations_) return rowStations_;
  }
  auto rows = std::make_shared<internal::RowStations>();
  {
    SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(kRowStations));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
      if (!row) break;
      rows->rows.push_back(st.ColumnInt64(0));
      rows->ids.push_back(st.ColumnText(1));
    }
  }
  std::scoped_lock lock(rowsMu_);
  if (!rowStations_) rowStations_ = std::move(rows);
  return rowStations_;
}

base::Result<std::shared_ptr<const internal::Places>> Index::places(
    const base::Context& ctx, base::sqlite::Database& conn) const {
  int64_t version = 0;
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn.Prepare(kDataVersion));
    SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
    if (row) version = st.ColumnInt64(0);
  }
  const void* const handle = conn.Handle();
  {
    std::scoped_lock lock(placesMu_);
    auto seen = placesSeen_.find(handle);
    if (places_ && seen != placesSeen_.end() && seen->second == version) return places_;
  }
  auto read = std::make_shared<internal::Places>();
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn.Prepare(kPlaces));
    std::unordered_map<std::string, uint32_t> index;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
      if (!row) break;
      auto [at, fresh] = index.try_emplace(st.ColumnText(0), read->ids.size());
      if (fresh) read->ids.push_back(at->first);
      read->station.push_back(at->second);
      read->lat.push_back(st.ColumnDouble(1));
      read->lon.push_back(st.ColumnDouble(2));
    }
  }
  read->byID.reserve(read->ids.size());
  for (size_t i = 0; i < read->ids.size(); ++i) {
    read->byID.emplace(read->ids[i], static_cast<uint32_t>(i));
  }
  std::scoped_lock lock(placesMu_);
  if (places_ && places_->Same(*read)) {
    placesSeen_[handle] = version;
    return places_;
  }
  // Other places than those kept: what the other connections confirmed
  // no longer holds.
  places_ = std::move(read);
  placesSeen_.clear();
  placesSeen_[handle] = version;
  return places_;
}

base::Result<std::vector<Result>> Index::queryNearby(const base::Context& ctx,
                                                     const std::vector<std::string>& terms,
                                                     int limit, double lat, double lon) const {
  // Read (once) before a connection is held here: it takes one of its own.
  std::shared_ptr<const internal::RowStations> rows;
  if (!terms.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(rows, rowStations(ctx));
  }
  SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<const internal::Places> all, places(ctx, *conn));
  // With terms, the stations they match first, as marks on the stations
  // with places; the places of other stations are passed over.
  std::vector<char> matching;  // by station of `all`
  if (rows) {
    std::shared_ptr<const RowPlaces> ofRow;
    {
      std::scoped_lock lock(placesMu_);
      if (rowPlaces_ && rowPlaces_->places == all && rowPlaces_->rows == rows) ofRow = rowPlaces_;
    }
    if (!ofRow) {
      auto made = std::make_shared<RowPlaces>(RowPlaces{all, rows, {}});
      made->station.assign(rows->ids.size(), -1);
      for (size_t i = 0; i < rows->ids.size(); ++i) {
        auto at = all->byID.find(rows->ids[i]);
        if (at != all->byID.end()) made->station[i] = static_cast<int32_t>(at->second);
      }
      ofRow = made;
      std::scoped_lock lock(placesMu_);
      rowPlaces_ = ofRow;
    }
    matching.assign(all->ids.size(), 0);
    bool any = false;
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(kMatchingRows));
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, matchExpr(terms)));
    const std::vector<int64_t>& numbers = rows->rows;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
      if (!row) break;
      const int64_t rowid = st.ColumnInt64(0);
      // Row numbers are mostly dense: the row's own place first.
      size_t at = numbers.size();
      if (!numbers.empty() && rowid >= numbers.front() &&
          static_cast<uint64_t>(rowid - numbers.front()) < numbers.size() &&
          numbers[static_cast<size_t>(rowid - numbers.front())] == rowid) {
        at = static_cast<size_t>(rowid - numbers.front());
      } else {
        at = static_cast<size_t>(std::lower_bound(numbers.begin(), numbers.end(), rowid) -
                                 numbers.begin());
      }
      // Every row was there when the stations were read, as the catalog is
      // never written; a row that is not means it was.
      if (at == numbers.size() || numbers[at] != rowid) return ErrCatalogChanged;
      const int32_t station = ofRow->station[at];
      if (station < 0) continue;  // a station without places
      matching[static_cast<size_t>(station)] = 1;
      any = true;
    }
    if (!any) return std::vector<Result>{};
  }
  const double pLat = lat * kRadians, pLon = lon * kRadians, pCos = std::cos(pLat);
  NearestList list(static_cast<size_t>(limit));
  // Once the list is full, a place whose latitude alone lies further from
  // the point than the last entry's distance cannot get in: a great circle
  // is never shorter than the difference of its ends' latitudes. The band
  // is two meters wider than that distance, far more than the rounding of
  // the measure, so no place that could get in is passed over; the others
  // cost no sines.
  double band = std::numeric_limits<double>::infinity();
  std::optional<int64_t> cut;
  for (size_t i = 0; i < all->station.size(); ++i) {
    if (i % kPlacesPerLook == kPlacesPerLook - 1 && ctx.Done()) return ctx.Err();
    const uint32_t station = all->station[i];
    if (!matching.empty() && !matching[station]) continue;
    const double rLat = all->lat[i] * kRadians;
    if (std::abs(rLat - pLat) > band) continue;
    const double rLon = all->lon[i] * kRadians;
    const int64_t m = distanceM(pLat, pLon, pCos, rLat, rLon, std::cos(rLat));
    if (!list.MayEnter(m)) continue;
    list.Offer(m, all->ids[station]);
    if (std::optional<int64_t> now = list.Cut(); now != cut) {
      cut = now;
      band = (static_cast<double>(*cut) + 2) / (kEarthRadiusKM * 1000);
    }
  }
  std::vector<Result> out;
  for (const Near& n : list.Take())
    out.push_back(Result{n.id, 0, static_cast<double>(n.meters) / 1000, false});
  return out;
}

base::Result<std::vector<Result>> Index::nearby(const base::Context& ctx,
                                                const std::vector<std::string>& terms, int limit,
                                                double lat, double lon) {
  if (ctx.Done()) return ctx.Err();
  NearbyKey key{terms.empty() ? "" : matchExpr(terms), Point{lat, lon}, limit};
  {
    std::scoped_lock lock(cacheMu_);
    if (cacheFilled_ && cacheKey_ == key) return cached_;
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Result> found, queryNearby(ctx, terms, limit, lat, lon));
  std::scoped_lock lock(cacheMu_);
  cacheKey_ = std::move(key);
  cached_ = found;
  cacheFilled_ = true;
  return found;
}

}  // namespace sonavel::search
