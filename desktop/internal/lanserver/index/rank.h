// The search order of the index's full-text tables, computed without
// FTS5's own sorted scan.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::vector<int64_t> rows,
//                            index::RankedRows(lease->Pool(), **conn, "track_fts", match, 20));
//
// FTS5's rank (bm25, every column weighted 1) reads every matching row's
// token count from the table's docsize table, one lookup per row: with a
// word of every title that is 50,000 lookups for a page of 20. Here the
// counts of a revision are read once and kept with its connections, the
// per-row part of bm25 is computed from them, and only the page's best rows
// are kept. The scores are bm25's to the bit, so the order is the rank's,
// with ties by row number.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "lanserver/index/index.h"

namespace sonavel::lanserver::index {

// The row numbers of the best `limit` rows of `table` ("track_fts",
// "album_fts" or "artist_fts") for `match` (a MatchQuery expression), best
// first: bm25 ascending, then row number. `conn` is a connection of `pool`.
// Errors: the SQL layer's (ErrInterrupted when the connection's context
// ends, a syntax error for a bad expression).
base::Result<std::vector<int64_t>> RankedRows(DB& pool, base::sqlite::Database& conn,
                                              std::string_view table, std::string_view match,
                                              int64_t limit);

// Adds the ranking function to a connection of an index; DB does it for
// each connection it opens.
base::Result<void> RegisterRanking(base::sqlite::Database& conn);

}  // namespace sonavel::lanserver::index
