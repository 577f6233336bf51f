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
// comparison. Terms choose the stations first, as marks on the full-text
// rows they match.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string_view>

#include "search/internal.h"
#include "search/search.h"

namespace sonavel::search {
namespace {

constexpr double kEarthRadiusKM = 6371.0088;
constexpr double kRadians = std::numbers::pi / 180;

// One range of the places table's rows.
constexpr std::string_view kPlaces =
    "SELECT station_id, latitude, longitude FROM station_location WHERE rowid >= ?1 AND rowid <= "
    "?2";
// Each in its own select: SQLite looks up one end of the table only for a
// lone min() or max().
constexpr std::string_view kPlaceRows =
    "SELECT (SELECT min(rowid) FROM station_location), (SELECT max(rowid) FROM station_location)";
// Places a statement measures in one go before they are shared out.
constexpr int64_t kPlacesPerRange = 8192;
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

  // Cheap test before the identifier is read: can `meters` get in at all?
  bool MayEnter(int64_t meters) const {
    return list_.size() < limit_ || meters <= list_.back().meters;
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
  // The statement gives the rows in order; the views below point into
  // `ids`, which no longer changes.
  rows->first.reserve(rows->ids.size());
  for (size_t i = 0; i < rows->ids.size(); ++i) {
    rows->firstOf.push_back(rows->first.emplace(rows->ids[i], i).first->second);
  }
  std::scoped_lock lock(rowsMu_);
  if (!rowStations_) rowStations_ = std::move(rows);
  return rowStations_;
}

std::vector<internal::RowRange> Index::placeRanges(const base::Context& ctx) const {
  auto span = [&]() -> base::Result<internal::RowRange> {
    SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(kPlaceRows));
    SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
    if (!row) return internal::RowRange{};
    return internal::RowRange{st.ColumnInt64(0), st.ColumnInt64(1)};
  }();
  // Whatever fails here fails again in the scan itself, which reports it.
  if (!span || span->last - span->first < kPlacesPerRange) return {internal::kAllRows};
  return internal::Split(*span,
                         std::min<int64_t>(4, (span->last - span->first) / kPlacesPerRange + 1));
}

base::Result<std::vector<Result>> Index::queryNearby(const base::Context& ctx,
                                                     const std::vector<std::string>& terms,
                                                     int limit, double lat, double lon) const {
  // With terms, the stations they match first (the identifiers of matching
  // search rows, read in ranges side by side when there are many); the
  // places of other stations are passed over.
  // With terms, the stations they match first; the places of other
  // stations are passed over.
  std::shared_ptr<const internal::RowStations> rows;
  std::vector<char> matching;  // by a station's first row
  if (!terms.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(rows, rowStations(ctx));
    matching.assign(rows->rows.size(), 0);
    bool any = false;
    SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(kMatchingRows));
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, matchExpr(terms)));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
      if (!row) break;
      auto it = std::lower_bound(rows->rows.begin(), rows->rows.end(), st.ColumnInt64(0));
      // Every row was there when the stations were read, as the catalog is
      // never written; a row that is not means it was.
      if (it == rows->rows.end() || *it != st.ColumnInt64(0)) return ErrCatalogChanged;
      matching[rows->firstOf[static_cast<size_t>(it - rows->rows.begin())]] = 1;
      any = true;
    }
    if (!any) return std::vector<Result>{};
  }
  const double pLat = lat * kRadians, pLon = lon * kRadians, pCos = std::cos(pLat);
  // The nearest of one range of places.
  auto scan = [&](internal::RowRange range) -> base::Result<std::vector<Near>> {
    SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(kPlaces));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(1, range.first));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(2, range.last));
    NearestList list(static_cast<size_t>(limit));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
      if (!row) break;
      double rLat = st.ColumnDouble(1) * kRadians, rLon = st.ColumnDouble(2) * kRadians;
      int64_t m = distanceM(pLat, pLon, pCos, rLat, rLon, std::cos(rLat));
      if (!list.MayEnter(m)) continue;
      std::string_view id = st.ColumnTextView(0);
      if (rows) {
        auto at = rows->first.find(id);
        if (at == rows->first.end() || !matching[at->second]) continue;
      }
      list.Offer(m, id);
    }
    return list.Take();
  };
  // A station with places in several ranges is in each range's list with
  // its nearest place there; merged as offers, it keeps the nearest of all.
  SONAVEL_ASSIGN_OR_RETURN(auto parts,
                           internal::RunEach<std::vector<Near>>(placeRanges(ctx), scan));
  NearestList all(static_cast<size_t>(limit));
  for (const std::vector<Near>& part : parts) {
    for (const Near& n : part) all.Offer(n.meters, n.id);
  }
  std::vector<Result> out;
  for (const Near& n : all.Take())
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
