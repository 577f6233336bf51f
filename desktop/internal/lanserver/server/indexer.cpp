/*
 * A check tries to refresh the path guard, then compares the database file's size and mtime with
 * those of the last success and the last failure to decide whether to rebuild. A rebuild streams
 * songs from the source, through an optional tag-repair wrapper, into the store and turns the
 * outcome into a recorded result and a log line. mu_ covers just the two pointers other threads
 * read; the signatures and flags have no lock, so checks must not overlap.
 */
#include "lanserver/server/indexer.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "base/files/files.h"
#include "lanserver/mpddb/mpddb.h"
#include "lanserver/tagfix/tagfix.h"

namespace sonavel::lanserver::server {
namespace {

namespace log = base::log;
using namespace std::chrono_literals;

constexpr std::string_view kRepairable[] = {"Title",       "Artist",    "Album",
                                            "AlbumArtist", "Genre",     "TitleSort",
                                            "ArtistSort",  "AlbumSort", "AlbumArtistSort"};

bool Repairable(std::string_view name) {
  return std::find(std::begin(kRepairable), std::end(kRepairable), name) != std::end(kRepairable);
}

// A file-system error of the chain reduced to its system error.
bool HoldsFileError(const base::Error& e) {
  return base::As<base::files::PathError>(e) != nullptr ||
         base::As<base::files::ErrnoError>(e) != nullptr;
}

std::string CodeOf(const base::Error& e) {
  if (base::Is(e, index::ErrEmptyDatabase)) return "empty-database";
  if (base::Is(e, index::ErrNoSongResolved)) return "no-songs";
  // A read failure can arrive wrapped in an mpddb::Error, so the chain is searched: EACCES inside
  // one gives "database-unreadable".
  if (HoldsFileError(e)) return "database-unreadable";
  for (const base::ErrorId* id : {&mpddb::ErrNoInfo, &mpddb::ErrVersion, &mpddb::ErrCharset,
                                  &mpddb::ErrBlocks, &mpddb::ErrEOFInBlock, &mpddb::ErrLimit}) {
    if (base::Is(e, *id)) return "database-invalid";
  }
  return "build-failed";
}

}  // namespace

std::string logText(std::string_view err) {
  std::string out;
  size_t i = 0;
  while (i < err.size()) {
    while (i < err.size() && err[i] == ' ') ++i;
    size_t j = err.find(' ', i);
    if (j == std::string_view::npos) j = err.size();
    // False just for trailing blanks, where i and j both stand at the end. Runs of blanks
    // collapse: "a\b  c" yields "<path> c".
    if (j > i) {
      std::string_view w = err.substr(i, j - i);
      if (!out.empty()) out.push_back(' ');
      out += (w.find('/') != std::string_view::npos || w.find('\\') != std::string_view::npos)
                 ? std::string_view("<path>")
                 : w;
    }
    i = j;
  }
  return out;
}

// clock_ and log_ are initialised from the member o_, not the moved-from argument, which works
// because o_ is declared before them. The store, clock and tick queue are not owned and must
// outlive the Indexer.
Indexer::Indexer(index::Store& store, config::Config cfg, IndexerOptions o)
    : store_(store),
      cfg_(std::move(cfg)),
      o_(std::move(o)),
      clock_(o_.Now ? *o_.Now : base::SystemClock()),
      log_(o_.Log ? *o_.Log : log::Logger()) {
  if (o_.Poll <= base::Duration::zero()) o_.Poll = 30s;
  if (o_.RetryAfter <= base::Duration::zero()) o_.RetryAfter = 300s;
  if (!o_.Source) {
    o_.Source = [](const std::string& path) -> index::Source {
      return [path](const mpddb::Callback& cb) {
        return mpddb::ReadFile(path, mpddb::DefaultLimits, cb);
      };
    };
  }
}

std::shared_ptr<const paths::Guard> Indexer::Guard() const {
  std::scoped_lock l(mu_);
  return guard_;
}

BuildResult Indexer::LastBuild() const {
  std::scoped_lock l(mu_);
  return last_ ? *last_ : BuildResult{};
}

void Indexer::Record(bool ok, std::string code) {
  // Built before the lock, so the lock covers just the pointer swap. mu_ is not recursive: callers
  // must not hold it.
  auto r = std::make_shared<const BuildResult>(BuildResult{ok, std::move(code), clock_.Now()});
  std::scoped_lock l(mu_);
  last_ = std::move(r);
}

void Indexer::Run(const base::Context& ctx) {
  check(ctx);
  for (;;) {
    if (o_.Ticks) {
      if (!o_.Ticks->Pop(ctx)) return;
    } else if (!base::Sleep(ctx, clock_, o_.Poll)) {
      return;
    }
    if (ctx.Done()) return;
    check(ctx);
  }
}

void Indexer::check(const base::Context& ctx) {
  base::Error guardErr;
  // On failure the previous guard stays for readers, and the error counts only if this check goes
  // on to rebuild.
  if (base::Result<paths::Guard> g = paths::New(cfg_.MusicRoot, cfg_.AllowOutsideSymlinks)) {
    auto shared = std::make_shared<const paths::Guard>(std::move(*g));
    std::scoped_lock l(mu_);
    guard_ = std::move(shared);
  } else {
    guardErr = g.error();
  }
  struct stat st {};
  if (::stat(cfg_.MPDDatabase.c_str(), &st) != 0) {
    // errno is read first, before recording or logging can overwrite it.
    base::Error cause = base::files::SysErrno(errno);
    Record(false, "database-unreadable");
    log_.Warn("lan index: cannot read the database file", {log::Str("err", cause.Text())});
    return;
  }
  // Taken before the build reads the file, so a later write that changes size or mtime is noticed
  // at the next check.
  const Signature sig{static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  // A failure outranks the last success: after building A and failing on B, a return to A is
  // rebuilt because failed_ is still set. An unchanged failed file waits out RetryAfter: with 300
  // s, a check at 299 s returns and one at 300 s rebuilds.
  if (failed_ && sig == failedSig_) {
    if (clock_.Now() - failedAt_ < o_.RetryAfter) return;
  } else if (!failed_ && built_ && sig == builtSig_) {
    // The store already holds this signature, so a failed result here comes from a stat that
    // failed in between; it is cleared without a build.
    if (BuildResult last = LastBuild(); !last.ok) Record(true, "");
    return;
  }
  Rebuild(ctx, guardErr, sig);
}

void Indexer::Rebuild(const base::Context& ctx, const base::Error& guardErr, const Signature& sig) {
  const base::MonoTime start = clock_.Monotonic();
  base::Error err;
  std::string code;
  index::BuildOutcome out;
  int64_t repaired = 0;
  if (guardErr) {
    err = guardErr;
    code = "roots";
  } else {
    index::Source src = o_.Source(cfg_.MPDDatabase);
    if (cfg_.LegacyTagCharset != "off") {
      // repaired is captured by reference, so this source must not run after Rebuild returns.
      src = [inner = std::move(src), &repaired](const mpddb::Callback& cb) {
        return inner([&](const mpddb::Song& s) -> base::Error {
          std::optional<mpddb::Song> copy;
          for (size_t i = 0; i < s.Tags.size(); ++i) {
            if (!Repairable(s.Tags[i].Name)) continue;
            auto [text, fixed] = tagfix::Repair(s.Tags[i].Value);
            if (!fixed) continue;
            // The song is const and is copied at its first repaired tag; songs without one pass
            // through uncopied.
            if (!copy) copy = s;
            copy->Tags[i].Value = std::move(text);
            ++repaired;
          }
          return cb(copy ? *copy : s);
        });
      };
    }
    // Not null here: an empty guardErr means check has just stored a guard. The local pointer
    // keeps it alive during the build.
    std::shared_ptr<const paths::Guard> g = Guard();
    index::GuardFiles files(*g);
    out = store_.Rebuild(ctx, src, files);
    err = out.Err;
    if (err) code = CodeOf(err);
  }
  if (!err) {
    Record(true, "");
    index::Info info = store_.Info();
    built_ = true;
    builtSig_ = sig;
    failed_ = false;
    const index::BuildStats& s = out.Stats;
    log_.Info(
        "lan index: built",
        {log::Int("revision", info.Revision), log::Int("tracks", info.TrackCount),
         log::Int("skipped_missing", s.SkippedMissing),
         log::Int("skipped_outside", s.SkippedOutside), log::Int("skipped_name", s.SkippedName),
         log::Int("skipped_duplicate", s.SkippedDuplicate),
         log::Int("skipped_virtual", s.Reader.SkippedVirtual),
         log::Int("skipped_path", s.Reader.SkippedPath), log::Int("headers_read", s.Detected),
         log::Int("rows_reused", s.Reused), log::Int("tags_repaired", repaired),
         log::Int("ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start)
                      .count())});
    // Called with mu_ free and the success recorded, so the callback may use Guard and LastBuild.
    // The next check waits for it.
    if (o_.OnBuilt) o_.OnBuilt(ctx);
    return;
  }
  // A cancelled build or closed store is not a database failure: the last result and the retry
  // state stay as they were.
  if (ctx.Done() || base::Is(err, index::ErrClosed)) return;
  Record(false, code);
  failed_ = true;
  failedSig_ = sig;
  failedAt_ = clock_.Now();
  log_.Warn(
      "lan index: build failed; the last index stays",
      {log::Str("code", code), log::Str("err", logText(base::files::WithoutPath(err).Text()))});
}

}  // namespace sonavel::lanserver::server
