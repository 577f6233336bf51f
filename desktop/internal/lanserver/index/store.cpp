/*
 * Keeps the published revisions of the index on disk and hands out read access to the current one.
 * Store::Rebuild builds into a temporary file, renames it, checks it with openRevision and swaps
 * it in under the lock. Acquire gives readers a counted Lease on a Snapshot, whose DB pools the
 * connections. The last reference to a replaced snapshot closes the pool and deletes the file, so
 * a rebuild does not disturb readers of the old revision. Building and opening run outside the
 * locks.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "lanserver/index/index.h"
#include "lanserver/index/rank.h"

namespace sonavel::lanserver::index {
namespace {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;

// The revision a published file name carries ("index-12.db"), or 0.
int64_t RevisionOfName(std::string_view name) {
  constexpr std::string_view kPrefix = "index-", kSuffix = ".db";
  // "index-12.db" has 11 characters against 9 for prefix and suffix, leaving "12"; a name with
  // nothing between them is refused here.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return 0;
  }
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  int64_t n = 0;
  for (char c : digits) {
    // from_chars would accept a leading minus, so anything but digits is refused first. A number
    // too large for int64_t fails below and also gives 0.
    if (c < '0' || c > '9') return 0;
  }
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return n > 0 ? n : 0;
}

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

base::Error fsError(std::string_view what, const base::Error& cause) {
  return base::Errorf("index: {}: {}", what, base::files::WithoutPath(cause));
}

// ---- connections ----

base::Result<std::shared_ptr<DB>> DB::Open(const std::string& path) {
  std::shared_ptr<DB> db(new DB(path));
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Database first,
      sqlite::Database::OpenImmutable(
          path, {.pragmas = {"PRAGMA query_only = 1", "PRAGMA trusted_schema = 0"}}));
  SONAVEL_RETURN_IF_ERROR(RegisterRanking(first));
  db->idle_.push_back(std::make_unique<sqlite::Database>(std::move(first)));
  db->open_ = 1;
  return db;
}

DB::~DB() = default;

DB::Conn::Conn(Conn&& o) noexcept : pool_(o.pool_), db_(std::move(o.db_)) {}

DB::Conn::~Conn() {
  // A moved-from Conn holds no database and has nothing to give back.
  if (db_) pool_->Put(std::move(db_));
}

// Lends an idle connection, or opens a new one while fewer than kMaxOpen exist; otherwise waits
// until one is returned, the pool closes or ctx ends.
base::Result<DB::Conn> DB::Get(const base::Context& ctx) {
  std::unique_ptr<sqlite::Database> db;
  {
    std::unique_lock l(mu_);
    SONAVEL_RETURN_IF_ERROR(
        freed_.Wait(ctx, l, [&] { return closed_ || !idle_.empty() || open_ < kMaxOpen; }));
    if (closed_) return ErrClosed;
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // The slot is reserved under the lock before the file is opened outside it, so concurrent
      // callers cannot together pass kMaxOpen. A failed open gives the slot back and wakes a
      // waiter.
      ++open_;
    }
  }
  if (!db) {
    base::Result<sqlite::Database> opened = sqlite::Database::OpenImmutable(
        path_, {.pragmas = {"PRAGMA query_only = 1", "PRAGMA trusted_schema = 0"}});
    if (opened) {
      if (base::Result<void> r = RegisterRanking(*opened); !r) opened = r.error();
    }
    if (!opened) {
      std::scoped_lock l(mu_);
      --open_;
      freed_.NotifyOne();
      return opened.error();
    }
    db = std::make_unique<sqlite::Database>(std::move(*opened));
  }
  if (ctx.Done()) {
    Put(std::move(db));
    return ctx.Err();
  }
  // SQLite calls this about every 1000 virtual machine steps, and a true result interrupts the
  // statement; this ties running queries to ctx.
  db->SetProgressHandler(1000, [ctx] { return ctx.Done(); });
  return Conn(this, std::move(db));
}

void DB::Put(std::unique_ptr<sqlite::Database> db) {
  // The handler holds the last borrower's context and would otherwise stop the next borrower's
  // queries.
  db->SetProgressHandler(0, {});
  // Declared before the lock so that it is destroyed after it: the connection is then closed with
  // mu_ free. CloseAll does the same.
  std::unique_ptr<sqlite::Database> drop;
  std::scoped_lock l(mu_);
  if (closed_) {
    drop = std::move(db);
    --open_;
  } else {
    idle_.push_back(std::move(db));
  }
  freed_.NotifyOne();
}

void DB::CloseAll() {
  std::vector<std::unique_ptr<sqlite::Database>> drop;
  std::scoped_lock l(mu_);
  closed_ = true;
  // Lent connections stay counted; Put closes each when it comes back.
  open_ -= idle_.size();
  drop = std::move(idle_);
  idle_.clear();
  freed_.NotifyAll();
}

// ---- snapshots and leases ----

base::Error Snapshot::Unref() {
  int64_t n = refs_.fetch_sub(1) - 1;
  if (n < 0) return ErrRefsBelowZero;
  if (n == 0) {
    db_->CloseAll();
    if (!keep_) RemoveQuietly(path_);
  }
  return {};
}

Lease::~Lease() {
  if (snap_) base::Ignore(Release());
}

base::Error Lease::Release() {
  // The exchange lets exactly one call drop the reference, so an explicit Release followed by the
  // destructor counts once.
  if (done_.exchange(true)) return ErrReleasedTwice;
  return snap_->Unref();
}

base::Result<std::shared_ptr<Snapshot>> openRevision(const fs::path& path, int64_t rev) {
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, DB::Open(path.string()));
  std::string schema, revision, tracks;
  bool readable = false;
  {
    base::Result<DB::Conn> c = db->Get(base::Context::Background());
    if (c) {
      base::Result<sqlite::Statement> st = (*c)->Prepare("SELECT key, value FROM meta");
      if (st) {
        readable = true;
        for (;;) {
          base::Result<bool> row = st->Step();
          if (!row) {
            readable = false;
            break;
          }
          if (!*row) break;
          if (st->ColumnType(0) != sqlite::Type::kText ||
              st->ColumnType(1) != sqlite::Type::kText) {
            continue;
          }
          std::string k = st->ColumnText(0);
          if (k == "schema_version") schema = st->ColumnText(1);
          if (k == "revision") revision = st->ColumnText(1);
          if (k == "track_count") tracks = st->ColumnText(1);
        }
      }
    }
  }
  // A file is refused when its meta names another revision than the caller took from the file
  // name. An unreadable track_count only sets the count to 0.
  if (!readable || schema != kSchemaVersion || revision != std::to_string(rev)) {
    db->CloseAll();
    return base::Error::New(fmt::format("index: revision {} fails the checks", rev));
  }
  int64_t trackCount = 0;
  auto [p, ec] = std::from_chars(tracks.data(), tracks.data() + tracks.size(), trackCount);
  if (ec != std::errc() || p != tracks.data() + tracks.size() || tracks.empty()) trackCount = 0;
  return std::shared_ptr<Snapshot>(new Snapshot(std::move(db), rev, trackCount, path));
}

// ---- the store ----

base::Result<std::unique_ptr<Store>> Store::Open(const fs::path& folder, base::Clock& clock) {
  if (base::Result<void> r = base::files::MkdirAll(folder, 0700); !r) {
    return fsError("create the index folder", r.error());
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    return fsError("set the index folder mode", base::files::SysErrno(errno));
  }
  std::vector<std::pair<int64_t, fs::path>> kept;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".tmp")) {
      RemoveQuietly(it->path());  // a build that a crash interrupted
      continue;
    }
    if (int64_t rev = RevisionOfName(name); rev > 0) kept.emplace_back(rev, it->path());
  }
  if (ec) return fsError("read the index folder", base::files::SysErrno(ec.value()));
  std::unique_ptr<Store> s(new Store(folder, clock));
  // Newest first: the first file that opens becomes current, and the rest, including newer ones
  // that failed, are deleted. lastRev_ takes the highest number even if that file is invalid, so
  // the number is not used again.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (!kept.empty()) s->lastRev_ = kept.front().first;
  for (const auto& [rev, path] : kept) {
    if (!s->current_) {
      if (base::Result<std::shared_ptr<Snapshot>> snap = openRevision(path, rev)) {
        s->current_ = std::move(*snap);
        continue;
      }
    }
    RemoveQuietly(path);
  }
  return s;
}

Store::~Store() { Close(); }

fs::path Store::PathOf(int64_t rev) const { return folder_ / fmt::format("index-{}.db", rev); }

std::optional<Lease> Store::Acquire() {
  std::scoped_lock l(mu_);
  if (!current_) return std::nullopt;
  current_->refs_.fetch_add(1);
  return Lease(current_);
}

Info Store::Info() const {
  std::scoped_lock l(mu_);
  index::Info i;
  if (current_) {
    i.Revision = current_->Revision();
    i.TrackCount = current_->TrackCount();
  }
  // A failed build shows only while there is no current revision; otherwise the state goes back to
  // "ready".
  i.State = building_ ? "rebuilding" : current_ ? "ready" : failed_ ? "error" : "empty";
  return i;
}

BuildOutcome Store::Rebuild(const base::Context& ctx, const Source& src, const Files& files) {
  std::shared_ptr<Snapshot> prev;
  int64_t rev = 0, prevTracks = 0;
  {
    std::scoped_lock l(mu_);
    if (closed_) return {{}, ErrClosed};
    if (building_) return {{}, ErrBusy};
    building_ = true;
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // Follows the clock but always grows: with lastRev_ at 1000 and the clock at 1000 or 10, it is
    // 1001. A failed build uses up its number too.
    rev = std::max(lastRev_ + 1, now);
    lastRev_ = rev;
    if (current_) {
      // This reference keeps the previous revision's file and pool in place for build, even if
      // Close runs meanwhile.
      current_->refs_.fetch_add(1);
      prev = current_;
      prevTracks = current_->TrackCount();
    }
  }
  const fs::path final = PathOf(rev);
  fs::path tmp = final;
  tmp += ".tmp";

  BuildOutcome out;
  {
    std::optional<DB::Conn> prevConn;
    if (prev) {
      if (base::Result<DB::Conn> c = prev->Pool().Get(ctx)) prevConn.emplace(std::move(*c));
    }
    out = build(ctx, tmp, rev, src, files, prevConn ? &**prevConn : nullptr, clock_);
  }
  if (prev) base::Ignore(prev->Unref());

  base::Error err = out.Err;
  // A song database that reads as empty must not replace an index that has tracks.
  if (!err && out.Stats.Reader.Songs == 0 && prevTracks > 0) err = ErrEmptyDatabase;
  if (!err && ::rename(tmp.c_str(), final.c_str()) != 0) {
    err = fsError("publish the index file", base::files::SysErrno(errno));
  }
  std::shared_ptr<Snapshot> snap;
  if (!err) {
    base::Result<std::shared_ptr<Snapshot>> opened = openRevision(final, rev);
    if (opened) {
      snap = std::move(*opened);
    } else {
      err = opened.error();
      RemoveQuietly(final);
    }
  }
  RemoveQuietly(tmp);

  std::shared_ptr<Snapshot> old;
  {
    std::scoped_lock l(mu_);
    building_ = false;
    // Close may have run during the build; without this check a closed store would get a current
    // revision again.
    if (!err && closed_) err = ErrClosed;
    if (err) {
      failed_ = current_ == nullptr;
    } else {
      old = std::move(current_);
      current_ = snap;
      failed_ = false;
    }
  }
  if (err) {
    // This snapshot never became current, so dropping its only reference deletes the new file.
    if (snap) base::Ignore(snap->Unref());
    out.Err = base::files::WithoutPath(err);
    return out;
  }
  if (old) base::Ignore(old->Unref());
  out.Err = {};
  return out;
}

void Store::Close() {
  std::shared_ptr<Snapshot> snap;
  {
    std::scoped_lock l(mu_);
    snap = std::move(current_);
    current_ = nullptr;
    closed_ = true;
  }
  if (snap) {
    // Set before Unref so that whichever reference goes last, even that of an outstanding lease,
    // leaves the file for the next Open.
    snap->keep_ = true;
    base::Ignore(snap->Unref());
  }
}

}  // namespace sonavel::lanserver::index
