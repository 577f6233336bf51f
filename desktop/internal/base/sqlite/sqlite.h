// A small RAII layer over the SQLite C API.
//
// SQL is never built from input: every statement's text is fixed in the
// program, and every value, whatever its source, is bound as a parameter.
// `Exec` takes fixed SQL only (schema scripts, pragmas); anything carrying a
// value goes through `Prepare` and the Bind functions.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto db, sqlite::Database::Open(path, {
//       .pragmas = {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL"}}));
//   SONAVEL_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::Begin(db, sqlite::TxMode::kImmediate));
//   SONAVEL_ASSIGN_OR_RETURN(auto st, db.Prepare("INSERT INTO show(id, title) VALUES(?, :title)"));
//   SONAVEL_RETURN_IF_ERROR(st.BindInt64(1, id));
//   SONAVEL_RETURN_IF_ERROR(st.BindText(":title", title));
//   SONAVEL_RETURN_IF_ERROR(st.Run());
//   SONAVEL_RETURN_IF_ERROR(tx.Commit());   // leaving the scope without it rolls back
//
// Errors: every failure is a `SqliteError` value (result code, extended code,
// SQLite's message) inside the `Error`; its text is "sqlite: " + message.
// The sentinels below are its causes where they fit, so callers write
// `Is(err, sqlite::ErrBusy)`.
//
// Threads: a Database and its Statements are used by one thread at a time
// (the caller serialises); only `Interrupt` may be called from any thread.
// Statements and Transactions refer to their Database, which must outlive
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sonavel::base::sqlite {

// SQLITE_BUSY / SQLITE_LOCKED: another connection holds the lock past the
// busy timeout.
inline const ErrorId ErrBusy{"sqlite: database is locked"};
// SQLITE_CONSTRAINT: a UNIQUE, NOT NULL, CHECK or foreign-key rule refused.
inline const ErrorId ErrConstraint{"sqlite: constraint failed"};
// SQLITE_CORRUPT / SQLITE_NOTADB: the file is damaged or not a database.
inline const ErrorId ErrCorrupt{"sqlite: file is not a database"};
// SQLITE_INTERRUPT: Interrupt() or the progress handler stopped the statement.
inline const ErrorId ErrInterrupted{"sqlite: interrupted"};
// A named parameter the statement does not have, or a column out of range.
inline const ErrorId ErrRange{"sqlite: no such parameter or column"};

// The failure of one SQLite call.
struct SqliteError {
  int Code = 0;          // primary result code (SQLITE_BUSY…)
  int ExtendedCode = 0;  // extended code (SQLITE_CONSTRAINT_UNIQUE…)
  std::string Message;   // SQLite's own message
  std::string Text() const { return "sqlite: " + Message; }
  // The sentinel matching Code, or no error.
  Error Unwrap() const;
};

// The fundamental type of a column value.
enum class Type { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

class Database;

// A prepared statement. Move-only; finalized when destroyed.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds by 1-based index, or by name with its prefix (":name", "@name",
  // "$name"). Text and blobs are copied, so the argument may go away; both
  // may hold NUL bytes. Errors: ErrRange for an unknown index or name.
  Result<void> BindInt64(int index, int64_t v);
  Result<void> BindDouble(int index, double v);
  Result<void> BindText(int index, std::string_view v);
  Result<void> BindBlob(int index, std::string_view v);
  Result<void> BindNull(int index);
  Result<void> BindInt64(std::string_view name, int64_t v);
  Result<void> BindDouble(std::string_view name, double v);
  Result<void> BindText(std::string_view name, std::string_view v);
  Result<void> BindBlob(std::string_view name, std::string_view v);
  Result<void> BindNull(std::string_view name);

  // Runs to the next row: true when a row is ready, false when done.
  // Errors: SqliteError with ErrBusy, ErrConstraint, ErrCorrupt, ErrInterrupted…
  Result<bool> Step();
  // Steps to the end, ignoring rows (INSERT, UPDATE, DELETE, DDL).
  Result<void> Run();
  // Rewinds for another run; bindings stay. The statement must be reset
  // before it is stepped again after an error or after its last row.
  Result<void> Reset();
  Result<void> ClearBindings();

  // Column reads of the current row, 0-based. Out-of-range columns read as
  // NULL (SQLite's rule). Text and blobs are copied out.
  int ColumnCount() const;
  Type ColumnType(int col) const;
  bool ColumnIsNull(int col) const { return ColumnType(col) == Type::kNull; }
  int64_t ColumnInt64(int col) const;
  double ColumnDouble(int col) const;
  std::string ColumnText(int col) const;
  std::string ColumnBlob(int col) const;

  sqlite3_stmt* Handle() const noexcept { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  Result<int> IndexOf(std::string_view name) const;
  Result<void> Check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct OpenOptions {
  // sqlite3_open_v2 flags; SQLITE_OPEN_URI is always removed and a path
  // beginning "file:" is read as a relative file name, so the path is always
  // a plain file name. 0 means read-write, create when missing.
  int flags = 0;
  // How long a statement waits for another connection's lock before ErrBusy.
  std::chrono::milliseconds busyTimeout{5000};
  // Fixed statements run in order right after opening, e.g.
  // "PRAGMA foreign_keys = ON". A failing one fails the open.
  std::vector<std::string> pragmas;
  // With SQLITE_OPEN_READONLY in `flags`: every connection opened so to the
  // same file reads it through one memory map, instead of each mapping (and
  // keeping resident) a copy of its own once "PRAGMA mmap_size" lets SQLite
  // map. The file must not change while any such connection is open: it is
  // read without locks and a journal beside it is not rolled back. A file in
  // WAL mode is opened as without this.
  bool shareMap = false;
};

// A database connection. Move-only; closed when destroyed.
class Database {
 public:
  // Opens `path` (":memory:" for a private in-memory database). Errors:
  // SqliteError (ErrCorrupt shows only at the first read, not here).
  static Result<Database> Open(const std::string& path, const OpenOptions& opts = {});
  // Opens the file at `path` read-only and immutable: SQLite takes no lock
  // and never looks for a journal, so the file must not change while any
  // connection has it open. The path goes into a "file:" URI built here
  // (FileURI with "immutable" = "1" and "mode" = "ro"), so no character of
  // it can add a URI parameter; opts.flags is ignored. Errors: SqliteError.
  static Result<Database> OpenImmutable(const std::string& path, const OpenOptions& opts = {});

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs fixed SQL text, which may hold several statements; rows are
  // dropped. Never pass text that holds a value from outside.
  Result<void> Exec(std::string_view sql);
  // Compiles one statement. Errors: SqliteError (syntax, unknown table…).
  Result<Statement> Prepare(std::string_view sql);

  Result<void> SetBusyTimeout(std::chrono::milliseconds t);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // True while a transaction is open on this connection.
  bool InTransaction() const;

  // "PRAGMA user_version": the schema version kept in the file's header.
  Result<int64_t> UserVersion();
  Result<void> SetUserVersion(int64_t v);

  // Calls `shouldStop` about every `instructions` virtual-machine steps of
  // whatever statement runs; returning true stops that statement with
  // ErrInterrupted. One handler per connection: a new call replaces it, an
  // empty function removes it. Called on the thread running the statement.
  void SetProgressHandler(int instructions, std::function<bool()> shouldStop);
  // Stops the statement running now, from any thread (ErrInterrupted).
  void Interrupt();

  // Opened with OpenOptions::shareMap: gives back the pages of the file's
  // map that are resident in this process, for a caller that has just read
  // the whole file and kept what it needs. The pages stay in the system's
  // cache; a later read of any connection maps them again. Nothing for a
  // connection opened otherwise.
  void ReleaseMappedPages();

  // Copies the whole database into a new file at `path` with SQLite's
  // backup API, written beside it under a temporary name and renamed into
  // place, so `path` is either the old file or a complete copy. Errors:
  // SqliteError, a files error for the rename.
  Result<void> BackupTo(const std::string& path);

  // Closes the connection; any unfinalized statement makes this fail with
  // SQLITE_BUSY and leaves the connection open.
  Result<void> Close();

  sqlite3* Handle() const noexcept { return db_; }

 private:
  Database() = default;
  static int OnProgress(void* self);

  sqlite3* db_ = nullptr;
  // Boxed so its address, given to SQLite, survives moves of the Database.
  std::unique_ptr<std::function<bool()>> progress_;
};

// The "file:" URI of a file path: the path with every byte but ASCII
// letters, digits, "-._~/" percent-escaped (upper-case hex), then "?" and
// the parameters in URL query form, sorted by key (repeated keys in their
// order). A relative path is made absolute first.
std::string FileURI(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& params);

enum class TxMode { kDeferred, kImmediate, kExclusive };

// A transaction that rolls back unless committed: leaving its scope by any
// path (an early return, an exception) without Commit undoes its work.
// Move-only; one per connection at a time (no nesting).
class Transaction {
 public:
  // BEGIN, BEGIN IMMEDIATE or BEGIN EXCLUSIVE. kImmediate takes the write
  // lock at once, so a busy database fails here (ErrBusy) rather than at the
  // first write.
  static Result<Transaction> Begin(Database& db, TxMode mode = TxMode::kDeferred);

  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. When it fails (ErrBusy, a deferred constraint) the transaction
  // is rolled back before returning.
  Result<void> Commit();
  Result<void> Rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;  // null once finished
};

}  // namespace sonavel::base::sqlite
