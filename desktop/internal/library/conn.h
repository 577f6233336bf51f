// The one SQLite connection of a library file, shared between the library
// store and the listening-statistics collector.
//
// Both sides run statements on the same connection, and SQLite has no
// per-thread transactions: a statement issued while the other side has a
// transaction open would silently join it. So the connection carries its own
// lock, and every user holds it for as long as it uses the handle, a whole
// transaction included. The lock travels with the connection, so when a
// partition switch moves the connection into another `Store`, the collector
// that still points at it keeps excluding the store's writes.
//
// A `Conn` is held by `std::shared_ptr`; closing it ends the handle but not
// the object, so a holder that kept a pointer after the store closed it gets
// `ErrConnClosed` instead of touching a closed handle.
//
//   auto guard = conn->Lock();
//   if (!guard.DB()) return library::ErrConnClosed;
//   SONAVEL_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::Begin(*guard.DB()));
//
// Lock order: a caller's own mutex (the store's or the collector's) first,
// then the connection lock; nothing is locked while the connection lock is
// held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace sonavel::library {

inline const base::ErrorId ErrConnClosed{"library: the database is closed"};

class Conn {
 public:
  explicit Conn(base::sqlite::Database db) : db_(std::move(db)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Exclusive use of the connection while the guard lives.
  class Guard {
   public:
    // The open handle; null once the connection is closed.
    base::sqlite::Database* DB() const noexcept { return conn_->db_ ? &*conn_->db_ : nullptr; }

   private:
    friend class Conn;
    explicit Guard(Conn* c) : lock_(c->mu_), conn_(c) {}
    std::unique_lock<std::mutex> lock_;
    Conn* conn_;
  };

  // Waits for the connection. Any thread.
  Guard Lock() { return Guard(this); }

  // Closes the handle (waiting for the current user) and forgets it, even
  // when SQLite reports an error. Closing twice is no error.
  base::Result<void> Close();

 private:
  std::mutex mu_;
  std::optional<base::sqlite::Database> db_;  // guarded by mu_
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace sonavel::library
