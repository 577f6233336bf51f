// The stations nearest to a point, from their places in station_location;
// a station counts with its nearest place. The earth is a sphere of radius
// 6371.0088 km; every place of every (matching) station is measured, as the
// catalog has no spatial index.
#include <cmath>
#include <numbers>

#include "search/search.h"

namespace sonavel::search {
namespace {

constexpr double kEarthRadiusKM = 6371.0088;
constexpr double kRadians = std::numbers::pi / 180;

constexpr std::string_view kAllPlaces =
    "SELECT station_id, latitude, longitude FROM station_location ORDER BY station_id, ordinal";
constexpr std::string_view kMatchingPlaces =
    "SELECT station_id, latitude, longitude FROM station_location WHERE station_id IN "
    "(SELECT station_id FROM station_fts WHERE station_fts MATCH ?1) ORDER BY station_id, ordinal";

struct Near {
  int64_t meters;
  std::string id;
};

// Keeps at most `limit` entries, nearest first, ties by identifier.
void Offer(std::vector<Near>& list, size_t limit, Near n) {
  auto before = [](const Near& a, const Near& b) {
    return a.meters != b.meters ? a.meters < b.meters : a.id < b.id;
  };
  if (list.size() == limit && !before(n, list.back())) return;
  list.insert(std::upper_bound(list.begin(), list.end(), n, before), std::move(n));
  if (list.size() > limit) list.pop_back();
}

}  // namespace

int64_t distanceM(double lat1, double lon1, double cosLat1, double lat2, double lon2,
                  double cosLat2) {
  double dLat = std::sin((lat2 - lat1) / 2), dLon = std::sin((lon2 - lon1) / 2);
  double h = dLat * dLat + cosLat1 * cosLat2 * dLon * dLon;
  h = std::min(h, 1.0);
  double km = 2 * kEarthRadiusKM * std::asin(std::sqrt(h));
  return std::llround(km * 1000);
}

base::Result<std::vector<Result>> Index::queryNearby(const base::Context& ctx,
                                                     const std::vector<std::string>& terms,
                                                     int limit, double lat, double lon) const {
  SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(terms.empty() ? kAllPlaces : kMatchingPlaces));
  if (!terms.empty()) SONAVEL_RETURN_IF_ERROR(st.BindText(1, matchExpr(terms)));
  const double pLat = lat * kRadians, pLon = lon * kRadians, pCos = std::cos(pLat);
  std::vector<Near> list;
  std::string current;
  int64_t best = 0;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
    std::string id = row ? st.ColumnText(0) : "";
    if (!current.empty() && (!row || id != current)) {
      Offer(list, static_cast<size_t>(limit), Near{best, current});
      current.clear();
    }
    if (!row) break;
    double rLat = st.ColumnDouble(1) * kRadians, rLon = st.ColumnDouble(2) * kRadians;
    int64_t m = distanceM(pLat, pLon, pCos, rLat, rLon, std::cos(rLat));
    if (current.empty()) {
      current = id;
      best = m;
    } else {
      best = std::min(best, m);
    }
  }
  std::vector<Result> out;
  out.reserve(list.size());
  for (const Near& n : list)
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
