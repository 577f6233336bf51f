/*
 * Turns manifest bytes into a switched-in catalog revision or a recorded failure. Install runs the
 * manifest check, the analytics switch and the rollback guard, then leaves the file work to
 * install, which takes the snapshot through copyCapped, decompress, validation, rename, floor and
 * pointer in that order. Both copies run through copyChecked, which caps and hashes the bytes as
 * they pass. The helpers only return errors; Update and Install pass them to record, which stores
 * and emits them. The order of the writes to Store decides what a failure leaves behind.
 */
#include "catalog/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/files/files.h"
#include "catalog/failure.h"
#include "catalog/snapshot.h"
#include "diag/builders.h"
#include "diag/log.h"

namespace sonavel::catalog {
namespace {

namespace fs = std::filesystem;
namespace files = base::files;
namespace compress = base::compress;

constexpr size_t kChunk = 65536;
constexpr uint64_t kZstdWindowLog = 27;  // 128 MiB

class FdFile final : public WritableFile {
 public:
  FdFile(files::Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // write(2) may take fewer bytes than asked, so the loop drops what was taken and goes on with
  // the rest. Ok therefore means the whole view was handed to the kernel.
  base::Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return files::SysError("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Result<void> Close() override { return fd_.Close(); }

 private:
  files::Fd fd_;
  fs::path path_;
};

class FileSource final : public compress::ByteSource {
 public:
  FileSource(files::Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Returns as soon as one read succeeds, so a result may be shorter than `out`; 0 means end of
  // file. Only an interrupted call is repeated.
  base::Result<size_t> Read(std::span<char> out) override {
    for (;;) {
      ssize_t n = ::read(fd_.Get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return files::SysError("read", path_, errno);
    }
  }

 private:
  files::Fd fd_;
  fs::path path_;
};

// A failure writing the local file, as opposed to reading the source.
struct diskError {
  base::Error err;
  std::string Text() const { return err.Text(); }
  base::Error Unwrap() const { return err; }
};

struct Copied {
  uint64_t n = 0;
  std::string sha256;
};

// Copies at most `limit` bytes from `src` into `dst`, hashing on the way.
// A write failure comes back as a diskError; a read failure as it is.
base::Result<Copied> copyChecked(WritableFile& dst, compress::ByteSource& src, uint64_t limit,
                                 const base::Context& ctx) {
  std::string buf(kChunk, '\0');
  base::crypto::Sha256Hasher hash;
  Copied c;
  // Callers pass the declared size plus one, so an overlong source shows itself without being read
  // to its end. With 70000 declared the limit is 70001: full reads ask for 65536 and then 4465
  // bytes, and c.n ends at 70001 if the source has more than 70000.
  while (c.n < limit) {
    if (ctx.Done()) return ctx.Err();
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - c.n));
    SONAVEL_ASSIGN_OR_RETURN(size_t got, src.Read(std::span<char>(buf.data(), want)));
    if (got == 0) break;
    std::string_view piece(buf.data(), got);
    // The wrapper is what lets the callers tell a local disk problem from a bad source with
    // base::As; a read error from the line above passes through unwrapped.
    if (auto w = dst.Write(piece); !w) return base::Error::Of(diskError{w.error()});
    hash.Update(piece);
    c.n += got;
  }
  c.sha256 = base::HexEncode(hash.Finish());
  return c;
}

base::Result<void> checkHash(const std::string& got, const std::string& want) {
  if (got != want) return fail("hash", "sha256 {}, expected {}", got, want);
  return base::Ok();
}

// Errors are dropped because this runs from a destructor, which has no way to report them.
void RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Removes a folder when the scope ends.
struct Cleanup {
  fs::path path;
  // Set to false once the folder must outlive the scope.
  bool armed = true;
  ~Cleanup() {
    if (armed) RemoveAll(path);
  }
};

}  // namespace

// For an unmapped kind the result is a view of the argument itself, so the caller's string must
// stay alive while the result is used.
std::string_view diagResult(std::string_view kind) {
  if (kind == "bomb") return "too-large";
  if (kind == "disk") return "constraint";
  if (kind == "hash") return "hash-mismatch";
  if (kind == "corrupt") return "semantic";
  if (kind == "download") return "network";
  return kind;
}

base::Result<std::unique_ptr<WritableFile>> createFile(const fs::path& path) {
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return files::SysError("open", path, errno);
  return std::unique_ptr<WritableFile>(new FdFile(std::move(fd), path));
}

base::Result<std::unique_ptr<WritableFile>> Installer::create(const fs::path& p) const {
  return CreateFile ? CreateFile(p) : createFile(p);
}

base::WallTime Installer::clock() const {
  return Now != nullptr ? Now->Now() : base::SystemClock().Now();
}

void Installer::emit(diag::Event e) const {
  if (Emit) {
    Emit(std::move(e));
  } else {
    diag::Emit(std::move(e));
  }
}

// Keeps a Failure found in `err` with its kind and rule, and turns any other error into a "disk"
// Failure, so callers always get a Failure back. The store and the event get the same kind, the
// event in its mapped form.
base::Error Installer::record(const base::Error& err, std::string_view revision) const {
  Failure f;
  if (const Failure* found = base::As<Failure>(err)) {
    f = *found;
  } else {
    f = Failure{"disk", "", err.Text()};
  }
  Store.recordFailure(f, revision, clock());
  emit(diag::Catalog(revision, diagResult(f.Kind)));
  return base::Error::Of(f);
}

base::Result<InstallOutcome> Installer::Update(const base::Context& ctx) const {
  auto bytes = Fetch->Manifest(ctx);
  // The fetch error is flattened to text, so even a "too-large" Failure from the fetcher is
  // recorded as "download". No manifest was read, hence the empty revision.
  if (!bytes) return record(fail("download", "manifest: {}", bytes.error().Text()), "");
  return Install(ctx, *bytes);
}

base::Result<InstallOutcome> Installer::Install(const base::Context& ctx,
                                                std::string_view manifest) const {
  std::optional<ActivePointer> active = Store.Active();
  ManifestCheck c = CheckManifest(manifest, ClientVersion, active, clock(), *Keys);
  // Decided apart from the install: a manifest that is refused or already installed can still
  // carry the analytics switch. This has to come before the returns below, or those manifests
  // would never reach applyAnalytics.
  std::string_view override = AnalyticsOverride(c.manifest ? &*c.manifest : nullptr, c.err);
  if (override != "ignored") {
    Store::Applied a = Store.applyAnalytics(*c.manifest);
    if (a.Applied && OnAnalytics) OnAnalytics(a.Disabled);
  }
  base::Error err = c.err;
  if (!err) {
    // The floor can be above the active revision when an earlier install raised it and then failed
    // to switch. Only a strictly older revision is refused: with a floor of 2026-03-08.1,
    // 2026-03-05.1 is a rollback, while 2026-03-08.1 itself may be tried again.
    if (std::optional<std::string> floor = Store.floorFor()) {
      auto cmp = CompareRevisions(c.manifest->Revision, *floor);
      if (cmp && *cmp < 0) {
        err = fail("rollback", "revision {} is older than installed {}", c.manifest->Revision,
                   *floor);
      }
    }
  }
  // Not a failure for the caller: nothing is recorded, and an earlier recorded failure is left in
  // place, since only a finished install clears it.
  if (KindOf(err) == "up-to-date") {
    emit(diag::Catalog(active ? active->Revision : "", "up-to-date"));
    return InstallOutcome{false, active ? active->Revision : ""};
  }
  if (err) return record(err, "");
  const std::string& revision = c.manifest->Revision;
  // From here on failures are recorded under the new revision; those of the checks above carry an
  // empty one.
  if (auto r = install(ctx, *c.manifest); !r) return record(r.error(), revision);
  Store.clearFailure();
  emit(diag::Catalog(revision, "ok"));
  return InstallOutcome{true, revision};
}

base::Result<void> Installer::copyCapped(const base::Context& ctx, const fs::path& target,
                                         compress::ByteSource& src, int64_t size,
                                         const std::string& digest, std::string_view kind) const {
  std::string name = target.filename().string();
  auto file = create(target);
  if (!file) return fail("disk", "create {}: {}", name, file.error().Text());
  auto copied = copyChecked(**file, src, static_cast<uint64_t>(size) + 1, ctx);
  base::Result<void> closed = (*file)->Close();
  // A failed close counts as a failed write, but it never replaces an earlier copy error, which is
  // nearer to the cause.
  if (copied && !closed) copied = base::Error::Of(diskError{closed.error()});
  if (!copied) {
    if (const diskError* d = base::As<diskError>(copied.error())) {
      return fail("disk", "write {}: {}", name, d->err.Text());
    }
    return fail(std::string(kind), "read: {}", copied.error().Text());
  }
  if (copied->n > static_cast<uint64_t>(size)) {
    return fail(std::string(kind), "body is longer than the declared {} bytes", size);
  }
  // Length is compared before the hash, so a cut-off body is reported under `kind` and not as a
  // hash mismatch.
  if (copied->n < static_cast<uint64_t>(size)) {
    return fail(std::string(kind), "body has {} bytes, declared {}", copied->n, size);
  }
  return checkHash(copied->sha256, digest);
}

base::Result<void> Installer::decompress(const base::Context& ctx, const fs::path& source,
                                         const fs::path& target, int64_t size,
                                         const std::string& digest) const {
  files::Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("disk", "open download: {}", files::SysError("open", source, errno));
  FileSource in(std::move(fd), source);
  // The decoder never makes more than the declared size and one byte: the
  // copy asks for no more, and the cap stops a frame that would.
  compress::ZstdReader zstd(
      in, {.maxOutput = static_cast<size_t>(size) + 1, .windowLogMax = kZstdWindowLog});
  auto file = create(target);
  if (!file) return fail("disk", "create catalog.db: {}", file.error().Text());
  auto copied = copyChecked(**file, zstd, static_cast<uint64_t>(size) + 1, ctx);
  base::Result<void> closed = (*file)->Close();
  if (copied && !closed) copied = base::Error::Of(diskError{closed.error()});
  if (!copied) {
    if (const diskError* d = base::As<diskError>(copied.error())) {
      return fail("disk", "write catalog.db: {}", d->err.Text());
    }
    // A cancelled context also surfaces as a copy error. Without this test a cancelled update
    // would be recorded as a corrupt snapshot.
    if (ctx.Done()) return fail("download", "read: {}", copied.error().Text());
    return fail("corrupt", "zstd: {}", copied.error().Text());
  }
  if (copied->n > static_cast<uint64_t>(size)) {
    return fail("bomb", "decompressed data is longer than the declared {} bytes", size);
  }
  if (copied->n < static_cast<uint64_t>(size)) {
    return fail("corrupt", "decompressed data has {} bytes, declared {}", copied->n, size);
  }
  return checkHash(copied->sha256, digest);
}

base::Result<void> Installer::install(const base::Context& ctx, const catalog::Manifest& m) const {
  const fs::path staging = Store.stagingDir();
  std::error_code ec;
  // Clears what an interrupted run left behind. A missing folder is no error for remove_all.
  fs::remove_all(staging, ec);
  if (ec) return fail("disk", "clean staging: {}", ec.message());
  if (auto r = files::MkdirAll(staging, 0700); !r)
    return fail("disk", "create staging: {}", r.error().Text());
  // Stays armed to the end, so staging goes away on success as well as on every return below.
  Cleanup stagingGone{staging};
  std::unique_ptr<compress::ByteSource> stream;
  {
    auto s = Fetch->Snapshot(ctx, m.Snapshot.URL);
    if (!s) return fail("download", "snapshot: {}", s.error().Text());
    stream = std::move(*s);
  }
  const fs::path download = staging / "snapshot.db.zst", db = staging / "catalog.db";
  SONAVEL_RETURN_IF_ERROR(copyCapped(ctx, download, *stream, m.Snapshot.CompressedSize,
                                     m.Snapshot.CompressedSHA256, "download"));
  // The download is complete, so the source stream is closed before the long local work starts.
  stream.reset();
  SONAVEL_RETURN_IF_ERROR(decompress(ctx, download, db, m.Snapshot.Size, m.Snapshot.SHA256));
  // Runs while the database is still in staging, so a snapshot that fails it never reaches a
  // revision folder.
  SONAVEL_RETURN_IF_ERROR(ValidateSnapshot(db.string(), m.Revision));
  const fs::path revDir = Store.revisionDir(m.Revision);
  fs::remove_all(revDir, ec);
  if (ec) return fail("disk", "clean revision folder: {}", ec.message());
  if (auto r = files::MkdirAll(revDir, 0700); !r) {
    return fail("disk", "create revision folder: {}", r.error().Text());
  }
  // Declared after the folder is made and disarmed only after the pointer switch, so any return in
  // between removes the new folder.
  Cleanup revGone{revDir};
  fs::rename(db, Store.DBPath(m.Revision), ec);
  if (ec) return fail("disk", "move snapshot: {}", ec.message());
  // Raised before the switch, so an active revision is never above the floor. If the switch then
  // fails, the floor stays raised, and the guard in Install still lets the same revision through.
  if (auto r = Store.raiseFloor(m.Revision); !r) {
    return fail("disk", "record highest revision: {}", r.error().Text());
  }
  std::optional<ActivePointer> before = Store.Active();
  std::string previous = before ? before->Revision : "";
  if (auto r = Store.setActive(m.Revision, previous); !r) {
    return fail("disk", "switch pointer: {}", r.error().Text());
  }
  // The pointer now names this folder; removing it would leave the store with an active revision
  // that has no database.
  revGone.armed = false;
  // The revision that was active until now is kept beside the new one; with none before,
  // `previous` is empty.
  Store.prune({m.Revision, previous});
  return base::Ok();
}

}  // namespace sonavel::catalog
