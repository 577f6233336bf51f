#include "base/sqlite/shared_map.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace sonavel::base::sqlite::internal {
namespace {

// One read-only map of a whole file.
struct Mapping {
  const char* at = nullptr;
  size_t size = 0;

  Mapping(const char* a, size_t s) : at(a), size(s) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(const_cast<char*>(at), size); }
};

// The maps in use, by file. Never destroyed: connections may still close
// while the program exits.
struct Registry {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Mapping>> maps;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The map of the file open at `fd`, whose status is `st`: the one an
// earlier open of the same file and size made while it is alive, else a new
// one. None for an empty file or when mapping fails; reads then go through
// the file.
std::shared_ptr<Mapping> mapOf(int fd, const struct stat& st) {
  if (st.st_size <= 0) return nullptr;
  const auto size = static_cast<size_t>(st.st_size);
  Registry& r = registry();
  std::scoped_lock lock(r.mu);
  std::erase_if(r.maps, [](const auto& e) { return e.second.expired(); });
  const std::pair key{st.st_dev, st.st_ino};
  if (auto it = r.maps.find(key); it != r.maps.end()) {
    if (auto m = it->second.lock(); m && m->size == size) return m;
  }
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  auto m = std::make_shared<Mapping>(static_cast<const char*>(at), size);
  r.maps[key] = m;
  return m;
}

// A main database file opened read-only here. `base` comes first: SQLite
// sees the struct as a sqlite3_file.
struct File {
  sqlite3_file base;
  int fd = -1;
  std::shared_ptr<Mapping> map;
};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int fileClose(sqlite3_file* f) {
  File* file = self(f);
  ::close(file->fd);
  file->~File();
  return SQLITE_OK;
}

int fileRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  File* file = self(f);
  auto* out = static_cast<char*>(buf);
  const auto want = static_cast<size_t>(amount);
  if (offset < 0) return SQLITE_IOERR_READ;
  if (const Mapping* m = file->map.get();
      m != nullptr && static_cast<size_t>(offset) <= m->size && want <= m->size - offset) {
    std::memcpy(out, m->at + offset, want);
    return SQLITE_OK;
  }
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(file->fd, out + got, want - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SQLITE_IOERR_READ;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == want) return SQLITE_OK;
  // SQLite asks for the unread rest to be zeros.
  std::memset(out + got, 0, want - got);
  return SQLITE_IOERR_SHORT_READ;
}

int fileWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int fileTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int fileSync(sqlite3_file*, int) { return SQLITE_OK; }

int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  struct stat st {};
  if (::fstat(self(f)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

// The file is never written while open, so there is nothing to lock against.
int fileLock(sqlite3_file*, int) { return SQLITE_OK; }
int fileCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int fileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int fileSectorSize(sqlite3_file*) { return 4096; }
int fileDeviceCharacteristics(sqlite3_file*) { return 0; }

// No shared memory: such a file is never in WAL mode (those are opened by
// the default VFS).
int fileShmMap(sqlite3_file*, int, int, int, void volatile**) { return SQLITE_IOERR_SHMMAP; }
int fileShmLock(sqlite3_file*, int, int, int) { return SQLITE_IOERR_SHMLOCK; }
void fileShmBarrier(sqlite3_file*) {}
int fileShmUnmap(sqlite3_file*, int) { return SQLITE_OK; }

int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  const Mapping* m = self(f)->map.get();
  const auto want = static_cast<size_t>(amount);
  *out = nullptr;
  if (m != nullptr && offset >= 0 && static_cast<size_t>(offset) <= m->size &&
      want <= m->size - offset) {
    *out = const_cast<char*>(m->at + offset);
  }
  return SQLITE_OK;
}

// The map lives as long as any open of the file; pages handed out stay valid.
int fileUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileLock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

sqlite3_vfs* real(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

// Bytes 18 and 19 of the header are 2 in WAL mode.
bool isWal(int fd) {
  unsigned char v[2] = {0, 0};
  return ::pread(fd, v, 2, 18) == 2 && (v[0] == 2 || v[1] == 2);
}

int vfsOpen(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  sqlite3_vfs* r = real(v);
  const bool mine =
      name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && (flags & SQLITE_OPEN_READONLY) != 0;
  if (mine) {
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SQLITE_CANTOPEN;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !isWal(fd)) {
      auto* file = new (f) File;
      file->base.pMethods = &kMethods;
      file->fd = fd;
      file->map = mapOf(fd, st);
      if (outFlags) *outFlags = flags;
      return SQLITE_OK;
    }
    ::close(fd);
  }
  return r->xOpen(r, name, f, flags, outFlags);
}

// The rest is the default VFS's, called with itself.
int vfsDelete(sqlite3_vfs* v, const char* n, int s) { return real(v)->xDelete(real(v), n, s); }
int vfsAccess(sqlite3_vfs* v, const char* n, int f, int* o) {
  return real(v)->xAccess(real(v), n, f, o);
}
int vfsFullPathname(sqlite3_vfs* v, const char* n, int size, char* out) {
  return real(v)->xFullPathname(real(v), n, size, out);
}
void* vfsDlOpen(sqlite3_vfs* v, const char* n) { return real(v)->xDlOpen(real(v), n); }
void vfsDlError(sqlite3_vfs* v, int n, char* out) { real(v)->xDlError(real(v), n, out); }
void (*vfsDlSym(sqlite3_vfs* v, void* h, const char* s))(void) {
  return real(v)->xDlSym(real(v), h, s);
}
void vfsDlClose(sqlite3_vfs* v, void* h) { real(v)->xDlClose(real(v), h); }
int vfsRandomness(sqlite3_vfs* v, int n, char* out) {
  return real(v)->xRandomness(real(v), n, out);
}
int vfsSleep(sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); }
int vfsCurrentTime(sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); }
int vfsGetLastError(sqlite3_vfs* v, int n, char* out) {
  return real(v)->xGetLastError ? real(v)->xGetLastError(real(v), n, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  if (real(v)->iVersion >= 2 && real(v)->xCurrentTimeInt64) {
    return real(v)->xCurrentTimeInt64(real(v), out);
  }
  double day = 0;
  int rc = real(v)->xCurrentTime(real(v), &day);
  *out = static_cast<sqlite3_int64>(day * 86400000.0);
  return rc;
}

}  // namespace

void ReleaseSharedMapPages(sqlite3_file* file) {
  if (file == nullptr || file->pMethods != &kMethods) return;
  // The map is read-only and shared with the file: the pages dropped here
  // stay in the system's cache and the next read maps them again, the same
  // bytes, whichever connection reads meanwhile.
  if (const Mapping* m = self(file)->map.get()) {
    ::madvise(const_cast<char*>(m->at), m->size, MADV_DONTNEED);
  }
}

const char* SharedMapVfs() {
  static const char* name = []() -> const char* {
    sqlite3_vfs* r = sqlite3_vfs_find(nullptr);
    if (r == nullptr) return nullptr;
    static sqlite3_vfs v{};
    v.iVersion = 2;
    v.szOsFile = std::max(r->szOsFile, static_cast<int>(sizeof(File)));
    v.mxPathname = r->mxPathname;
    v.zName = "sonavel-shared-map";
    v.pAppData = r;
    v.xOpen = vfsOpen;
    v.xDelete = vfsDelete;
    v.xAccess = vfsAccess;
    v.xFullPathname = vfsFullPathname;
    v.xDlOpen = vfsDlOpen;
    v.xDlError = vfsDlError;
    v.xDlSym = vfsDlSym;
    v.xDlClose = vfsDlClose;
    v.xRandomness = vfsRandomness;
    v.xSleep = vfsSleep;
    v.xCurrentTime = vfsCurrentTime;
    v.xGetLastError = vfsGetLastError;
    v.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return nullptr;
    return v.zName;
  }();
  return name;
}

}  // namespace sonavel::base::sqlite::internal
