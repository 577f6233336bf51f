// Opening, checking, migrating and writing a library file.

#include "library/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/format.h"
#include "contracts/flakeid/flakeid.h"
#include "ids/ids.h"
#include "library/busy.h"
#include "library/internal.h"
#include "library/leaving.h"
#include "library/ledger_internal.h"
#include "library/sqlutil.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;
namespace fs = std::filesystem;

namespace {

// Read-write connections: WAL journaling, NORMAL synchronisation, foreign
// keys; every handle a store keeps has the busy timeout.
sqlite::OpenOptions ReadWriteOptions() {
  return {.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
          .busyTimeout = kBusyTimeout,
          .pragmas = {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                      "PRAGMA foreign_keys = ON"}};
}

// Whether the system says the file does not exist (any other answer, an
// error included, counts as existing, so the probe gets to look at it).
bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

base::Result<void> Migrate(Tx& tx, const std::vector<MigrationStep>& steps,
                           const std::string& path) {
  sqlite::Database& db = tx.db;
  auto current = db.UserVersion();
  if (!current) return base::Errorf("{}: {}", ErrNotHealthy, current.error());
  const int64_t newest = steps.empty() ? 0 : steps.back().version;
  if (*current > newest) {
    return base::Errorf("{} (schema {}, this app knows {})", ErrNewerSchema, *current, newest);
  }
  if (*current == newest) return base::Ok();
  if (*current > 0 && !path.empty()) {
    std::string backup = fmt::format("{}.bak-v{}", path, *current);
    ::unlink(backup.c_str());  // a stale backup of the same version; failure is harmless
    if (auto r = Exec(db, "VACUUM INTO ?", backup); !r) {
      return base::Errorf("{}: backup: {}", ErrMigrationFailed, r.error());
    }
  }
  auto txn = sqlite::Transaction::Begin(db, sqlite::TxMode::kImmediate);
  if (!txn) return base::Errorf("{}: {}", ErrMigrationFailed, txn.error());
  for (const MigrationStep& step : steps) {
    if (step.version <= *current) continue;
    base::Result<void> r = base::Ok();
    if (!step.sql.empty()) r = db.Exec(step.sql);
    if (r && step.fn) r = step.fn(tx);
    // The version is a number of the program, never input.
    if (r) r = db.Exec(fmt::format("PRAGMA user_version = {}", step.version));
    if (!r) return base::Errorf("{}: step {}: {}", ErrMigrationFailed, step.version, r.error());
  }
  if (auto r = txn->Commit(); !r) return base::Errorf("{}: {}", ErrMigrationFailed, r.error());
  return base::Ok();
}

}  // namespace

sqlite::OpenOptions ReadOnlyOptions() {
  return {.flags = SQLITE_OPEN_READONLY,
          .busyTimeout = kBusyTimeout,
          .pragmas = {"PRAGMA foreign_keys = ON"}};
}

// ---- Opening ----

Store::Store(StoreOptions opts)
    : clock_(opts.clock ? *opts.clock : base::SystemClock()),
      newID_(opts.newID ? std::move(opts.newID)
                        : IDFunc([](std::string_view p) { return ids::New(p); })),
      ledger_(accountLedger()) {}

Store::~Store() { base::Ignore(Close()); }

base::Result<void> probe(const fs::path& path) {
  auto db = sqlite::Database::Open(path.string(), ReadOnlyOptions());
  if (!db) return base::Errorf("{}: {}", ErrNotHealthy, db.error());
  auto version = db->UserVersion();
  if (!version) return base::Errorf("{}: {}", ErrNotHealthy, version.error());
  auto st = db->Prepare("PRAGMA quick_check");
  base::Error readErr;
  std::string text;
  if (!st) {
    readErr = st.error();
  } else if (auto row = st->Step(); !row) {
    readErr = row.error();
  } else if (*row) {
    text = st->ColumnText(0);
  }
  if (text == "ok" && !readErr) return base::Ok();
  return base::Errorf("{}: quick_check {} {}", ErrNotHealthy, base::Q(text),
                      readErr ? readErr.Text() : std::string("<nil>"));
}

namespace {

// Keeps the store readable after a failed open: the file in its present
// state, when it has a schema at all.
void ReadOnlyFallback(ConnPtr& conn, base::Error& ro, const std::string& path, base::Error reason) {
  ro = std::move(reason);
  auto db = sqlite::Database::Open(path, ReadOnlyOptions());
  if (!db) return;
  auto version = db->UserVersion();
  if (version && *version > 0) conn = std::make_shared<Conn>(std::move(*db));
}

}  // namespace

Opened Open(const fs::path& path, StoreOptions opts) {
  return OpenWith(path, Steps(), std::move(opts));
}

Opened OpenWith(const fs::path& path, const std::vector<MigrationStep>& steps, StoreOptions opts) {
  const bool probed = opts.probed;
  std::unique_ptr<Store> s(new Store(std::move(opts)));
  std::scoped_lock lock(s->mu_);
  if (path.empty()) {
    auto db = sqlite::Database::Open(
        ":memory:", {.busyTimeout = kBusyTimeout, .pragmas = {"PRAGMA foreign_keys = ON"}});
    if (!db) return {nullptr, db.error()};
    s->conn_ = std::make_shared<Conn>(std::move(*db));
    auto guard = s->conn_->Lock();
    Tx tx(*guard.DB(), *s);
    if (auto r = Migrate(tx, steps, ""); !r) {
      s->ro_ = r.error();
      return {std::move(s), r.error()};
    }
    return {std::move(s), {}};
  }

  const std::string file = path.string();
  if (path.has_parent_path()) {
    if (auto r = base::files::MkdirAll(path.parent_path(), 0700); !r) {
      s->ro_ = base::Errorf("{}: {}", ErrReadOnly, r.error());
      return {std::move(s), r.error()};
    }
  }
  s->path_ = file;
  if (!probed && !Missing(file)) {
    if (auto r = probe(path); !r) {
      ReadOnlyFallback(s->conn_, s->ro_, file, r.error());
      return {std::move(s), r.error()};
    }
  }
  auto db = sqlite::Database::Open(file, ReadWriteOptions());
  if (!db) {
    base::Error e = base::Errorf("{}: {}", ErrNotHealthy, db.error());
    ReadOnlyFallback(s->conn_, s->ro_, file, e);
    return {std::move(s), e};
  }
  s->conn_ = std::make_shared<Conn>(std::move(*db));
  {
    auto guard = s->conn_->Lock();
    Tx tx(*guard.DB(), *s);
    if (auto r = Migrate(tx, steps, file); !r) {
      s->ro_ = r.error();
      return {std::move(s), r.error()};
    }
  }
  // What the last quit could not write: one try that does not wait, so a
  // file still locked holds up no start; the next write that lands takes
  // it then, and reads see it meanwhile.
  s->loadUnsavedLocked();
  if (!s->unsaved_.empty()) {
    base::Error busy;
    // A failure keeps them for the next write.
    base::Ignore(s->writeLocked([](Tx&) { return base::Ok(); }, busy));
  }
  return {std::move(s), {}};
}

// ---- State ----

base::Result<void> Store::Close() {
  std::scoped_lock lock(mu_);
  if (!conn_) return base::Ok();
  ConnPtr c = std::move(conn_);
  conn_.reset();
  return c->Close();
}

base::Error Store::ReadOnly() const {
  std::scoped_lock lock(mu_);
  return ro_;
}

ConnPtr Store::StatsDB() const {
  std::scoped_lock lock(mu_);
  return conn_;
}

std::string Store::Path() const {
  std::scoped_lock lock(mu_);
  return path_;
}

std::string Store::stamp() const {
  return tstr(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now()));
}

std::string Tx::Stamp() const { return store.stamp(); }

base::Result<std::string> Tx::NewID(std::string_view prefix) const { return store.newID_(prefix); }

std::shared_ptr<PodcastPort> Tx::Podcasts() const { return store.podcastPort(); }

base::Result<sqlite::Statement*> Tx::Cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    SONAVEL_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare(sql));
    it = cache_.emplace(std::string(sql), std::move(st)).first;
  } else {
    SONAVEL_RETURN_IF_ERROR(it->second.Reset());
    SONAVEL_RETURN_IF_ERROR(it->second.ClearBindings());
  }
  return &it->second;
}

// ---- Writes ----

base::Result<void> Store::writableLocked() const {
  if (ro_) return base::Errorf("{}: {}", ErrReadOnly, ro_.Text());
  if (!conn_) return base::Errorf("{}: closed", ErrReadOnly);
  return base::Ok();
}

base::Result<void> Store::write(const TxFn& fn) {
  bool queued = false;
  base::Result<void> r =
      untilFree([&](base::Error& busy) { return writeLocked(fn, busy, &queued); });
  // A committed local change for the account wakes account sync here, once
  // for every kind of routed write, so that no caller has to remember it.
  // After the mutex is released: the observer may read the store.
  if (r && queued) {
    if (auto obs = localObs_.load()) (*obs)();
  }
  return r;
}

base::Result<void> Store::direct(const std::function<base::Result<void>(sqlite::Database&)>& fn) {
  // SQLite's own wait for the lock is off for the run; a run refused as
  // busy changed nothing it cannot do again.
  return untilFree([&](base::Error& busy) -> std::optional<base::Result<void>> {
    auto guard = conn_->Lock();
    sqlite::Database* db = guard.DB();
    if (db == nullptr) return base::Errorf("{}: closed", ErrReadOnly);
    SONAVEL_RETURN_IF_ERROR(db->SetBusyTimeout(std::chrono::milliseconds(0)));
    base::Result<void> r = fn(*db);
    base::Result<void> restored = db->SetBusyTimeout(kBusyTimeout);
    if (r || !base::Is(r.error(), sqlite::ErrBusy)) {
      if (!restored && r) return restored.error();
      return r;
    }
    busy = r.error();
    return std::nullopt;
  });
}

base::Result<void> Store::untilFree(
    const std::function<std::optional<base::Result<void>>(base::Error& busy)>& once) {
  // Another connection (a probe, a second program, a sqlite3 shell) may hold
  // the file's write lock for long. SQLite's own wait for it would keep the
  // mutex the whole time and hold up every read of this store (start-up's,
  // the panel's, the quit's) behind one background write; so the wait
  // happens here, between tries, with the mutex let go. Every try still
  // runs whole under the mutex, and the run as a whole still gives up with
  // the busy error after the busy timeout, or soon after the quit began
  // (library/leaving.h).
  const auto giveUp = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    const auto late = std::min(giveUp, LeavingBy());
    base::Error busy;
    {
      std::scoped_lock lock(mu_);
      SONAVEL_RETURN_IF_ERROR(writableLocked());
      if (std::optional<base::Result<void>> done = once(busy)) return *std::move(done);
    }
    if (std::chrono::steady_clock::now() >= late) return busy;
    std::this_thread::sleep_for(kLockedPause);
  }
}

std::optional<base::Result<void>> Store::writeLocked(const TxFn& fn, base::Error& busy,
                                                     bool* queued) {
  if (!conn_) return base::Errorf("{}: closed", ErrReadOnly);
  auto guard = conn_->Lock();
  sqlite::Database* db = guard.DB();
  if (db == nullptr) return base::Errorf("{}: closed", ErrReadOnly);
  // IMMEDIATE takes the write lock at once, so a busy file fails before the
  // first read instead of at a lock upgrade that cannot wait.
  auto txn = BeginWriteNow(*db);
  if (!txn) {
    if (!base::Is(txn.error(), sqlite::ErrBusy)) return txn.error();
    busy = txn.error();
    return std::nullopt;
  }
  Tx tx(*db, *this);
  // Setting writes the last quit cut short go first, so that what `fn`
  // writes wins; they land with it or not at all. Read again: another
  // store of the same file may have written them since.
  if (!unsaved_.empty()) loadUnsavedLocked();
  if (auto r = applyUnsavedTx(tx); !r) return r;
  if (auto r = fn(tx); !r) return r;
  SONAVEL_RETURN_IF_ERROR(txn->Commit());
  if (queued) *queued = tx.queuedIntent;
  if (!unsaved_.empty()) {
    unsaved_.clear();
    // A side file left behind is written again by the next open, no harm.
    base::Ignore(saveUnsavedLocked());
  }
  return base::Ok();
}

base::Result<void> insertMeta(Store& s, std::string_view key, std::string_view value) {
  return s.write([&](Tx& tx) {
    return Exec(tx.db, "INSERT INTO library_meta(key, value) VALUES (?, ?)", key, value);
  });
}

base::Result<void> SyncLedger::Write(Store& s, const std::function<base::Result<void>(Tx&)>& fn) {
  return s.write(fn);
}

// ---- Routing ----

void Store::SetSyncLedger(std::shared_ptr<SyncLedger> ledger) { ledger_.store(std::move(ledger)); }

void Store::AttachSyncSession(const SyncSession& s) {
  route_.store(std::make_shared<const SyncSession>(s));
  if (auto l = ledger()) l->RouteChanged(*this);
}

void Store::DetachSyncSession() {
  route_.store(nullptr);
  if (auto l = ledger()) l->RouteChanged(*this);
}

std::optional<SyncSession> Store::Route() const {
  auto r = route_.load();
  if (!r) return std::nullopt;
  return *r;
}

std::shared_ptr<const SyncSession> Store::routed() const { return route_.load(); }

std::shared_ptr<const SyncSession> Store::routedFor(std::string_view stationID) const {
  auto r = route_.load();
  if (!r || !validStationRefID(stationID)) return nullptr;
  return r;
}

void Store::OnPartitionSwitch(std::function<void()> observer) {
  if (!observer) {
    switchObs_.store(nullptr);
    return;
  }
  switchObs_.store(std::make_shared<const std::function<void()>>(std::move(observer)));
}

base::Result<std::function<base::Result<void>()>> Store::SwitchPartition(Store& other) {
  if (&other == this) return ErrPartitionMismatch;
  ConnPtr previous;
  {
    std::scoped_lock first(mu_);
    std::scoped_lock second(other.mu_);
    if (!other.conn_) return ErrPartitionMismatch;
    previous = std::move(conn_);
    conn_ = std::move(other.conn_);
    other.conn_.reset();
    path_ = other.path_;
    ro_ = other.ro_;
    // What the quit left unsaved belongs to the file: the previous file's
    // stays in its side file for its next open.
    unsaved_ = std::exchange(other.unsaved_, {});
    route_.store(nullptr);
  }
  if (auto l = ledger()) l->RouteChanged(*this);
  if (auto obs = switchObs_.load()) (*obs)();
  return std::function<base::Result<void>()>([previous]() -> base::Result<void> {
    if (!previous) return base::Ok();
    return previous->Close();
  });
}

// ---- Identifiers ----

bool validStationRefID(std::string_view id) {
  return contracts::flakeid::Valid("st", id) || contracts::flakeid::Valid("cs", id);
}

}  // namespace sonavel::library
