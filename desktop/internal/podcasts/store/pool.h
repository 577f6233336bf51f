// The connection pool of the podcast database: at most four SQLite
// connections, each used by one caller at a time, every one opened with the
// same four pragmas. A lease interrupts its statement when the caller's
// context ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace sonavel::podcasts::store {

class Pool {
 public:
  static constexpr size_t kMaxConns = 4;

  // A connection on loan. Returned to the pool when destroyed; the context's
  // end interrupts whatever statement runs on it meanwhile.
  class Lease {
   public:
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    base::sqlite::Database& Db() { return *db_; }
    // `err`, or the context's own error when the context has ended (an
    // interrupted statement fails with SQLite's interrupt error).
    base::Error Fail(base::Error err) const;

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<base::sqlite::Database> db, const base::Context& ctx);
    Pool* pool_;
    std::unique_ptr<base::sqlite::Database> db_;
    base::Context ctx_;
    base::DoneRegistration reg_;
  };

  // Opens the first connection; more are opened on demand.
  static base::Result<std::unique_ptr<Pool>> Open(std::string path);
  ~Pool();

  // A connection, waiting while all four are on loan. Errors: the context's;
  // "podcasts store: database closed"; SQLite's error opening a connection.
  base::Result<Lease> Acquire(const base::Context& ctx);
  // Closes the idle connections and refuses further leases. The first close
  // error, if any.
  base::Result<void> Close();

 private:
  explicit Pool(std::string path) : path_(std::move(path)) {}
  base::Result<std::unique_ptr<base::sqlite::Database>> connect() const;
  void giveBack(std::unique_ptr<base::sqlite::Database> db);

  const std::string path_;  // immutable
  std::mutex mu_;
  base::CondVar freed_;
  std::vector<std::unique_ptr<base::sqlite::Database>> idle_;  // guarded by mu_
  size_t open_ = 0;                                            // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
};

// Runs `fn` (taking the Database) inside one immediate transaction on a
// leased connection: committed when it succeeds, rolled back otherwise.
template <class F>
auto inTx(Pool& pool, const base::Context& ctx, F&& fn)
    -> decltype(fn(std::declval<base::sqlite::Database&>())) {
  SONAVEL_ASSIGN_OR_RETURN(Pool::Lease lease, pool.Acquire(ctx));
  auto tx = base::sqlite::Transaction::Begin(lease.Db(), base::sqlite::TxMode::kImmediate);
  if (!tx) return lease.Fail(tx.error());
  auto r = fn(lease.Db());
  if (!r) return lease.Fail(r.error());
  if (auto c = tx->Commit(); !c) return lease.Fail(c.error());
  return r;
}

}  // namespace sonavel::podcasts::store
