// Small helpers shared by the podcast database's operations: binding values
// that stand for null columns, reading them back, and running one statement
// on a leased connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "podcasts/store/pool.h"

namespace sonavel::podcasts::store::rows {

using base::sqlite::Statement;

// An absent value binds NULL.
inline base::Result<void> bindOpt(Statement& st, int i, const std::optional<int64_t>& v) {
  return v ? st.BindInt64(i, *v) : st.BindNull(i);
}
// The empty text binds NULL.
inline base::Result<void> bindTextOrNull(Statement& st, int i, std::string_view v) {
  return v.empty() ? st.BindNull(i) : st.BindText(i, v);
}
// 0 binds NULL.
inline base::Result<void> bindIntOrNull(Statement& st, int i, int64_t v) {
  return v == 0 ? st.BindNull(i) : st.BindInt64(i, v);
}

inline std::optional<int64_t> optInt(const Statement& st, int c) {
  if (st.ColumnIsNull(c)) return std::nullopt;
  return st.ColumnInt64(c);
}
// NULL reads as "".
inline std::string text(const Statement& st, int c) {
  return st.ColumnIsNull(c) ? std::string() : st.ColumnText(c);
}

// Binds each argument in order as text, from index 1.
template <class... A>
base::Result<void> bindAll(Statement& st, const A&... args) {
  int i = 0;
  base::Result<void> r;
  auto one = [&](const auto& v) {
    ++i;
    if (!r) return;
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_integral_v<T>) {
      r = st.BindInt64(i, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      r = st.BindDouble(i, static_cast<double>(v));
    } else {
      r = st.BindText(i, std::string_view(v));
    }
  };
  (one(args), ...);
  (void)one;
  return r;
}

// Runs one statement that returns no rows with `args` bound in order; the
// number of rows it changed.
template <class... A>
base::Result<int64_t> exec(Pool& pool, const base::Context& ctx, std::string_view sql,
                           const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(Pool::Lease lease, pool.Acquire(ctx));
  auto run = [&]() -> base::Result<int64_t> {
    SONAVEL_ASSIGN_OR_RETURN(Statement st, lease.Db().Prepare(sql));
    SONAVEL_RETURN_IF_ERROR(bindAll(st, args...));
    SONAVEL_RETURN_IF_ERROR(st.Run());
    return lease.Db().Changes();
  };
  auto r = run();
  if (!r) return lease.Fail(r.error());
  return r;
}

// exec without the count.
template <class... A>
base::Result<void> run(Pool& pool, const base::Context& ctx, std::string_view sql,
                       const A&... args) {
  SONAVEL_RETURN_IF_ERROR(exec(pool, ctx, sql, args...));
  return base::Ok();
}

// Runs a query and hands each row to `row` (which returns Result<void>).
template <class F, class... A>
base::Result<void> query(Pool& pool, const base::Context& ctx, std::string_view sql, F&& row,
                         const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(Pool::Lease lease, pool.Acquire(ctx));
  auto run = [&]() -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(Statement st, lease.Db().Prepare(sql));
    SONAVEL_RETURN_IF_ERROR(bindAll(st, args...));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool more, st.Step());
      if (!more) return base::Ok();
      SONAVEL_RETURN_IF_ERROR(row(st));
    }
  };
  auto r = run();
  if (!r) return lease.Fail(r.error());
  return r;
}

}  // namespace sonavel::podcasts::store::rows
