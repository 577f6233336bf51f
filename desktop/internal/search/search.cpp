#include "search/search.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/json/write.h"
#include "base/sqlite/fts5.h"
#include "base/utf8.h"

namespace sonavel::search {
namespace {

// bm25 with weight 0 for station_id, then the seven column weights, all
// bound (bm25 passes over ?12, which only the kept ranks below read); the
// expression is bound too, so no query text reaches the SQL. One
// range of rows: bm25 takes its row counts from the whole table, so a row's
// rank is the same whatever range it is read in.
constexpr std::string_view kRank =
    "SELECT rowid, bm25(station_fts, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?12) AS r FROM station_fts "
    "WHERE station_fts MATCH ?1 AND rowid >= ?10 AND rowid <= ?11 ORDER BY r, rowid LIMIT ?9";
// The same ranks from bm25 with the row sizes the index keeps: bm25 reads
// each matching row's size from the table, one lookup per row, which was
// most of a common word's query.
constexpr std::string_view kKeptRank = "sonavel_bm25";
// ?12: the rows the expression matches, which for an expression of one
// phrase are the rows its phrase matches (bm25's document frequency):
// counted once for the ranges, not again by every range's statement.
constexpr std::string_view kRankKept =
    "SELECT rowid, sonavel_bm25(station_fts, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?12) AS r "
    "FROM station_fts WHERE station_fts MATCH ?1 AND rowid >= ?10 AND rowid <= ?11 "
    "ORDER BY r, rowid LIMIT ?9";
// station_id and the seven ranked columns.
constexpr int kColumns = 8;

constexpr std::string_view kFirstRow = "SELECT rowid FROM station_fts ORDER BY rowid LIMIT 1";
constexpr std::string_view kLastRow = "SELECT rowid FROM station_fts ORDER BY rowid DESC LIMIT 1";
// Matching alone is cheap; the per-row work after it (bm25, a station's
// identifier) is what ranges share out.
constexpr std::string_view kCount = "SELECT count(*) FROM station_fts WHERE station_fts MATCH ?1";

// Up to this many matching rows one statement is quick enough; each further
// share of this size gets a range of its own, four at most. With the kept
// row sizes a row costs a third of what bm25's own lookup made it, and on
// a busy machine the threads of a split wait longer than they save, so a
// split pays only for a word in a large part of the catalog.
constexpr int64_t kRowsPerRange = 8000;
constexpr int64_t kMaxRanges = 4;

using Ranked = std::vector<std::pair<int64_t, double>>;  // row number and rank

constexpr std::string_view kRows =
    "SELECT f.rowid, s.id, s.name, COALESCE(s.popularity, 0) FROM station_fts f "
    "JOIN station s ON s.id = f.station_id WHERE f.rowid IN (SELECT value FROM json_each(?1))";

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

bool NeedleMatches(const std::string& needle, const std::vector<std::string>& words) {
  bool prefix = base::utf8::RuneCount(needle) > 1;
  for (const std::string& w : words) {
    if (prefix ? w.starts_with(needle) : w == needle) return true;
  }
  return false;
}

}  // namespace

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

std::vector<internal::RowRange> Index::rowRanges(const base::Context& ctx, const std::string& expr,
                                                 std::optional<int64_t>& matches) const {
  auto one = [&](std::string_view sql, bool bind) -> base::Result<int64_t> {
    SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(sql));
    if (bind) SONAVEL_RETURN_IF_ERROR(st.BindText(1, expr));
    SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
    return row ? st.ColumnInt64(0) : 0;
  };
  // Whatever fails here fails again in the search itself, which reports it.
  base::Result<int64_t> counted = one(kCount, true);
  if (counted) matches = *counted;
  if (!counted || *counted <= kRowsPerRange) return {internal::kAllRows};
  std::optional<internal::RowRange> span;
  {
    std::scoped_lock lock(spanMu_);
    span = span_;
  }
  if (!span) {
    base::Result<int64_t> first = one(kFirstRow, false), last = one(kLastRow, false);
    if (!first || !last) return {internal::kAllRows};
    span = internal::RowRange{*first, *last};
    std::scoped_lock lock(spanMu_);
    span_ = span;
  }
  return internal::Split(*span,
                         std::min(kMaxRanges, (*counted + kRowsPerRange - 1) / kRowsPerRange));
}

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

base::Result<base::sqlite::Statement> Index::prepareRank(
    base::sqlite::Database& conn, const std::shared_ptr<const base::sqlite::RowTokens>& sizes) {
  if (sizes && !sizes->total.empty()) {
    // The function lives on the connection once registered; a connection
    // of the pool that has not met it yet gets it here.
    if (auto st = conn.Prepare(kRankKept)) return st;
    if (base::sqlite::RegisterBM25(conn, kKeptRank, sizes)) {
      if (auto st = conn.Prepare(kRankKept)) return st;
    }
  }
  return conn.Prepare(kRank);
}

base::Result<std::vector<Index::Candidate>> Index::candidates(const base::Context& ctx,
                                                              const std::string& expr,
                                                              const std::string& folded) const {
  std::shared_ptr<const base::sqlite::RowTokens> sizes = rowTokens(ctx);
  std::optional<int64_t> matches;
  const std::vector<internal::RowRange> ranges = rowRanges(ctx, expr, matches);
  auto rank = [&](internal::RowRange range) -> base::Result<Ranked> {
    SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    SONAVEL_ASSIGN_OR_RETURN(auto st, prepareRank(*conn, sizes));
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, expr));
    for (int i = 0; i < 7; ++i) SONAVEL_RETURN_IF_ERROR(st.BindDouble(2 + i, cfg_.Weights[i]));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(9, cfg_.CandidateLimit));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(10, range.first));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(11, range.last));
    if (matches) SONAVEL_RETURN_IF_ERROR(base::sqlite::BindPhraseRows(st, 12, &*matches));
    Ranked out;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, catalog::CheckStep(ctx, st.Step()));
      if (!row) break;
      out.emplace_back(st.ColumnInt64(0), st.ColumnDouble(1));
    }
    return out;
  };
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Ranked> parts,
                           internal::RunEach<Ranked>(ranges, rank));
  // The best of every range, in the statement's order: rank, then row.
  Ranked ranked = std::move(parts.front());
  if (parts.size() > 1) {
    for (size_t i = 1; i < parts.size(); ++i) {
      ranked.insert(ranked.end(), parts[i].begin(), parts[i].end());
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    if (ranked.size() > static_cast<size_t>(cfg_.CandidateLimit)) {
      ranked.resize(static_cast<size_t>(cfg_.CandidateLimit));
    }
  }
  if (ranked.empty()) return std::vector<Candidate>{};
  SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  base::json::Writer ids(base::json::Escaping::kMinimal);
  ids.BeginArray();
  for (const auto& [rowid, r] : ranked) ids.Int(rowid);
  ids.EndArray();
  SONAVEL_ASSIGN_OR_RETURN(std::string idList, ids.Finish());
  SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(kRows));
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
    if (name == folded) {
      c.result.Score += cfg_.ExactNameBonus;
    } else if (name.starts_with(folded)) {
      c.result.Score += cfg_.NamePrefixBonus;
    }
    byRow.emplace(st.ColumnInt64(0), std::move(c));
  }
  std::vector<Candidate> out;
  for (const auto& [rowid, r] : ranked) {
    auto it = byRow.find(rowid);
    if (it == byRow.end()) continue;
    it->second.result.Score -= r;
    out.push_back(std::move(it->second));
  }
  return out;
}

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
      if (!seen.contains(c.result.StationID)) all.push_back(std::move(c));
    }
  }
  if (!custom.empty()) {
    std::vector<std::string> needles;
    for (const std::string& t : terms) {
      for (std::string& w : Words(Fold(t))) needles.push_back(std::move(w));
    }
    for (const CustomEntry& e : custom) {
      std::string name = Fold(e.Name);
      std::vector<std::string> words = Words(name);
      bool match = std::all_of(needles.begin(), needles.end(),
                               [&](const std::string& n) { return NeedleMatches(n, words); });
      if (!match) continue;
      double score = name == folded             ? cfg_.ExactNameBonus
                     : name.starts_with(folded) ? cfg_.NamePrefixBonus
                                                : 0;
      all.push_back(Candidate{Result{e.ID, score, 0, true}, e.Name});
    }
  }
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
