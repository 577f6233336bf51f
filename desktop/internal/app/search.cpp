// Station search: the catalog's full-text index plus the user's custom
// stations, returned as ready rows.

#include "app/app.h"
#include "contracts/flakeid/flakeid.h"

namespace sonavel::app {

namespace {
constexpr int kMaxRows = 50;
}  // namespace

void App::SetSearchIndex(std::shared_ptr<SearchIndex> index) {
  std::scoped_lock lock(mu_);
  index_ = std::move(index);
}

base::Result<std::vector<SearchHit>> App::Search(const base::Context& ctx, const SearchQuery& q) {
  std::shared_ptr<SearchIndex> index;
  {
    std::scoped_lock lock(mu_);
    // The shared pointer is copied out so that the search runs without mu_, and the index stays
    // alive even if SetSearchIndex replaces it meanwhile.
    index = index_;
  }
  if (!index) return ErrNoSearchIndex;
  return index->Search(ctx, q);
}

base::Result<std::vector<SearchRow>> App::SearchStations(const base::Context& ctx, SearchQuery q) {
  std::shared_ptr<SearchIndex> index;
  SharedList<catalog::Station> list;
  {
    std::scoped_lock lock(mu_);
    index = index_;
    list = stations_;
  }
  if (!index) return ErrNoSearchIndex;
  if (ctx.Done()) return ctx.Err();
  // Out-of-range limits at either end become 50: 0, -4 and 51 are all sent as 50, while 7 stays 7.
  if (q.Limit < 1 || q.Limit > kMaxRows) q.Limit = kMaxRows;
  for (const catalog::Station& st : list) {
    if (contracts::flakeid::Valid("cs", st.ID)) q.Custom.push_back({st.ID, st.Name});
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<SearchHit> hits, index->Search(ctx, q));
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const SearchHit& h : hits) ids.push_back(h.StationID);
  // This must run before the FullStation lookups below, which skip any hit without a row. If it
  // fails, the whole search fails.
  SONAVEL_RETURN_IF_ERROR(PrepareCatalogRows(ctx, ids));

  std::vector<SearchRow> rows;
  for (const SearchHit& h : hits) {
    // Counts kept rows, not hits, so a dropped hit uses up none of the limit here. The index got
    // the same limit, though, so fewer rows can come back.
    if (static_cast<int>(rows.size()) >= q.Limit) break;
    if (!admits(h.StationID)) continue;
    std::optional<catalog::Station> st = FullStation(h.StationID);
    if (!st) continue;
    rows.push_back({std::move(*st), h.Score, h.DistanceKM, h.Custom});
  }
  return rows;
}

}  // namespace sonavel::app
