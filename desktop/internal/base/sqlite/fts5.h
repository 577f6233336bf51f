// FTS5 ranking over a full-text table that is never written.
//
// The built-in bm25 reads each matching row's size in tokens from the
// table's "_docsize" shadow table, one lookup per row, and a query of one
// phrase twice (once more to count its rows); SQLite then sorts every
// match to keep the best. For a table that never changes (a catalog
// snapshot), the sizes are read once into a RowTokens, and BestBM25 ranks
// the matches in a single pass with them, bm25 to the last bit otherwise
// (the same statistics, the same formula in the same order of
// operations); a row it has no size for is looked up as bm25 does.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto sizes, sqlite::ReadRowTokens(db, "station_fts", 8));
//   SONAVEL_ASSIGN_OR_RETURN(auto best,
//                            sqlite::BestBM25(db, "station_fts", expr, weights, 300, sizes.get()));
//
// Threads: a RowTokens is immutable and shared by any number of
// connections; BestBM25 registers its function on the connection it is
// given, which SQLite keeps until the connection closes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace sonavel::base::sqlite {

// The size in tokens of every row of a full-text table, all columns
// together, by row number.
struct RowTokens {
  int64_t first = 0;           // the row number of tokens[0]
  std::vector<int32_t> total;  // -1: no size known for that row number

  // The size of row `rowid`, or -1.
  int32_t Of(int64_t rowid) const {
    if (rowid < first || rowid - first >= static_cast<int64_t>(total.size())) return -1;
    return total[static_cast<size_t>(rowid - first)];
  }
};

// Reads the sizes of the FTS5 table `table` (a fixed name from the
// program, never input), which has `columns` columns. A row whose size
// record does not hold exactly `columns` sizes gets none (bm25 reports such
// a row as corrupt, and so does BestBM25). Row numbers
// spread far wider than the rows (more than four times) give an empty
// RowTokens, which ranks like bm25. Errors: SqliteError.
Result<std::shared_ptr<const RowTokens>> ReadRowTokens(Database& db, std::string_view table,
                                                       int columns);

// The best `limit` rows of the FTS5 table `table` (a fixed name) that
// match `expr`, by bm25 with `weights` (one per column; columns beyond
// them weigh 1) and the row sizes of `sizes` (null: the table's own),
// with their ranks: what "SELECT rowid, bm25(table, weights…) AS r FROM
// table WHERE table MATCH expr ORDER BY r, rowid LIMIT limit" gives, to
// the last bit. The matches are read once (bm25 reads a query of one
// phrase twice: once more to count its rows), and only the best rows are
// put in order. Errors: SqliteError (also what bm25 reports, such as a
// damaged size record).
Result<std::vector<std::pair<int64_t, double>>> BestBM25(Database& db, std::string_view table,
                                                         const std::string& expr,
                                                         std::span<const double> weights,
                                                         int64_t limit, const RowTokens* sizes);

}  // namespace sonavel::base::sqlite
