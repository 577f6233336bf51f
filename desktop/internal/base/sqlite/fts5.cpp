#include "base/sqlite/fts5.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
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

// The pointer type of BindPhraseRows: a weight (a number) is never one.
constexpr char kPhraseRows[] = "sonavel_phrase_rows";

// What bm25 computes once per statement, kept as the statement's aux data.
struct queryStats {
  int phrases = 0;
  double avgdl = 0;
  std::vector<double> idf, freq;
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<sqlite3_int64*>(n);
  return SQLITE_OK;
}

void FreeStats(void* p) { delete static_cast<queryStats*>(p); }

// `known`: an argument after the column weights that may hold the rows of
// the only phrase (BindPhraseRows).
int Stats(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value* known, queryStats*& out) {
  out = static_cast<queryStats*>(api->xGetAuxdata(fts, 0));
  if (out != nullptr) return SQLITE_OK;
  auto* p = new queryStats();
  p->phrases = api->xPhraseCount(fts);
  p->idf.assign(static_cast<size_t>(p->phrases), 0.0);
  p->freq.assign(static_cast<size_t>(p->phrases), 0.0);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) p->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; rc == SQLITE_OK && i < p->phrases; ++i) {
    sqlite3_int64 hits = 0;
    const auto* counted =
        known ? static_cast<const int64_t*>(sqlite3_value_pointer(known, kPhraseRows)) : nullptr;
    if (p->phrases == 1 && counted != nullptr) {
      hits = *counted;
    } else {
      rc = api->xQueryPhrase(fts, i, &hits, CountRow);
    }
    if (rc == SQLITE_OK) {
      // bm25's inverse document frequency, floored as bm25 floors it.
      double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      p->idf[static_cast<size_t>(i)] = idf;
    }
  }
  if (rc != SQLITE_OK) {
    delete p;
    return rc;
  }
  rc = api->xSetAuxdata(fts, p, FreeStats);  // frees p itself when it fails
  if (rc == SQLITE_OK) out = p;
  return rc;
}

// bm25 of the current row, operation for operation, but for where the
// row's size comes from.
void Rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
          sqlite3_value** apVal) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  const auto* sizes = static_cast<const std::shared_ptr<const RowTokens>*>(api->xUserData(fts));
  queryStats* q = nullptr;
  sqlite3_value* known = nullptr;
  for (int i = api->xColumnCount(fts); i < nVal; ++i) {
    if (sqlite3_value_pointer(apVal[i], kPhraseRows) != nullptr) known = apVal[i];
  }
  int rc = Stats(api, fts, known, q);
  int inst = 0;
  if (rc == SQLITE_OK) {
    std::fill(q->freq.begin(), q->freq.end(), 0.0);
    rc = api->xInstCount(fts, &inst);
  }
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) {
      const double w = nVal > column ? sqlite3_value_double(apVal[column]) : 1.0;
      q->freq[static_cast<size_t>(phrase)] += w;
    }
  }
  double D = 0.0;
  if (rc == SQLITE_OK) {
    const int32_t known = (*sizes)->Of(api->xRowid(fts));
    int tokens = known;
    if (known < 0) rc = api->xColumnSize(fts, -1, &tokens);
    D = static_cast<double>(tokens);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (size_t i = 0; i < static_cast<size_t>(q->phrases); ++i) {
    score +=
        q->idf[i] * ((q->freq[i] * (k1 + 1.0)) / (q->freq[i] + k1 * (1 - b + b * D / q->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

void FreeSizes(void* p) { delete static_cast<std::shared_ptr<const RowTokens>*>(p); }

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

Result<void> RegisterBM25(Database& db, std::string_view name,
                          std::shared_ptr<const RowTokens> sizes) {
  fts5_api* api = nullptr;
  {
    SONAVEL_ASSIGN_OR_RETURN(Statement st, db.Prepare("SELECT fts5(?1)"));
    const int rc = sqlite3_bind_pointer(st.Handle(), 1, &api, "fts5_api_ptr", nullptr);
    if (rc != SQLITE_OK) return Error::Of(SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)});
    SONAVEL_RETURN_IF_ERROR(st.Step());
  }
  if (api == nullptr) {
    return Error::Of(SqliteError{SQLITE_ERROR, SQLITE_ERROR, "no fts5 in this SQLite"});
  }
  auto* held = new std::shared_ptr<const RowTokens>(std::move(sizes));
  const std::string fn(name);
  const int rc = api->xCreateFunction(api, fn.c_str(), held, Rank, FreeSizes);
  if (rc != SQLITE_OK) {
    delete held;  // a failed registration keeps nothing of it
    return Error::Of(SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)});
  }
  return {};
}

Result<void> BindPhraseRows(Statement& st, int index, const int64_t* rows) {
  const int rc = sqlite3_bind_pointer(st.Handle(), index, const_cast<int64_t*>(rows), kPhraseRows,
                                      nullptr);
  if (rc != SQLITE_OK) return Error::Of(SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)});
  return {};
}

}  // namespace sonavel::base::sqlite
