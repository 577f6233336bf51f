#include "base/sqlite/fts5.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>

namespace sonavel::base::sqlite {
namespace {

// SQLite's variable-length integer, as FTS5 writes its size records: seven
// bits a byte, the high bit set on every byte but the last, most
// significant first. False when the record ends inside one.
bool ReadVarint32(const unsigned char* p, size_t n, size_t& off, uint32_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (off >= n) return false;
    const unsigned char c = p[off++];
    if (i == 8) {
      v = (v << 8) | c;
      break;
    }
    v = (v << 7) | (c & 0x7f);
    if ((c & 0x80) == 0) break;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// What bm25 computes once per statement.
struct queryStats {
  int phrases = 0;
  double avgdl = 0;
  std::vector<double> idf, freq;
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<sqlite3_int64*>(n);
  return SQLITE_OK;
}

// bm25's inverse document frequency, floored as bm25 floors it.
double IdfOf(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// bm25's statistics of the query: the rows and tokens of the table, and
// each phrase's inverse document frequency.
int Compute(const Fts5ExtensionApi* api, Fts5Context* fts, queryStats* p) {
  p->phrases = api->xPhraseCount(fts);
  p->idf.assign(static_cast<size_t>(p->phrases), 0.0);
  p->freq.assign(static_cast<size_t>(p->phrases), 0.0);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) p->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; rc == SQLITE_OK && i < p->phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, CountRow);
    if (rc == SQLITE_OK) p->idf[static_cast<size_t>(i)] = IdfOf(rows, hits);
  }
  return rc;
}

constexpr double k1 = 1.2;
constexpr double b = 0.75;

// bm25's rank from the weighted frequency of each phrase in the row and
// the row's size, in bm25's order of operations.
double RankOf(const queryStats& q, const double* freq, double D) {
  double score = 0.0;
  for (size_t i = 0; i < static_cast<size_t>(q.phrases); ++i) {
    score += q.idf[i] * ((freq[i] * (k1 + 1.0)) / (freq[i] + k1 * (1 - b + b * D / q.avgdl)));
  }
  return -1.0 * score;
}

// The current row's weighted phrase frequencies (into `freq`, one per
// phrase) and its size: the kept one, else the table's.
template <class Weight>
int RowOf(const Fts5ExtensionApi* api, Fts5Context* fts, const RowTokens* sizes, Weight weight,
          double* freq, size_t phrases, double& D) {
  std::fill(freq, freq + phrases, 0.0);
  int inst = 0;
  int rc = api->xInstCount(fts, &inst);
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) freq[static_cast<size_t>(phrase)] += weight(column);
  }
  if (rc == SQLITE_OK) {
    const int32_t known = sizes != nullptr ? sizes->Of(api->xRowid(fts)) : -1;
    int tokens = known;
    if (known < 0) rc = api->xColumnSize(fts, -1, &tokens);
    D = static_cast<double>(tokens);
  }
  return rc;
}

// The pointer type of the collector bound to the best-rows function.
constexpr char kBestRows[] = "sonavel_best_rows";
constexpr char kBestName[] = "sonavel_best_bm25";

// What the best-rows function gathers over one statement.
struct bestRows {
  const RowTokens* sizes = nullptr;
  std::span<const double> weights;
  bool started = false;
  queryStats q;
  // With one phrase the rows the query matches are the rows that phrase
  // matches, so the statement counts the phrase's rows itself: each row's
  // weighted frequency and size wait here for the count.
  bool deferred = false;
  sqlite3_int64 tableRows = 0;
  std::vector<std::pair<int64_t, std::array<double, 2>>> seen;
  std::vector<std::pair<int64_t, double>> ranked;

  double Weight(int column) const {
    return static_cast<size_t>(column) < weights.size() ? weights[static_cast<size_t>(column)]
                                                        : 1.0;
  }
};

// Called for every row the query matches, in the condition of a count,
// so that the statement steps once and nothing is sorted: with one phrase it
// gathers what the row's rank needs, and with more it ranks the row as
// bm25 does (counting each phrase's rows at the first row).
void Best(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
          sqlite3_value** apVal) {
  auto* best =
      nVal > 0 ? static_cast<bestRows*>(sqlite3_value_pointer(apVal[0], kBestRows)) : nullptr;
  if (best == nullptr) {
    sqlite3_result_error(ctx, "sonavel_best_bm25: no collector", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!best->started) {
    best->started = true;
    if (api->xPhraseCount(fts) == 1) {
      best->deferred = true;
      queryStats& q = best->q;
      q.phrases = 1;
      q.idf.assign(1, 0.0);
      q.freq.assign(1, 0.0);
      sqlite3_int64 tokens = 0;
      rc = api->xRowCount(fts, &best->tableRows);
      if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
      if (rc == SQLITE_OK) {
        q.avgdl = static_cast<double>(tokens) / static_cast<double>(best->tableRows);
      }
    } else {
      rc = Compute(api, fts, &best->q);
    }
  }
  double D = 0.0;
  if (rc == SQLITE_OK) {
    rc = RowOf(
        api, fts, best->sizes, [&](int c) { return best->Weight(c); }, best->q.freq.data(),
        best->q.freq.size(), D);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (best->deferred) {
    best->seen.push_back({api->xRowid(fts), {best->q.freq[0], D}});
  } else {
    best->ranked.emplace_back(api->xRowid(fts), RankOf(best->q, best->q.freq.data(), D));
  }
}

// The FTS5 API of a connection; an error when its SQLite has no FTS5.
Result<fts5_api*> Fts5Of(Database& db) {
  fts5_api* api = nullptr;
  SONAVEL_ASSIGN_OR_RETURN(Statement st, db.Prepare("SELECT fts5(?1)"));
  const int rc = sqlite3_bind_pointer(st.Handle(), 1, &api, "fts5_api_ptr", nullptr);
  if (rc != SQLITE_OK) return Error::Of(SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)});
  SONAVEL_RETURN_IF_ERROR(st.Step());
  if (api == nullptr) {
    return Error::Of(SqliteError{SQLITE_ERROR, SQLITE_ERROR, "no fts5 in this SQLite"});
  }
  return api;
}

}  // namespace

Result<std::shared_ptr<const RowTokens>> ReadRowTokens(Database& db, std::string_view table,
                                                       int columns) {
  const std::string sql = "SELECT id, sz FROM \"" + std::string(table) + "_docsize\" ORDER BY id";
  SONAVEL_ASSIGN_OR_RETURN(Statement st, db.Prepare(sql));
  std::vector<std::pair<int64_t, int32_t>> rows;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    const std::string blob = st.ColumnBlob(1);
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    size_t off = 0;
    int64_t total = 0;
    bool ok = true;
    for (int c = 0; c < columns && ok; ++c) {
      uint32_t v = 0;
      ok = ReadVarint32(p, blob.size(), off, v);
      total += static_cast<int32_t>(v);
    }
    ok = ok && off == blob.size();
    rows.emplace_back(st.ColumnInt64(0), ok ? static_cast<int32_t>(total) : -1);
  }
  auto out = std::make_shared<RowTokens>();
  if (rows.empty() ||
      rows.back().first - rows.front().first >= 4 * static_cast<int64_t>(rows.size())) {
    return std::shared_ptr<const RowTokens>(std::move(out));
  }
  out->first = rows.front().first;
  out->total.assign(static_cast<size_t>(rows.back().first - rows.front().first + 1), -1);
  for (const auto& [id, n] : rows) out->total[static_cast<size_t>(id - out->first)] = n;
  return std::shared_ptr<const RowTokens>(std::move(out));
}

Result<std::vector<std::pair<int64_t, double>>> BestBM25(Database& db, std::string_view table,
                                                         const std::string& expr,
                                                         std::span<const double> weights,
                                                         int64_t limit, const RowTokens* sizes) {
  const std::string quoted = std::string("\"").append(table).append("\"");
  // The function answers null for every row; the statement counts rows
  // and gives one, however many match.
  const std::string sql = "SELECT count(*) FROM " + quoted + " WHERE " + quoted + " MATCH ?1 AND " +
                          kBestName + "(" + quoted + ", ?2) IS NULL";
  Result<Statement> st = db.Prepare(sql);
  if (!st) {
    // The function lives on the connection once registered.
    SONAVEL_ASSIGN_OR_RETURN(fts5_api * api, Fts5Of(db));
    const int rc = api->xCreateFunction(api, kBestName, nullptr, Best, nullptr);
    if (rc != SQLITE_OK) return Error::Of(SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)});
    st = db.Prepare(sql);
    if (!st) return st.error();
  }
  bestRows best;
  best.sizes = sizes != nullptr && !sizes->total.empty() ? sizes : nullptr;
  best.weights = weights;
  SONAVEL_RETURN_IF_ERROR(st->BindText(1, expr));
  const int rc = sqlite3_bind_pointer(st->Handle(), 2, &best, kBestRows, nullptr);
  if (rc != SQLITE_OK) return Error::Of(SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)});
  SONAVEL_RETURN_IF_ERROR(st->Run());
  if (best.deferred) {
    best.q.idf[0] = IdfOf(best.tableRows, static_cast<sqlite3_int64>(best.seen.size()));
    best.ranked.reserve(best.seen.size());
    for (const auto& [rowid, row] : best.seen) {
      best.ranked.emplace_back(rowid, RankOf(best.q, &row[0], row[1]));
    }
  }
  std::vector<std::pair<int64_t, double>>& ranked = best.ranked;
  // The statement's order: rank, then row number; only the first `limit`
  // are put in order.
  auto before = [](const std::pair<int64_t, double>& x, const std::pair<int64_t, double>& y) {
    return x.second != y.second ? x.second < y.second : x.first < y.first;
  };
  const size_t keep = static_cast<size_t>(std::max<int64_t>(limit, 0));
  if (ranked.size() > keep) {
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end(),
                     before);
    ranked.resize(keep);
  }
  std::sort(ranked.begin(), ranked.end(), before);
  return std::move(ranked);
}

}  // namespace sonavel::base::sqlite
