#include "catalog/db.h"

#include <sqlite3.h>

namespace sonavel::catalog {

// Instructions between two looks at the context while a statement runs.
constexpr int kProgressSteps = 1000;

std::shared_ptr<DB> DB::OpenReadOnly(std::string path, int maxConns) {
  std::shared_ptr<DB> db(new DB(std::move(path), std::max(maxConns, 1)));
  db->self_ = db;
  return db;
}

DB::~DB() {
  // Leases hold a shared pointer, so none is alive here.
  for (auto& c : idle_) base::Ignore(c->Close());
}

DB::Conn::Conn(std::shared_ptr<DB> pool, std::unique_ptr<sqlite::Database> db) noexcept
    : pool_(std::move(pool)), db_(std::move(db)) {}

DB::Conn::Conn(Conn&& o) noexcept : pool_(std::move(o.pool_)), db_(std::move(o.db_)) {}

DB::Conn::~Conn() {
  if (pool_ && db_) pool_->Release(std::move(db_));
}

base::Result<DB::Conn> DB::Acquire(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<sqlite::Database> db;
  {
    std::unique_lock lock(mu_);
    SONAVEL_RETURN_IF_ERROR(
        freed_.Wait(ctx, lock, [&] { return closed_ || !idle_.empty() || open_ < maxConns_; }));
    if (closed_) return ErrDBClosed;
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // reserved now, opened below without the lock
    }
  }
  if (!db) {
    // A lease is used by one thread at a time, so the connection needs no
    // lock of its own (SQLite's per-call mutex). The snapshot is never
    // written while open: it is read through a memory map rather than a
    // read call per page, one map for all the pool's connections: a map
    // each would keep the pages every one of them touched resident again.
    auto opened = sqlite::Database::Open(
        path_, {.flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                .pragmas = {"PRAGMA query_only = 1", "PRAGMA trusted_schema = 0",
                            "PRAGMA mmap_size = 268435456"},
                .shareMap = true});
    if (!opened) {
      std::scoped_lock lock(mu_);
      --open_;
      freed_.NotifyOne();
      return opened.error();
    }
    db = std::make_unique<sqlite::Database>(std::move(*opened));
  }
  db->SetProgressHandler(kProgressSteps, [ctx] { return ctx.Done(); });
  return Conn(self_.lock(), std::move(db));
}

void DB::Release(std::unique_ptr<sqlite::Database> db) {
  db->SetProgressHandler(0, {});
  std::unique_lock lock(mu_);
  if (closed_) {
    --open_;
    lock.unlock();
    base::Ignore(db->Close());
    return;
  }
  idle_.push_back(std::move(db));
  freed_.NotifyOne();
}

base::Result<void> DB::Close() {
  std::vector<std::unique_ptr<sqlite::Database>> idle;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    freed_.NotifyAll();
  }
  base::Result<void> first;
  for (auto& c : idle) {
    auto r = c->Close();
    if (!r && first) first = r;
  }
  return first;
}

bool DB::Closed() const {
  std::scoped_lock lock(mu_);
  return closed_;
}

base::Result<bool> CheckStep(const base::Context& ctx, base::Result<bool> step) {
  if (!step && ctx.Done()) return ctx.Err();
  return step;
}

}  // namespace sonavel::catalog
