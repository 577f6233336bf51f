// Statement helpers of the library component: prepare a fixed statement,
// bind every value as a parameter, run it. SQL text is always a literal of
// the program; values never become part of it.
//
//   SONAVEL_RETURN_IF_ERROR(Exec(db, "DELETE FROM favorite WHERE station_id = ?", id));
//   SONAVEL_ASSIGN_OR_RETURN(int64_t n, ExecChanges(db, "UPDATE ... WHERE id = ?", id));
//   SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db, "SELECT a, b FROM t WHERE c = ?", c));
//   while (true) { SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step()); if (!row) break; ... }
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace sonavel::library {

// A single-row read that found no row.
inline const base::ErrorId ErrNoRows{"sql: no rows in result set"};

// A NULL parameter.
struct Null {};
// A parameter bound as a blob.
struct Blob {
  std::string_view bytes;
};

namespace sqlutil_internal {

inline base::Result<void> Bind(base::sqlite::Statement& st, int i, std::string_view v) {
  return st.BindText(i, v);
}
inline base::Result<void> Bind(base::sqlite::Statement& st, int i, const std::string& v) {
  return st.BindText(i, v);
}
inline base::Result<void> Bind(base::sqlite::Statement& st, int i, const char* v) {
  return st.BindText(i, v);
}
inline base::Result<void> Bind(base::sqlite::Statement& st, int i, Null) { return st.BindNull(i); }
inline base::Result<void> Bind(base::sqlite::Statement& st, int i, Blob b) {
  return st.BindBlob(i, b.bytes);
}
inline base::Result<void> Bind(base::sqlite::Statement& st, int i, double v) {
  return st.BindDouble(i, v);
}
template <std::integral T>
base::Result<void> Bind(base::sqlite::Statement& st, int i, T v) {
  return st.BindInt64(i, static_cast<int64_t>(v));
}
inline base::Result<void> Bind(base::sqlite::Statement& st, int i,
                               const std::optional<std::string>& v) {
  return v ? st.BindText(i, *v) : st.BindNull(i);
}

}  // namespace sqlutil_internal

// Prepares `sql` and binds `args` to its parameters 1, 2, ...
template <class... A>
base::Result<base::sqlite::Statement> Query(base::sqlite::Database& db, std::string_view sql,
                                            const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(base::sqlite::Statement st, db.Prepare(sql));
  if constexpr (sizeof...(A) > 0) {
    int i = 0;
    base::Error err;
    auto bind = [&](const auto& v) {
      if (err) return;
      auto r = sqlutil_internal::Bind(st, ++i, v);
      if (!r) err = r.error();
    };
    (bind(args), ...);
    if (err) return err;
  }
  return st;
}

// Runs a statement that returns no rows.
template <class... A>
base::Result<void> Exec(base::sqlite::Database& db, std::string_view sql, const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(base::sqlite::Statement st, Query(db, sql, args...));
  return st.Run();
}

// Runs a statement and gives the number of rows it changed.
template <class... A>
base::Result<int64_t> ExecChanges(base::sqlite::Database& db, std::string_view sql,
                                  const A&... args) {
  SONAVEL_RETURN_IF_ERROR(Exec(db, sql, args...));
  return db.Changes();
}

// The first column of the first row as an integer; nullopt when no row.
template <class... A>
base::Result<std::optional<int64_t>> QueryInt(base::sqlite::Database& db, std::string_view sql,
                                              const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(base::sqlite::Statement st, Query(db, sql, args...));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(st.ColumnInt64(0));
}

// The first column of the first row as text (NULL reads as ""); nullopt
// when no row.
template <class... A>
base::Result<std::optional<std::string>> QueryText(base::sqlite::Database& db, std::string_view sql,
                                                   const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(base::sqlite::Statement st, Query(db, sql, args...));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.ColumnText(0));
}

// NULL for an empty text, else the text.
inline std::optional<std::string> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace sonavel::library
