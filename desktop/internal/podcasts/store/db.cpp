// Opening, migrating and closing the podcast database, and its side files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/unicode/props.h"
#include "podcasts/store/pool.h"
#include "podcasts/store/schema.h"
#include "podcasts/store/store.h"

namespace sonavel::podcasts::store {

namespace sqlite = base::sqlite;
namespace files = base::files;
namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0600;

// Creates `path` empty with mode 0600 when missing; an existing file is
// tightened to 0600. SQLite gives the "-wal" and "-shm" files it makes the
// mode of the database file, so this is what keeps them private too.
base::Result<void> makePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return files::SysError("open", path, errno);
  files::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode) {
    if (::fchmod(fd, kFileMode) != 0) return files::SysError("chmod", path, errno);
  }
  return owned.Close();
}

// Tightens a side file SQLite made earlier (a "-wal" left by an older
// program); a missing one is fine.
void tighten(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode)
    ::chmod(path.c_str(), kFileMode);
}

// The schema version in the file's header, read without opening the file as
// a database (opening it would switch it to write-ahead logging). Nothing
// when the file is missing, empty or not a SQLite file.
std::optional<int64_t> headerVersion(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  files::Fd owned(fd);
  std::array<unsigned char, 100> h{};
  ssize_t n = ::pread(fd, h.data(), h.size(), 0);
  if (n != static_cast<ssize_t>(h.size())) return std::nullopt;
  static constexpr char kMagic[] = "SQLite format 3";
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  uint32_t v = (uint32_t(h[60]) << 24) | (uint32_t(h[61]) << 16) | (uint32_t(h[62]) << 8) | h[63];
  return static_cast<int64_t>(static_cast<int32_t>(v));
}

base::Error versionError(int64_t v) {
  if (v > kSchemaVersion) return ErrNewerSchema;
  return base::Error::New(fmt::format("podcasts store: unknown schema version {}", v));
}

base::Result<void> backup(sqlite::Database& db, const std::string& path, int64_t v) {
  const std::string to = fmt::format("{}.bak-v{}", path, v);
  ::unlink(to.c_str());
  auto run = [&]() -> base::Result<void> {
    // VACUUM INTO writes into an empty file it finds, keeping its mode.
    SONAVEL_RETURN_IF_ERROR(makePrivateFile(to));
    SONAVEL_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("VACUUM INTO ?"));
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, to));
    return st.Run();
  };
  if (auto r = run(); !r) {
    ::unlink(to.c_str());
    return base::Errorf("podcasts store: backup before migration from version {}: {}", v,
                        r.error());
  }
  return base::Ok();
}

base::Result<void> migrate(sqlite::Database& db, const std::string& path) {
  SONAVEL_ASSIGN_OR_RETURN(int64_t v, db.UserVersion());
  if (v == kSchemaVersion) return base::Ok();
  if (v > kSchemaVersion || v < 0) return versionError(v);
  std::vector<std::string_view> scripts;
  if (v == 0) scripts = {schema::kVersion3};
  if (v == 1) scripts = {schema::kMigration2, schema::kMigration3};
  if (v == 2) scripts = {schema::kMigration3};
  if (v != 0) SONAVEL_RETURN_IF_ERROR(backup(db, path, v));
  SONAVEL_ASSIGN_OR_RETURN(sqlite::Transaction tx,
                           sqlite::Transaction::Begin(db, sqlite::TxMode::kImmediate));
  for (std::string_view s : scripts) {
    if (auto r = db.Exec(s); !r) {
      base::Ignore(tx.Rollback());
      return base::Errorf("podcasts store: migration from version {}: {}", v, r.error());
    }
  }
  return tx.Commit();
}

}  // namespace

DB::DB(std::string path, std::unique_ptr<Pool> pool)
    : path_(std::move(path)), pool_(std::move(pool)) {}

DB::~DB() { base::Ignore(Close()); }

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  fs::path p(path);
  if (p.has_parent_path()) SONAVEL_RETURN_IF_ERROR(files::MkdirAll(p.parent_path(), 0700));
  // A newer file is refused before anything could change it.
  if (auto v = headerVersion(path); v && (*v > kSchemaVersion || *v < 0)) {
    return versionError(*v);
  }
  SONAVEL_RETURN_IF_ERROR(makePrivateFile(path));
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<Pool> pool, Pool::Open(path));
  {
    SONAVEL_ASSIGN_OR_RETURN(Pool::Lease lease, pool->Acquire(base::Context::Background()));
    sqlite::Database& db = lease.Db();
    SONAVEL_RETURN_IF_ERROR(migrate(db, path));
    SONAVEL_RETURN_IF_ERROR(db.Exec(schema::kSpeedTable));
    SONAVEL_RETURN_IF_ERROR(db.Exec(schema::kUpNextTable));
  }
  tighten(path + "-wal");
  tighten(path + "-shm");
  return std::unique_ptr<DB>(new DB(path, std::move(pool)));
}

base::Result<void> DB::Close() { return pool_->Close(); }

// ---- side files ----

namespace {

base::Result<std::optional<std::string>> readSide(const std::string& path) {
  auto r = files::ReadFile(path, 1 << 20);
  if (!r) {
    if (base::Is(r.error(), files::ErrNotExist)) return std::optional<std::string>();
    return r.error();
  }
  return std::optional<std::string>(std::move(*r));
}

base::Result<void> writeSide(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return files::SysError("open", tmp, errno);
  files::Fd owned(fd);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      owned.Reset();
      ::unlink(tmp.c_str());
      return files::SysError("write", tmp, e);
    }
    done += static_cast<size_t>(n);
  }
  if (auto c = owned.Close(); !c) {
    ::unlink(tmp.c_str());
    return c;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return files::SysError("rename", tmp, e);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> DB::SyncOwner() {
  SONAVEL_ASSIGN_OR_RETURN(auto text, readSide(path_ + ".sync-owner"));
  return text.value_or("");
}

base::Result<void> DB::SetSyncOwner(std::string_view owner) {
  return writeSide(path_ + ".sync-owner", owner);
}

base::Result<DB::Since> DB::UpdatesSince() {
  SONAVEL_ASSIGN_OR_RETURN(auto text, readSide(path_ + ".updates-since"));
  if (!text) return Since{};
  std::string_view t = base::unicode::TrimWhiteSpace(*text);
  if (t.size() > 1 && t[0] == '+') t.remove_prefix(1);  // a signed decimal may carry its sign
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < 0 || v % 3600 != 0) {
    return Since{};
  }
  return Since{v, true};
}

base::Result<void> DB::SetUpdatesSince(int64_t seconds) {
  return writeSide(path_ + ".updates-since", std::to_string(seconds));
}

}  // namespace sonavel::podcasts::store
