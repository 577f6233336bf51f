/*
 * Lends SQLite connections by handing over ownership: Acquire takes one from the idle list or
 * opens another, and the lease's destructor passes it back through giveBack. mu_ guards the idle
 * list, the count and the closed flag, and freed_ wakes waiters when a connection or a slot comes
 * free. Close empties only the idle list, so a connection still on loan is closed when its lease
 * ends. A lease holds a bare pointer to the pool and must end before the pool is destroyed.
 */
#include "podcasts/store/pool.h"

#include <utility>

namespace sonavel::podcasts::store {

namespace sqlite = base::sqlite;

namespace {
const base::ErrorId ErrClosed{"podcasts store: database closed"};
}  // namespace

Pool::Lease::Lease(Pool* pool, std::unique_ptr<sqlite::Database> db, const base::Context& ctx)
    : pool_(pool), db_(std::move(db)), ctx_(ctx) {
  // The callback captures the connection's address, not the lease, so it stays valid when the
  // lease is moved.
  sqlite::Database* raw = db_.get();
  reg_ = ctx_.OnDone([raw] { raw->Interrupt(); });
}

Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      db_(std::move(o.db_)),
      ctx_(o.ctx_),
      reg_(std::move(o.reg_)) {}

Pool::Lease::~Lease() {
  if (!pool_ || !db_) return;
  // The interrupt must not reach the connection once another caller has it.
  reg_.StopAndWait();
  pool_->giveBack(std::move(db_));
}

base::Error Pool::Lease::Fail(base::Error err) const {
  if (ctx_.Done()) return ctx_.Err();
  return err;
}

base::Result<std::unique_ptr<Pool>> Pool::Open(std::string path) {
  std::unique_ptr<Pool> p(new Pool(std::move(path)));
  SONAVEL_ASSIGN_OR_RETURN(auto first, p->connect());
  p->idle_.push_back(std::move(first));
  p->open_ = 1;
  return p;
}

Pool::~Pool() { base::Ignore(Close()); }

base::Result<std::unique_ptr<sqlite::Database>> Pool::connect() const {
  // The pragmas every connection runs, in this order.
  sqlite::OpenOptions o;
  o.busyTimeout = std::chrono::milliseconds(5000);
  // SQLite enforces foreign keys per connection, so the schema's cascades depend on each one
  // running this.
  o.pragmas = {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
               "PRAGMA foreign_keys = 1", "PRAGMA busy_timeout = 5000"};
  SONAVEL_ASSIGN_OR_RETURN(sqlite::Database db, sqlite::Database::Open(path_, o));
  return std::make_unique<sqlite::Database>(std::move(db));
}

base::Result<Pool::Lease> Pool::Acquire(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::unique_lock lock(mu_);
  SONAVEL_RETURN_IF_ERROR(
      freed_.Wait(ctx, lock, [&] { return closed_ || !idle_.empty() || open_ < kMaxConns; }));
  if (closed_) return ErrClosed;
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(db), ctx);
  }
  // Taking the slot before unlocking keeps two callers from both opening a fourth connection. A
  // failed open returns the slot and wakes a waiter.
  ++open_;
  lock.unlock();
  auto db = connect();
  if (!db) {
    lock.lock();
    --open_;
    freed_.NotifyOne();
    return db.error();
  }
  return Lease(this, std::move(*db), ctx);
}

void Pool::giveBack(std::unique_ptr<sqlite::Database> db) {
  std::scoped_lock lock(mu_);
  if (closed_) {
    base::Ignore(db->Close());
    --open_;
  } else {
    idle_.push_back(std::move(db));
  }
  freed_.NotifyOne();
}

base::Result<void> Pool::Close() {
  std::vector<std::unique_ptr<sqlite::Database>> idle;
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    freed_.NotifyAll();
  }
  base::Result<void> first;
  for (auto& db : idle) {
    if (auto r = db->Close(); !r && first) first = r.error();
  }
  return first;
}

}  // namespace sonavel::podcasts::store
