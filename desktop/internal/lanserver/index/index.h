// The LAN music server's index: one self-contained, read-only SQLite file
// per revision ("index-<revision>.db" in the index folder), built from the
// music daemon's song database and served to every reader through
// reference-counted leases, so a new revision swaps in while requests on the
// old one finish undisturbed.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto store, index::Store::Open(dir, clock));
//   index::BuildOutcome b = store->Rebuild(ctx, source, files);   // b.Stats also on failure
//   if (std::optional<index::Lease> l = store->Acquire()) {
//     SONAVEL_ASSIGN_OR_RETURN(index::DB::Conn c, l->DB().Get(queryCtx));
//     ... c->Prepare("SELECT ... FROM track WHERE id = ?") ...
//     l->Release();                                  // or let it go out of scope
//   }
//   auto [rev, tracks, state] = store->Info();      // state: "empty", "rebuilding", "ready",
//   "error"
//
// Revisions are the larger of (the highest revision seen + 1) and the clock's
// Unix seconds, so they always grow. A revision's file lives until its last
// lease is released after it stopped being current (then it is deleted), or
// until Close while it is current (then it stays for the next Open).
//
// Errors: texts begin "index: "; file-system failures read "index: <what>:
// <cause>" with the cause reduced to the system error, so no text holds a
// path. ErrClosed, ErrBusy, ErrEmptyDatabase and ErrNoSongResolved are
// tested by identity.
//
// Thread safety: a Store may be used from any thread; its mutex is never held
// across a build, a file operation or a handle close. Leases may be released
// on any thread. At most one Rebuild runs at a time; a second fails at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/sqlite/sqlite.h"
#include "lanserver/mpddb/mpddb.h"
#include "lanserver/paths/paths.h"

namespace sonavel::lanserver::index {

inline const base::ErrorId ErrClosed{"index: store closed"};
inline const base::ErrorId ErrBusy{"index: a rebuild is running"};
inline const base::ErrorId ErrEmptyDatabase{
    "index: the database has no song; the current index stays"};
inline const base::ErrorId ErrNoSongResolved{
    "index: no song of the database resolved in the music roots"};
inline const base::ErrorId ErrNoCoverFile{"index: no cover file"};
// Programming errors: a lease released twice, a snapshot released too often.
inline const base::ErrorId ErrReleasedTwice{"index: Lease.Release called twice"};
inline const base::ErrorId ErrRefsBelowZero{"index: snapshot reference count below zero"};

// The schema the builder writes and the readers accept.
inline constexpr std::string_view kSchemaVersion = "5";

// The files the index reaches through the music-root guard (a seam, so a
// test can count what is opened).
class Files {
 public:
  virtual ~Files() = default;
  virtual base::Result<paths::File> Resolve(std::string_view rel) const = 0;
  virtual base::Result<paths::Opened> Open(std::string_view rel) const = 0;
};

// Files through a paths::Guard, which must outlive it.
class GuardFiles final : public Files {
 public:
  explicit GuardFiles(const paths::Guard& g) : g_(g) {}
  base::Result<paths::File> Resolve(std::string_view rel) const override { return g_.Resolve(rel); }
  base::Result<paths::Opened> Open(std::string_view rel) const override { return g_.Open(rel); }

 private:
  const paths::Guard& g_;
};

// The song database as the builder reads it: calls the callback once per
// song in the database's order and stops with the callback's error.
using Source = std::function<mpddb::Outcome(const mpddb::Callback&)>;

// The counts of one build.
struct BuildStats {
  int64_t Tracks = 0;            // track rows inserted
  int64_t SkippedMissing = 0;    // file not found, not regular, or not openable
  int64_t SkippedOutside = 0;    // resolves outside the music roots
  int64_t SkippedName = 0;       // a path the guard refuses as unsafe
  int64_t SkippedDuplicate = 0;  // a track identifier already inserted
  int64_t Detected = 0;          // files opened for content detection
  int64_t Reused = 0;            // detection taken from the previous revision
  mpddb::Stats Reader;           // the song database reader's counts
  friend bool operator==(const BuildStats&, const BuildStats&) = default;
};

struct BuildOutcome {
  BuildStats Stats;
  base::Error Err;
};

// Read-only connections to one index file: at most 8 open at once, idle ones
// kept for reuse. Opened immutable, with query_only and trusted_schema off.
class DB {
 public:
  static constexpr size_t kMaxOpen = 8;

  // Opens the first connection. Errors: the SQL layer's.
  static base::Result<std::shared_ptr<DB>> Open(const std::string& path);
  ~DB();

  // A connection checked out of the pool; goes back when destroyed.
  class Conn {
   public:
    Conn(Conn&& o) noexcept;
    Conn& operator=(Conn&&) = delete;
    ~Conn();
    base::sqlite::Database& operator*() const { return *db_; }
    base::sqlite::Database* operator->() const { return db_.get(); }

   private:
    friend class DB;
    Conn(DB* pool, std::unique_ptr<base::sqlite::Database> db) : pool_(pool), db_(std::move(db)) {}
    DB* pool_;
    std::unique_ptr<base::sqlite::Database> db_;
  };

  // A connection whose statements stop (ErrInterrupted) once `ctx` ends.
  // Waits while all 8 are in use. Errors: the context's, the SQL layer's,
  // ErrClosed after CloseAll.
  base::Result<Conn> Get(const base::Context& ctx);
  // Closes the idle connections and every one given back later.
  void CloseAll();

  // The token count of each row of full-text table `table` (one of the
  // index's three), indexed by row number, -1 where the table has none;
  // read through `conn` on first use and kept, as the file never changes.
  // Empty when the row numbers are too sparse to index by. Errors: the SQL
  // layer's.
  base::Result<std::shared_ptr<const std::vector<int32_t>>> RowTokens(base::sqlite::Database& conn,
                                                                      std::string_view table);

 private:
  explicit DB(std::string path) : path_(std::move(path)) {}
  void Put(std::unique_ptr<base::sqlite::Database> db);

  const std::string path_;
  std::mutex mu_;
  base::CondVar freed_;
  std::vector<std::unique_ptr<base::sqlite::Database>> idle_;  // guarded by mu_
  size_t open_ = 0;                                            // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
  std::mutex tokensMu_;
  std::map<std::string, std::shared_ptr<const std::vector<int32_t>>, std::less<>>
      tokens_;  // guarded by tokensMu_
};

// One opened revision.
class Snapshot {
 public:
  DB& Pool() const { return *db_; }
  int64_t Revision() const { return revision_; }
  int64_t TrackCount() const { return trackCount_; }

 private:
  friend class Store;
  friend class Lease;
  friend base::Result<std::shared_ptr<Snapshot>> openRevision(const std::filesystem::path&,
                                                              int64_t);
  Snapshot(std::shared_ptr<DB> db, int64_t rev, int64_t tracks, std::filesystem::path path)
      : db_(std::move(db)), revision_(rev), trackCount_(tracks), path_(std::move(path)) {}
  // Gives one reference back; the last closes the handle and deletes the
  // file unless `keep_`.
  base::Error Unref();

  std::shared_ptr<DB> db_;
  int64_t revision_;
  int64_t trackCount_;
  std::filesystem::path path_;
  std::atomic<int64_t> refs_{1};
  std::atomic<bool> keep_{false};
};

// A reader's hold on one revision. Move-only; released by Release or, if
// still held, when destroyed.
class Lease {
 public:
  Lease(Lease&& o) noexcept : snap_(std::move(o.snap_)), done_(o.done_.exchange(true)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  DB& Pool() const { return snap_->Pool(); }
  int64_t Revision() const { return snap_->Revision(); }
  int64_t TrackCount() const { return snap_->TrackCount(); }

  // Ends the lease. A second call is the programming error ErrReleasedTwice
  // and changes nothing.
  base::Error Release();

 private:
  friend class Store;
  explicit Lease(std::shared_ptr<Snapshot> s) : snap_(std::move(s)) {}
  std::shared_ptr<Snapshot> snap_;
  std::atomic<bool> done_{false};
};

struct Info {
  int64_t Revision = 0;
  int64_t TrackCount = 0;
  std::string State;  // "empty", "rebuilding", "ready", "error"
};

class Store {
 public:
  // Prepares the folder (0700) and opens its newest valid revision; the
  // other revision files and every "*.tmp" go. Errors: "index: create the
  // index folder: …", "index: set the index folder mode: …", "index: read
  // the index folder: …".
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& folder,
                                                   base::Clock& clock);
  ~Store();

  // A lease on the current revision; none when there is none.
  std::optional<Lease> Acquire();
  index::Info Info() const;

  // Builds a new revision from `src`, publishes it and swaps it in. Errors:
  // ErrClosed, ErrBusy, ErrEmptyDatabase, ErrNoSongResolved, "index:
  // publish the index file: …", the builder's, the source's, the context's.
  BuildOutcome Rebuild(const base::Context& ctx, const Source& src, const Files& files);

  // Detaches the current revision (its file stays) and refuses what follows.
  void Close();

 private:
  Store(std::filesystem::path folder, base::Clock& clock)
      : folder_(std::move(folder)), clock_(clock) {}
  std::filesystem::path PathOf(int64_t rev) const;

  const std::filesystem::path folder_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<Snapshot> current_;  // guarded by mu_
  int64_t lastRev_ = 0;                // guarded by mu_
  bool building_ = false;              // guarded by mu_
  bool failed_ = false;                // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

// Opens one revision file for reading: valid when its meta rows say schema
// "5" and this revision. Errors: "index: revision N fails the checks", the
// SQL layer's.
base::Result<std::shared_ptr<Snapshot>> openRevision(const std::filesystem::path& path,
                                                     int64_t rev);

// Writes a complete index of revision `rev` into `tmpPath` (the caller
// publishes it). `prev`, when given, is a connection to the previous
// revision whose detection results are reused for unchanged files.
BuildOutcome build(const base::Context& ctx, const std::filesystem::path& tmpPath, int64_t rev,
                   const Source& src, const Files& files, base::sqlite::Database* prev,
                   base::Clock& clock);

// The cover file of a folder (path relative to the roots; "" is the top):
// the first of cover, folder, front, Cover, Folder, Front with .jpg, .jpeg,
// .png, .webp that opens, sniffs as JPEG, PNG or WebP, and holds at most
// 1 MiB. Errors: ErrNoCoverFile.
struct CoverFile {
  base::files::Fd File;
  int64_t Size = 0;
  std::string MIME;
};
base::Result<CoverFile> OpenFolderCover(const Files& files, std::string_view folder);

// "index: <what>: <cause>" with the cause reduced to its system error.
base::Error fsError(std::string_view what, const base::Error& cause);

}  // namespace sonavel::lanserver::index
