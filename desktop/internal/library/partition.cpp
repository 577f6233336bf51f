// Partition files: the guest partition and one per account, created fully
// migrated and owned under a temporary name and published with a hard link,
// so a partition file that exists is always complete.

#include "library/partition.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/hash.h"
#include "base/files/files.h"
#include "contracts/flakeid/flakeid.h"
#include "library/internal.h"
#include "library/sqlutil.h"

namespace sonavel::library {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;

namespace {

// Opens, locks and removes the database files that hold one owner's library each. An open checks
// for the file, builds it if missing, and then goes through the same owner check whether the file
// is old, just built or published by a racing opener. Paths come from the folder and a hash of the
// account identifier, so no index of partitions is kept. Locking is a side file next to the
// database, which account opens look for before they touch the partition.
constexpr std::string_view kGuestOwner = "guest";

void removeWithCompanions(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((path + suffix).c_str());
  }
}

// Looks at the entry itself and does not follow a symbolic link, so a dangling link counts as
// existing. A missing file is a plain false; other failures, such as a denied folder, are errors,
// so they are not taken for "not there" and answered with a new partition.
base::Result<bool> pathExists(const fs::path& p) {
  std::error_code ec;
  bool there = fs::exists(fs::symlink_status(p, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::files::SysError("stat", p, ec.value());
  }
  return there;
}

base::Result<void> createPartition(const fs::path& path, std::string_view owner,
                                   const StoreOptions& opts) {
  std::string tmpl = (path.parent_path() / ".partition-XXXXXX.db").string();
  // The 3 is the length of ".db", which mkstemps must keep behind the random part.
  int fd = ::mkstemps(tmpl.data(), 3);
  if (fd < 0) return base::files::SysError("create", tmpl, errno);
  ::close(fd);
  const std::string temp = tmpl;
  // Only the unique name is wanted: the empty file goes away so that OpenWith starts without one.
  if (::unlink(temp.c_str()) != 0) return base::files::SysError("remove", temp, errno);
  // Declared before the store, so it is destroyed after it: on an early return the store goes
  // first, then its files. After a successful link this drops just the temporary name; the
  // published name keeps the data.
  struct Cleanup {
    std::string p;
    ~Cleanup() { removeWithCompanions(p); }
  } cleanup{temp};

  Opened o = OpenWith(temp, Steps(), opts);
  if (o.err) return o.err;
  base::Error first;
  auto w = insertMeta(*o.store, "sync.owner", owner);
  if (!w) first = w.error();
  // Close runs even when the owner row failed, and the earlier error is the one reported. It must
  // come before the link, because the main file alone is published and rows still in a "-wal" file
  // would stay behind.
  auto c = o.store->Close();
  if (!first && !c) first = c.error();
  if (first) return first;
  SONAVEL_RETURN_IF_ERROR(probe(temp));

  int rc;
  do {
    // link fails with EEXIST where rename would replace the target, so a partition that another
    // opener already uses is never overwritten.
    rc = ::link(temp.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EEXIST) return base::Ok();  // another opener published it first
  return base::Errorf("library: publish partition: {}", base::files::SysError("link", path, errno));
}

base::Result<std::unique_ptr<Store>> openOwnedPartition(const fs::path& path,
                                                        std::string_view owner,
                                                        const StoreOptions& opts) {
  SONAVEL_RETURN_IF_ERROR(probe(path));
  // Stays unset when the row is missing or the query fails; both end as ErrPartitionMismatch.
  std::optional<std::string> stored;
  {
    // The owner is read through a separate read-only connection, closed at the end of this block,
    // so a file of another owner is refused before OpenWith can migrate it.
    SONAVEL_ASSIGN_OR_RETURN(
        auto db, sqlite::Database::Open(path.string(), {.flags = SQLITE_OPEN_READONLY,
                                                        .pragmas = {"PRAGMA foreign_keys = ON"}}));
    auto v = QueryText(db, "SELECT value FROM library_meta WHERE key = 'sync.owner'");
    if (v) stored = *v;
  }
  if (!stored || *stored != owner) return ErrPartitionMismatch;
  // Probed above, and only read since.
  StoreOptions checked = opts;
  checked.probed = true;
  Opened o = OpenWith(path, Steps(), std::move(checked));
  if (o.err) return o.err;  // the store closes as it goes
  return std::move(o.store);
}

base::Result<std::unique_ptr<Store>> openPartition(const fs::path& dir, const fs::path& path,
                                                   std::string_view owner,
                                                   const StoreOptions& opts) {
  SONAVEL_ASSIGN_OR_RETURN(bool there, pathExists(path));
  if (!there) SONAVEL_RETURN_IF_ERROR(createPartition(path, owner, opts));
  (void)dir;
  return openOwnedPartition(path, owner, opts);
}

}  // namespace

fs::path accountPartitionPath(const fs::path& dir, std::string_view accountID) {
  return dir / ("account-" + base::crypto::Sha256Hex(accountID) + ".db");
}

fs::path lockMarkerPath(const fs::path& partition) {
  std::string s = partition.string();
  // "guest.db" gives "guest.locked"; a path without ".db" just gets the ending added.
  if (s.ends_with(".db")) s.resize(s.size() - 3);
  return s + ".locked";
}

fs::path unsavedSettingsPath(const fs::path& library) {
  return library.string() + ".unsaved-settings";
}

fs::path unsavedListeningPath(const fs::path& library) {
  return library.string() + ".unsaved-listening";
}

base::Result<std::unique_ptr<Store>> OpenGuestPartition(const fs::path& dir, StoreOptions opts) {
  SONAVEL_RETURN_IF_ERROR(base::files::EnsureDir(dir, 0700));
  return openPartition(dir, dir / "guest.db", kGuestOwner, opts);
}

base::Result<std::unique_ptr<Store>> OpenAccountPartition(const fs::path& dir,
                                                          std::string_view accountID,
                                                          StoreOptions opts) {
  if (!contracts::flakeid::Valid("acc", accountID)) return ErrPartitionMismatch;
  SONAVEL_RETURN_IF_ERROR(base::files::EnsureDir(dir, 0700));
  fs::path path = accountPartitionPath(dir, accountID);
  // Checked before openPartition, so a locked account does not get a new file either.
  SONAVEL_ASSIGN_OR_RETURN(bool locked, pathExists(lockMarkerPath(path)));
  if (locked) return ErrPartitionLocked;
  return openPartition(dir, path, accountID, opts);
}

base::Result<void> LockAccountPartition(const fs::path& dir, std::string_view accountID) {
  if (!contracts::flakeid::Valid("acc", accountID)) return ErrPartitionMismatch;
  // The folder is created here too, so an account can be locked before it has a partition.
  SONAVEL_RETURN_IF_ERROR(base::files::EnsureDir(dir, 0700));
  return base::files::WriteAtomic(lockMarkerPath(accountPartitionPath(dir, accountID)), "locked\n",
                                  {.mode = 0600});
}

base::Result<void> RemoveAccountPartition(const fs::path& dir, std::string_view accountID) {
  if (!contracts::flakeid::Valid("acc", accountID)) return ErrPartitionMismatch;
  const std::string path = accountPartitionPath(dir, accountID).string();
  // The marker comes last: if an earlier removal fails, the account stays locked and the call can
  // be repeated.
  for (const std::string& p :
       {path, path + "-wal", path + "-shm", path + "-journal", unsavedSettingsPath(path).string(),
        unsavedListeningPath(path).string(), lockMarkerPath(path).string()}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return base::files::SysError("remove", p, errno);
    }
  }
  return base::Ok();
}

}  // namespace sonavel::library
