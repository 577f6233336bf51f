/*
 * Carries a search from the App's types to the search index and back: the query is converted, then
 * run, and each result becomes one hit in the same order.
 */
#include "app/adapters.h"

namespace sonavel::app {

base::Result<std::vector<SearchHit>> ftsIndex::Search(const base::Context& ctx,
                                                      const SearchQuery& q) {
  search::Query sq{.Text = q.Text, .Limit = q.Limit};
  // Without a position, Near keeps its default instead of becoming the point 0, 0.
  if (q.Near) sq.Near = search::Point{.Lat = q.Near->Lat, .Lon = q.Near->Lon};
  sq.Custom.reserve(q.Custom.size());
  for (const SearchCustom& c : q.Custom) sq.Custom.push_back({.ID = c.ID, .Name = c.Name});
  // On failure the macro returns here, before any hits are built.
  SONAVEL_ASSIGN_OR_RETURN(std::vector<search::Result> found, ix_->Search(ctx, sq));
  std::vector<SearchHit> hits;
  hits.reserve(found.size());
  for (const search::Result& r : found) {
    hits.push_back({.StationID = r.StationID,
                    .Score = r.Score,
                    .DistanceKM = r.DistanceKM,
                    .Custom = r.Custom});
  }
  return hits;
}

std::shared_ptr<SearchIndex> NewSearchIndex(std::shared_ptr<catalog::DB> db) {
  return std::make_shared<ftsIndex>(search::New(std::move(db), search::DefaultConfig()));
}

}  // namespace sonavel::app
