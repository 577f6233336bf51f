#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/sqlite/sqlite.h"

namespace sonavel::base::sqlite {

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Database& db, TxMode mode) {
  const char* sql = mode == TxMode::kImmediate   ? "BEGIN IMMEDIATE"
                    : mode == TxMode::kExclusive ? "BEGIN EXCLUSIVE"
                                                 : "BEGIN";
  SONAVEL_RETURN_IF_ERROR(db.Exec(sql));
  return Transaction(&db);
}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    Ignore(Rollback());
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { Ignore(Rollback()); }

Result<void> Transaction::Commit() {
  if (db_ == nullptr)
    return Error::Of(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "transaction already finished"});
  Result<void> r = db_->Exec("COMMIT");
  if (!r) {
    // A failed COMMIT (busy, deferred foreign key) leaves the transaction
    // open; finish it so the connection is usable and nothing half-done stays.
    Ignore(Rollback());
    return r;
  }
  db_ = nullptr;
  return Ok();
}

Result<void> Transaction::Rollback() {
  Database* db = std::exchange(db_, nullptr);
  // Some errors (I/O, out of memory, a busy COMMIT in old versions) make
  // SQLite roll back by itself; a second ROLLBACK would fail.
  if (db == nullptr || !db->InTransaction()) return Ok();
  return db->Exec("ROLLBACK");
}

// ---- backup ----

namespace {

std::string TempBeside(const std::filesystem::path& target) {
  unsigned char raw[6];
  sqlite3_randomness(sizeof raw, raw);
  std::string name = fmt::format(".tmp-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", raw[0], raw[1],
                                 raw[2], raw[3], raw[4], raw[5]);
  return (target.parent_path() / name).string();
}

void RemoveWithJournals(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((path + suffix).c_str());
  }
}

Result<void> CopyInto(sqlite3* src, const std::string& dest) {
  // The copy is written by its own connection; it is removed again on failure.
  SONAVEL_ASSIGN_OR_RETURN(Database out, Database::Open(dest));
  sqlite3_backup* b = sqlite3_backup_init(out.Handle(), "main", src, "main");
  if (b == nullptr) {
    return Error::Of(SqliteError{sqlite3_errcode(out.Handle()),
                                 sqlite3_extended_errcode(out.Handle()),
                                 fmt::format("backup: {}", sqlite3_errmsg(out.Handle()))});
  }
  int step = sqlite3_backup_step(b, -1);
  int rc = sqlite3_backup_finish(b);
  if (step != SQLITE_DONE) rc = step;
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    return Error::Of(SqliteError{rc & 0xff, rc, fmt::format("backup: {}", sqlite3_errstr(rc))});
  }
  return out.Close();
}

}  // namespace

Result<void> Database::BackupTo(const std::string& path) {
  std::filesystem::path target(path);
  std::string temp = TempBeside(target);
  Result<void> r = CopyInto(db_, temp);
  if (r && std::rename(temp.c_str(), path.c_str()) != 0) r = files::SysError("rename", temp, errno);
  if (!r) {
    RemoveWithJournals(temp);
    return r;
  }
  std::filesystem::path folder = target.parent_path();
  return files::SyncDir(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace sonavel::base::sqlite
