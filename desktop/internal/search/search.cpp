/*
 * Answers a search by parsing the text and then taking one of two paths: nearby for "#nearby",
 * text for everything else with terms. The text path collects scored candidates from the full-text
 * table, adds matching custom entries, sorts them all by score and cuts to the limit. Token counts
 * used for ranking are read once and shared between searches under sizesMu_; when they can't be
 * read, the search goes on without them.
 */
#include "search/search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/json/write.h"
#include "base/sqlite/fts5.h"
#include "base/utf8.h"

namespace sonavel::search {
namespace {

// station_id and the seven ranked columns.
constexpr int kColumns = 8;

using Ranked = std::vector<std::pair<int64_t, double>>;  // row number and rank

// The ranked rows' stations. The full-text table's own rows are read
// through its content table, a plain table keyed by row number (column c0
// is station_id): a lookup there is a b-tree seek, where the full-text
// table answers each row number with a query of its own.
constexpr std::string_view kRows =
    "SELECT c.id, s.id, s.name, COALESCE(s.popularity, 0) FROM json_each(?1) j "
    "JOIN station_fts_content c ON c.id = j.value JOIN station s ON s.id = c.c0";
// The same through the full-text table, for a table without that content
// table.
constexpr std::string_view kRowsByMatch =
    "SELECT f.rowid, s.id, s.name, COALESCE(s.popularity, 0) FROM station_fts f "
    "JOIN station s ON s.id = f.station_id WHERE f.rowid IN (SELECT value FROM json_each(?1))";

// Splits at blanks and drops empty pieces. When no blank is left, j becomes the size and i moves
// past it, which ends the loop.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Follows matchExpr's rule, so custom entries match as catalog stations do: "ja" finds "jazz",
// while "j" finds only the word "j".
bool NeedleMatches(const std::string& needle, const std::vector<std::string>& words) {
  bool prefix = base::utf8::RuneCount(needle) > 1;
  for (const std::string& w : words) {
    if (prefix ? w.starts_with(needle) : w == needle) return true;
  }
  return false;
}

}  // namespace

// Each limit is raised to at least 1, so the limit Search passes on is always positive.
// NearestList depends on that: with a limit of 0 it would look at the last entry of an empty list.
Index::Index(std::shared_ptr<catalog::DB> db, Config cfg)
    : db_(std::move(db)), cfg_([&] {
        cfg.CandidateLimit = std::max(cfg.CandidateLimit, 1);
        cfg.DefaultLimit = std::max(cfg.DefaultLimit, 1);
        cfg.MaxLimit = std::max(cfg.MaxLimit, 1);
        return cfg;
      }()) {}

Config DefaultConfig() {
  return Config{.Weights = {10, 2, 1, 3, 0.5, 1.5, 5},
                .PopularityWeight = 2,
                .ExactNameBonus = 8,
                .NamePrefixBonus = 3,
                .CandidateLimit = 300,
                .DefaultLimit = 30,
                .MaxLimit = 200};
}

base::Result<std::vector<Result>> Index::Search(const base::Context& ctx, const Query& q) {
  Parsed p = parse(q.Text);
  int limit = q.Limit > 0 ? q.Limit : cfg_.DefaultLimit;
  limit = std::min(limit, cfg_.MaxLimit);
  // This comes before the test for empty terms because "#nearby" alone is a complete query.
  if (p.nearby) {
    const bool ok = q.Near && !std::isnan(q.Near->Lat) && !std::isnan(q.Near->Lon) &&
                    q.Near->Lat >= -90 && q.Near->Lat <= 90 && q.Near->Lon >= -180 &&
                    q.Near->Lon <= 180;
    if (!ok) return ErrNearbyLocation;
    return nearby(ctx, p.terms, limit, q.Near->Lat, q.Near->Lon);
  }
  if (p.terms.empty()) return std::vector<Result>{};
  return text(ctx, p.terms, limit, q.Custom);
}

// Returns null on failure instead of an error, since the counts are optional to the ranking. A
// failure is not remembered, so the next search tries again.
std::shared_ptr<const base::sqlite::RowTokens> Index::rowTokens(const base::Context& ctx) const {
  {
    std::scoped_lock lock(sizesMu_);
    if (sizes_) return sizes_;
  }
  // Read outside the lock; two first searches at once both read, and the
  // first to finish is kept. Without them the ranks come from bm25 itself.
  auto conn = db_->Acquire(ctx);
  if (!conn) return nullptr;
  auto read = base::sqlite::ReadRowTokens(**conn, "station_fts", kColumns);
  if (!read) return nullptr;
  std::scoped_lock lock(sizesMu_);
  if (!sizes_) sizes_ = std::move(*read);
  return sizes_;
}

// Scores the best matches of one expression as weighted popularity plus a name bonus minus the
// bm25 rank. Better matches have lower, usually negative ranks, so subtracting raises the score:
// with the default weights, popularity 0.5, an exact name and rank -6 give 1 + 8 + 6 = 15.
base::Result<std::vector<Index::Candidate>> Index::candidates(const base::Context& ctx,
                                                              const std::string& expr,
                                                              const std::string& folded) const {
  // Called before a connection is taken here, as it acquires one of its own; this way a search
  // does not hold two at once.
  std::shared_ptr<const base::sqlite::RowTokens> sizes = rowTokens(ctx);
  SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  std::array<double, kColumns> weights{0};
  // Shifted by one because column 0 is station_id, which keeps weight 0.
  std::copy(cfg_.Weights.begin(), cfg_.Weights.end(), weights.begin() + 1);
  base::Result<Ranked> best =
      base::sqlite::BestBM25(*conn, "station_fts", expr, weights, cfg_.CandidateLimit, sizes.get());
  // A cancelled search reports the context's error, not the database error that the interruption
  // may have caused.
  if (!best && ctx.Done()) return ctx.Err();
  if (!best) return best.error();
  Ranked ranked = std::move(*best);
  if (ranked.empty()) return std::vector<Candidate>{};
  // In ascending order, so that the lookups walk the tables forward.
  std::vector<int64_t> rowids;
  rowids.reserve(ranked.size());
  for (const auto& [rowid, r] : ranked) rowids.push_back(rowid);
  std::sort(rowids.begin(), rowids.end());
  base::json::Writer ids(base::json::Escaping::kMinimal);
  ids.BeginArray();
  for (int64_t rowid : rowids) ids.Int(rowid);
  ids.EndArray();
  SONAVEL_ASSIGN_OR_RETURN(std::string idList, ids.Finish());
  base::Result<base::sqlite::Statement> rows = conn->Prepare(kRows);
  // Preparing the first query fails when the content table does not exist. Both queries return the
  // same four columns in the same order, so the loop below reads either.
  if (!rows) rows = conn->Prepare(kRowsByMatch);
  SONAVEL_ASSIGN_OR_RETURN(auto st, std::move(rows));
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, idList));
  std::unordered_map<int64_t, Candidate> byRow;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
    if (!row) break;
    Candidate c;
    c.result.StationID = st.ColumnText(1);
    c.name = st.ColumnText(2);
    c.result.Score = cfg_.PopularityWeight * st.ColumnDouble(3);
    std::string name = Fold(c.name);
    // Both sides are folded, so case, accents and punctuation do not cost a station its bonus. The
    // bonuses exclude each other: an exact name does not also earn the prefix bonus.
    if (name == folded) {
      c.result.Score += cfg_.ExactNameBonus;
    } else if (name.starts_with(folded)) {
      c.result.Score += cfg_.NamePrefixBonus;
    }
    byRow.emplace(st.ColumnInt64(0), std::move(c));
  }
  std::vector<Candidate> out;
  // The rows arrived in lookup order, so the ranked list is walked again to restore rank order and
  // apply each rank. A ranked row that joined to no station is left out.
  for (const auto& [rowid, r] : ranked) {
    auto it = byRow.find(rowid);
    if (it == byRow.end()) continue;
    it->second.result.Score -= r;
    out.push_back(std::move(it->second));
  }
  return out;
}

// Matches in the name column are gathered first, so that matches in other columns can't crowd them
// out of CandidateLimit. Only when they number fewer than the limit does a second query cover
// every column: with a limit of 30, 12 name matches trigger it and 30 do not.
base::Result<std::vector<Result>> Index::text(const base::Context& ctx,
                                              const std::vector<std::string>& terms, int limit,
                                              const std::vector<CustomEntry>& custom) const {
  std::string joined;
  for (const std::string& t : terms) joined += (joined.empty() ? "" : " ") + t;
  const std::string folded = Fold(joined);
  const std::string expr = matchExpr(terms);
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Candidate> all,
                           candidates(ctx, "name : (" + expr + ")", folded));
  if (all.size() < static_cast<size_t>(limit)) {
    std::unordered_set<std::string> seen;
    for (const Candidate& c : all) seen.insert(c.result.StationID);
    SONAVEL_ASSIGN_OR_RETURN(std::vector<Candidate> more, candidates(ctx, expr, folded));
    for (Candidate& c : more) {
      // A station found by both queries keeps its candidate, and so its score, from the name
      // query.
      if (!seen.contains(c.result.StationID)) all.push_back(std::move(c));
    }
  }
  if (!custom.empty()) {
    std::vector<std::string> needles;
    for (const std::string& t : terms) {
      // Folding can break one term into several words: "rock&pop" gives the needles "rock" and
      // "pop", and each must match some word of the name, in any order.
      for (std::string& w : Words(Fold(t))) needles.push_back(std::move(w));
    }
    for (const CustomEntry& e : custom) {
      std::string name = Fold(e.Name);
      std::vector<std::string> words = Words(name);
      bool match = std::all_of(needles.begin(), needles.end(),
                               [&](const std::string& n) { return NeedleMatches(n, words); });
      if (!match) continue;
      // Custom entries have no popularity or rank, so under the default configuration they score
      // 8, 3 or 0.
      double score = name == folded             ? cfg_.ExactNameBonus
                     : name.starts_with(folded) ? cfg_.NamePrefixBonus
                                                : 0;
      all.push_back(Candidate{Result{e.ID, score, 0, true}, e.Name});
    }
  }
  // Name and then identifier settle equal scores, so the order does not depend on how the
  // candidates were gathered. The cut follows the sort, so a custom entry can displace a catalog
  // station.
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    if (a.result.Score != b.result.Score) return a.result.Score > b.result.Score;
    if (a.name != b.name) return a.name < b.name;
    return a.result.StationID < b.result.StationID;
  });
  std::vector<Result> out;
  for (size_t i = 0; i < all.size() && i < static_cast<size_t>(limit); ++i)
    out.push_back(all[i].result);
  return out;
}

}  // namespace sonavel::search
