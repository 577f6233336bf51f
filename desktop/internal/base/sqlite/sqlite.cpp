#include "base/sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "base/sqlite/shared_map.h"

namespace sonavel::base::sqlite {
namespace {

Error MakeError(int rc, std::string message) {
  return Error::Of(SqliteError{rc & 0xff, rc, std::move(message)});
}

// The error of a call on `db` that returned `rc`. SQLite keeps the message of
// the connection's last failure; when that is not this call's, the generic
// text for the code is used.
Error ErrorFrom(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) return MakeError(rc, sqlite3_errmsg(db));
  return MakeError(rc, sqlite3_errstr(rc));
}

// SQLite reads a null pointer as SQL NULL even with a zero length.
const char* NonNull(std::string_view v) { return v.data() != nullptr ? v.data() : ""; }

bool OnlySpaceOrComments(const char* p) {
  while (*p != '\0') {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p != '\0' && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      if (end == nullptr) return true;  // an unterminated comment runs to the end
      p = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Error SqliteError::Unwrap() const {
  switch (Code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrBusy;
    case SQLITE_CONSTRAINT:
      return ErrConstraint;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrCorrupt;
    case SQLITE_INTERRUPT:
      return ErrInterrupted;
    case SQLITE_RANGE:
      return ErrRange;
    default:
      return {};
  }
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return Ok();
  return ErrorFrom(db_, rc);
}

Result<int> Statement::IndexOf(std::string_view name) const {
  std::string n(name);
  int i = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (i == 0) return MakeError(SQLITE_RANGE, fmt::format("no such parameter {}", n));
  return i;
}

Result<void> Statement::BindInt64(int index, int64_t v) {
  return Check(sqlite3_bind_int64(stmt_, index, v));
}
Result<void> Statement::BindDouble(int index, double v) {
  return Check(sqlite3_bind_double(stmt_, index, v));
}
Result<void> Statement::BindText(int index, std::string_view v) {
  return Check(
      sqlite3_bind_text64(stmt_, index, NonNull(v), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::BindBlob(int index, std::string_view v) {
  return Check(sqlite3_bind_blob64(stmt_, index, NonNull(v), v.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::BindNull(int index) { return Check(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::BindInt64(std::string_view name, int64_t v) {
  SONAVEL_ASSIGN_OR_RETURN(int i, IndexOf(name));
  return BindInt64(i, v);
}
Result<void> Statement::BindDouble(std::string_view name, double v) {
  SONAVEL_ASSIGN_OR_RETURN(int i, IndexOf(name));
  return BindDouble(i, v);
}
Result<void> Statement::BindText(std::string_view name, std::string_view v) {
  SONAVEL_ASSIGN_OR_RETURN(int i, IndexOf(name));
  return BindText(i, v);
}
Result<void> Statement::BindBlob(std::string_view name, std::string_view v) {
  SONAVEL_ASSIGN_OR_RETURN(int i, IndexOf(name));
  return BindBlob(i, v);
}
Result<void> Statement::BindNull(std::string_view name) {
  SONAVEL_ASSIGN_OR_RETURN(int i, IndexOf(name));
  return BindNull(i);
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return ErrorFrom(db_, rc);
}

Result<void> Statement::Run() {
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return Ok();
  }
}

Result<void> Statement::Reset() {
  // sqlite3_reset repeats the last step's error; that error was reported
  // already, and the statement is rewound all the same.
  sqlite3_reset(stmt_);
  return Ok();
}

Result<void> Statement::ClearBindings() { return Check(sqlite3_clear_bindings(stmt_)); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

Type Statement::ColumnType(int col) const {
  return static_cast<Type>(sqlite3_column_type(stmt_, col));
}

int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::ColumnText(int col) const {
  // Pointer first, then the length: the pointer call may convert the value.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::ColumnBlob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// ---- Database ----

Result<Database> Database::Open(const std::string& path, const OpenOptions& opts) {
  int flags = opts.flags != 0 ? opts.flags : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  flags &= ~SQLITE_OPEN_URI;
  // Debian builds SQLite with URI names on by default, whatever the flags:
  // "./" keeps a relative "file:..." path a plain file name.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation, which makes statements on different connections wait for
  // each other; nothing here reads them. The setting only takes before
  // SQLite initialises itself, so the first open makes it (a refusal, when
  // something else initialised SQLite first, changes nothing).
  static std::once_flag statsOff;
  std::call_once(statsOff, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // After the setting above: finding the default VFS initialises SQLite.
  const char* vfs =
      opts.shareMap && (flags & SQLITE_OPEN_READONLY) != 0 ? internal::SharedMapVfs() : nullptr;
  Database d;
  int rc = sqlite3_open_v2(name.c_str(), &d.db_, flags, vfs);
  if (rc != SQLITE_OK) {
    // The handle exists even on failure (unless out of memory) and holds the message.
    int code = d.db_ ? sqlite3_extended_errcode(d.db_) : rc;
    const char* msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
    return MakeError(code, fmt::format("open {}: {}", path, msg));
  }
  sqlite3_extended_result_codes(d.db_, 1);
  SONAVEL_RETURN_IF_ERROR(d.SetBusyTimeout(opts.busyTimeout));
  for (const std::string& p : opts.pragmas) SONAVEL_RETURN_IF_ERROR(d.Exec(p));
  return d;
}

Result<Database> Database::OpenImmutable(const std::string& path, const OpenOptions& opts) {
  const std::string uri = FileURI(path, {{"immutable", "1"}, {"mode", "ro"}});
  Database d;
  int rc = sqlite3_open_v2(uri.c_str(), &d.db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    int code = d.db_ ? sqlite3_extended_errcode(d.db_) : rc;
    const char* msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
    return MakeError(code, fmt::format("open {}: {}", path, msg));
  }
  sqlite3_extended_result_codes(d.db_, 1);
  SONAVEL_RETURN_IF_ERROR(d.SetBusyTimeout(opts.busyTimeout));
  for (const std::string& p : opts.pragmas) SONAVEL_RETURN_IF_ERROR(d.Exec(p));
  return d;
}

std::string FileURI(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& params) {
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    std::error_code ec;
    std::filesystem::path a = std::filesystem::absolute(path, ec);
    if (!ec) abs = a.string();
  }
  auto escape = [](std::string_view s, bool keepSlash) {
    std::string out;
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
          (keepSlash && c == '/')) {
        out.push_back(ch);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string uri = "file:" + escape(abs, true);
  for (size_t i = 0; i < sorted.size(); ++i) {
    uri += i == 0 ? "?" : "&";
    uri += escape(sorted[i].first, false) + "=" + escape(sorted[i].second, false);
  }
  return uri;
}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), progress_(std::move(o.progress_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    progress_ = std::move(o.progress_);
  }
  return *this;
}

// close_v2 defers the close until forgotten statements are finalized
// instead of leaking the connection.
Database::~Database() { sqlite3_close_v2(db_); }

Result<void> Database::Exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  std::string message = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return MakeError(sqlite3_extended_errcode(db_), std::move(message));
  return Ok();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  std::string text(sql);
  int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size() + 1), &stmt, &tail);
  if (rc != SQLITE_OK) return ErrorFrom(db_, rc);
  Statement st(db_, stmt);
  if (stmt == nullptr) return MakeError(SQLITE_MISUSE, "empty statement");
  // Silently dropping the rest of a multi-statement text would hide a bug.
  if (tail != nullptr && !OnlySpaceOrComments(tail)) {
    return MakeError(SQLITE_MISUSE, fmt::format("more than one statement in {}", Q(text, 60)));
  }
  return st;
}

Result<void> Database::SetBusyTimeout(std::chrono::milliseconds t) {
  int ms = static_cast<int>(std::clamp<int64_t>(t.count(), 0, INT_MAX));
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return ErrorFrom(db_, rc);
  return Ok();
}

int64_t Database::Changes() const { return sqlite3_changes64(db_); }
bool Database::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<int64_t> Database::UserVersion() {
  SONAVEL_ASSIGN_OR_RETURN(Statement st, Prepare("PRAGMA user_version"));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return MakeError(SQLITE_ERROR, "user_version: no row");
  return st.ColumnInt64(0);
}

Result<void> Database::SetUserVersion(int64_t v) {
  // PRAGMA takes no parameters; the value is an integer formatted here,
  // never text from outside. The header field is a signed 32-bit integer.
  if (v < INT32_MIN || v > INT32_MAX) {
    return MakeError(SQLITE_RANGE, fmt::format("user_version {} out of range", v));
  }
  return Exec(fmt::format("PRAGMA user_version = {}", v));
}

int Database::OnProgress(void* fn) {
  try {
    return (*static_cast<std::function<bool()>*>(fn))() ? 1 : 0;
  } catch (...) {
    return 1;  // an exception must not unwind through SQLite: stop the statement
  }
}

void Database::SetProgressHandler(int instructions, std::function<bool()> shouldStop) {
  if (!shouldStop) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  auto boxed = std::make_unique<std::function<bool()>>(std::move(shouldStop));
  sqlite3_progress_handler(db_, std::max(instructions, 1), &Database::OnProgress, boxed.get());
  progress_ = std::move(boxed);
}

void Database::Interrupt() { sqlite3_interrupt(db_); }

void Database::ReleaseMappedPages() {
  sqlite3_file* file = nullptr;
  // Answered by SQLite itself, never by the file's own methods.
  if (db_ != nullptr &&
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK) {
    internal::ReleaseSharedMapPages(file);
  }
}

Result<void> Database::Close() {
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return ErrorFrom(db_, rc);
  db_ = nullptr;
  progress_.reset();
  return Ok();
}

}  // namespace sonavel::base::sqlite
