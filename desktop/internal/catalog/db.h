// A read-only catalog snapshot as a small pool of SQLite connections.
//
// One snapshot is read by several tasks at once (the station repository,
// the details reader, the popular query, the search index). A SQLite
// connection serves one thread at a time, and stopping a statement with
// sqlite3_interrupt would stop every statement of that connection, so each
// read leases a connection of its own for its statements; the lease carries
// the caller's context, which a progress handler watches, so cancelling one
// reader stops only its own statement.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto conn, db->Acquire(ctx));
//   SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare("SELECT id FROM station"));
//   ... st.Step() ...
//   return CheckStep(ctx, st.Step());      // the context's error when it ended
//
// Every connection opens the file read-only and runs "PRAGMA query_only = 1"
// and "PRAGMA trusted_schema = 0" first. Opening is lazy: the first Acquire
// opens the first connection, so a missing file shows there.
//
// Ownership and closing: a DB is shared (std::shared_ptr) by the catalog and
// whoever reads through it. `Close` marks it closed: every later Acquire
// fails with ErrDBClosed, idle connections close at once and leased ones
// when their lease ends. So a reader that outlives the owner's Close gets an
// error, never a dangling handle.
//
// Thread safety: every method may be called from any thread. A Conn lease
// is used by one thread at a time. Lock: `mu_`, held only for pool
// bookkeeping, never across a statement.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace sonavel::catalog {

namespace sqlite = base::sqlite;

// A read after Close.
inline const base::ErrorId ErrDBClosed{"catalog: database is closed"};
// A single-row read that found no row.
inline const base::ErrorId ErrNoRows{"sqlite: no rows in result set"};

class DB {
 public:
  // A pool over `path` of at most `maxConns` (at least 1) connections.
  // Opens nothing yet.
  static std::shared_ptr<DB> OpenReadOnly(std::string path, int maxConns = 8);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A leased connection; returned to the pool when destroyed. Move-only.
  class Conn {
   public:
    Conn(Conn&& o) noexcept;
    Conn& operator=(Conn&&) = delete;
    ~Conn();
    sqlite::Database* operator->() const noexcept { return db_.get(); }
    sqlite::Database& operator*() const noexcept { return *db_; }

   private:
    friend class DB;
    Conn(std::shared_ptr<DB> pool, std::unique_ptr<sqlite::Database> db) noexcept;
    std::shared_ptr<DB> pool_;
    std::unique_ptr<sqlite::Database> db_;
  };

  // A connection for the caller's statements, which stop with the context's
  // error when `ctx` ends. Waits while all connections are leased. Errors:
  // ErrDBClosed; the open's SqliteError (a missing or unreadable file:
  // SQLITE_CANTOPEN); the context's error (also when it has already ended).
  base::Result<Conn> Acquire(const base::Context& ctx);

  // Marks the pool closed and closes the idle connections; returns the
  // first close error. Later calls do nothing.
  base::Result<void> Close();
  bool Closed() const;
  const std::string& Path() const noexcept { return path_; }

 private:
  DB(std::string path, int maxConns) : path_(std::move(path)), maxConns_(maxConns) {}
  void Release(std::unique_ptr<sqlite::Database> db);

  std::weak_ptr<DB> self_;  // immutable after OpenReadOnly
  const std::string path_;
  const int maxConns_;
  mutable std::mutex mu_;
  base::CondVar freed_;                                  // signalled under mu_
  std::vector<std::unique_ptr<sqlite::Database>> idle_;  // guarded by mu_
  int open_ = 0;                                         // guarded by mu_: idle + leased
  bool closed_ = false;                                  // guarded by mu_
};

// The result of a step, or the context's error when the context has ended
// (an interrupted statement reports SQLITE_INTERRUPT otherwise).
base::Result<bool> CheckStep(const base::Context& ctx, base::Result<bool> step);

}  // namespace sonavel::catalog
