// Ranking of full-text matches: bm25 as FTS5 computes it, with the row
// token counts read once per revision instead of once per matching row.
#include "lanserver/index/rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace sonavel::lanserver::index {
namespace {

namespace sqlite = base::sqlite;

constexpr const char* kFunction = "lan_rank";
constexpr const char* kPointerType = "sonavel_lan_ranking";

// The columns of the index's own full-text tables, 0 for any other name:
// only these tables reach SQL text here.
int Columns(std::string_view t) {
  return t == "track_fts" ? 5 : t == "album_fts" ? 3 : t == "artist_fts" ? 2 : 0;
}

// One ranked query: filled row by row by the ranking function.
struct Ranking {
  const std::vector<int32_t>* tokens = nullptr;  // by row number; may be empty
  int phrases = -1;                              // -1 until the first row
  int64_t tableRows = 0;
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;
  // Score and row number. With one phrase its weight is applied at the end
  // (its document count is the number of rows matched), so the rows hold
  // the phrase's term without it.
  std::vector<std::pair<double, int64_t>> rows;
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<int64_t*>(n);
  return SQLITE_OK;
}

// bm25's inverse document frequency, floored as FTS5 floors it.
double Idf(int64_t rows, int64_t hits) {
  double idf =
      std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

int Start(const Fts5ExtensionApi* api, Fts5Context* fts, Ranking& r) {
  r.phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0, tokens = 0;
  if (int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return rc;
  if (int rc = api->xColumnTotalSize(fts, -1, &tokens); rc != SQLITE_OK) return rc;
  r.tableRows = rows;
  r.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  r.freq.assign(static_cast<size_t>(r.phrases), 0.0);
  if (r.phrases > 1) {
    for (int i = 0; i < r.phrases; ++i) {
      int64_t hits = 0;
      if (int rc = api->xQueryPhrase(fts, i, &hits, CountRow); rc != SQLITE_OK) return rc;
      r.idf.push_back(Idf(rows, hits));
    }
  }
  return SQLITE_OK;
}

// lan_rank(table, ranking): adds the current row to the ranking.
void RankRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
             sqlite3_value** vals) {
  auto* r =
      nVal == 1 ? static_cast<Ranking*>(sqlite3_value_pointer(vals[0], kPointerType)) : nullptr;
  if (r == nullptr) {
    sqlite3_result_error(ctx, "lan_rank: no ranking given", -1);
    return;
  }
  if (r->phrases < 0) {
    if (int rc = Start(api, fts, *r); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  for (int i = 0; i < r->phrases; ++i) {
    Fts5PhraseIter it;
    int col = 0, off = 0, n = 0;
    if (int rc = api->xPhraseFirst(fts, i, &it, &col, &off); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) ++n;
    r->freq[static_cast<size_t>(i)] = n;
  }
  const int64_t row = api->xRowid(fts);
  int size = -1;
  if (row >= 0 && static_cast<uint64_t>(row) < r->tokens->size()) {
    size = (*r->tokens)[static_cast<size_t>(row)];
  }
  if (size < 0) {
    if (int rc = api->xColumnSize(fts, -1, &size); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  // bm25's term, in its own order of operations so the result is the same
  // to the bit.
  const double k1 = 1.2, b = 0.75, d = size;
  auto term = [&](double f) { return (f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / r->avgdl)); };
  if (r->phrases == 1) {
    r->rows.emplace_back(term(r->freq[0]), row);
  } else {
    double score = 0.0;
    for (int i = 0; i < r->phrases; ++i) {
      score += r->idf[static_cast<size_t>(i)] * term(r->freq[static_cast<size_t>(i)]);
    }
    r->rows.emplace_back(-1.0 * score, row);
  }
  sqlite3_result_null(ctx);
}

// The sum of a docsize record's `columns` counts (SQLite varints), or -1
// when the record does not decode to exactly that many (the row is then
// left to FTS5, which reports it).
int32_t SumSizes(std::string_view blob, int columns) {
  int64_t sum = 0;
  size_t i = 0;
  for (int col = 0; col < columns; ++col) {
    uint64_t v = 0;
    int n = 0;
    for (;;) {
      if (i >= blob.size() || n == 5) return -1;
      auto c = static_cast<unsigned char>(blob[i++]);
      v = (v << 7) | (c & 0x7f);
      ++n;
      if ((c & 0x80) == 0) break;
    }
    sum += static_cast<int64_t>(static_cast<uint32_t>(v));
    if (sum > INT32_MAX) return -1;
  }
  return i == blob.size() ? static_cast<int32_t>(sum) : -1;
}

}  // namespace

base::Result<void> RegisterRanking(sqlite::Database& conn) {
  SONAVEL_ASSIGN_OR_RETURN(sqlite::Statement st, conn.Prepare("SELECT fts5(?1)"));
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(st.Handle(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  SONAVEL_RETURN_IF_ERROR(st.Run());
  if (api == nullptr || api->iVersion < 2) {
    return base::Errorf("index: the SQL layer has no full-text ranking");
  }
  if (int rc = api->xCreateFunction(api, kFunction, nullptr, RankRow, nullptr); rc != SQLITE_OK) {
    return base::Errorf("index: add the ranking function: {}", sqlite3_errstr(rc));
  }
  return {};
}

base::Result<std::shared_ptr<const std::vector<int32_t>>> DB::RowTokens(sqlite::Database& conn,
                                                                        std::string_view table) {
  const int columns = Columns(table);
  if (columns == 0) return base::Errorf("index: no full-text table {}", table);
  {
    std::scoped_lock l(tokensMu_);
    if (auto it = tokens_.find(table); it != tokens_.end()) return it->second;
  }
  // Read outside the lock (no lock is held across a query); a second reader
  // racing this one does the same work and the first result stays.
  auto tokens = std::make_shared<std::vector<int32_t>>();
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Statement count,
      conn.Prepare(fmt::format("SELECT count(*), coalesce(max(id), 0) FROM {}_docsize", table)));
  SONAVEL_RETURN_IF_ERROR(count.Step());
  const int64_t rows = count.ColumnInt64(0), maxRow = count.ColumnInt64(1);
  if (maxRow >= 0 && maxRow <= 2 * rows + 1024) {
    tokens->assign(static_cast<size_t>(maxRow) + 1, -1);
    SONAVEL_ASSIGN_OR_RETURN(sqlite::Statement st,
                             conn.Prepare(fmt::format("SELECT id, sz FROM {}_docsize", table)));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool more, st.Step());
      if (!more) break;
      const int64_t id = st.ColumnInt64(0);
      if (id < 0 || id > maxRow) continue;
      const char* blob = static_cast<const char*>(sqlite3_column_blob(st.Handle(), 1));
      const int n = sqlite3_column_bytes(st.Handle(), 1);
      (*tokens)[static_cast<size_t>(id)] =
          blob == nullptr ? -1 : SumSizes(std::string_view(blob, static_cast<size_t>(n)), columns);
    }
  }
  std::scoped_lock l(tokensMu_);
  return tokens_.try_emplace(std::string(table), std::move(tokens)).first->second;
}

base::Result<std::vector<int64_t>> RankedRows(DB& pool, sqlite::Database& conn,
                                              std::string_view table, std::string_view match,
                                              int64_t limit) {
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<int32_t>> tokens,
                           pool.RowTokens(conn, table));
  Ranking r;
  r.tokens = tokens.get();
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Statement st,
      conn.Prepare(
          fmt::format("SELECT {0}({1}, ?2) FROM {1} WHERE {1} MATCH ?1", kFunction, table)));
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, match));
  sqlite3_bind_pointer(st.Handle(), 2, &r, kPointerType, nullptr);
  SONAVEL_RETURN_IF_ERROR(st.Run());
  if (r.phrases == 1) {
    const double idf = Idf(r.tableRows, static_cast<int64_t>(r.rows.size()));
    for (auto& [score, row] : r.rows) score = -1.0 * (0.0 + idf * score);
  }
  const auto keep =
      static_cast<size_t>(std::clamp<int64_t>(limit, 0, static_cast<int64_t>(r.rows.size())));
  std::partial_sort(r.rows.begin(), r.rows.begin() + static_cast<std::ptrdiff_t>(keep),
                    r.rows.end());
  std::vector<int64_t> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(r.rows[i].second);
  return out;
}

}  // namespace sonavel::lanserver::index
