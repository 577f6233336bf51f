// Episode downloads: a first-in first-out queue, at most three transfers at
// once, resumable partial files, content sniffing, a playable probe, and
// deletion with a five-second undo.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/files/files.h"
#include "podcasts/internal.h"

namespace sonavel::podcasts {

namespace http = base::http;
namespace files = base::files;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxJobs = 3;
constexpr int64_t kMaxSize = int64_t{2} << 30;  // 2 GiB
constexpr int64_t kSpareBytes = 200 << 20;      // kept free beyond the file
constexpr int64_t kSpaceCheckBytes = 64 << 20;
constexpr size_t kChunk = 64 << 10;
constexpr size_t kSniff = 1024;
constexpr int64_t kSaveBytes = 256 << 10;
constexpr int64_t kSaveMS = 300;
constexpr base::Duration kIdle = 30s;
constexpr base::Duration kUndoWindow = 5s;

const std::string kQueued = "queued", kDownloading = "downloading", kPaused = "paused",
                  kDownloaded = "downloaded", kFailed = "failed";

class FdPartFile final : public PartFile {
 public:
  explicit FdPartFile(int fd) : fd_(fd) {}
  base::Result<void> Write(std::string_view data) override {
    // write may take fewer bytes than offered, so the loop goes on with the rest. An interrupted
    // call is repeated with nothing skipped.
    while (!data.empty()) {
      ssize_t n = ::write(fd_.Get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return files::SysErrno(errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Result<void> Close() override { return fd_.Close(); }

 private:
  files::Fd fd_;
};

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The result
// owns the descriptor and closes it when destroyed.
base::Result<std::unique_ptr<PartFile>> openFile(const std::string& path, int flags, mode_t perm) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return files::SysError("open", path, errno);
  return std::unique_ptr<PartFile>(new FdPartFile(fd));
}

// Zero stands for a missing file as well as an empty one, so callers simply start from the first
// byte in both cases.
int64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// Up to `n` first bytes of a file.
std::string readHead(const std::string& path, size_t n) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "";
  std::string out(n, '\0');
  ssize_t got = ::pread(fd.Get(), out.data(), n, 0);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The start of a Content-Range "bytes <first>-…".
std::optional<int64_t> rangeStart(std::string_view v) {
  if (!v.starts_with("bytes")) return std::nullopt;
  v.remove_prefix(5);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p == v.data() || p == v.data() + v.size() || *p != '-') {
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::string sniffAudio(std::string_view h) {
  // Plain char may be signed, and then 0xFF would read as -1 and never match the sync byte below.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.starts_with("ID3")) return "mp3";
  if (h.size() >= 8 && h.substr(4, 4) == "ftyp") return "m4a";
  if (h.starts_with("OggS")) {
    return h.substr(0, 128).find("OpusHead") != std::string_view::npos ? "opus" : "ogg";
  }
  if (h.size() >= 2 && byte(0) == 0xFF && byte(1) >= 0xE0) {
    // The mask keeps the sync bits and the two layer bits, which are zero in AAC's ADTS frames. A
    // second byte of 0xF1 gives 0xF0, so "aac"; 0xFB gives 0xF2, so "mp3".
    return (byte(1) & 0xF6) == 0xF0 ? "aac" : "mp3";
  }
  return "";
}

std::string Service::downloadDir() const { return cfg_.Downloads.Dir + "/Downloads"; }

// An unknown amount of free space counts as enough. For 500 MiB needed with 100 MiB present, less
// than 600 MiB free is low: 400 still to come plus the 200 spare. The floor of zero covers an
// unknown size, passed as 0, beside a partial file.
bool Service::lowSpace(int64_t needed, int64_t present) const {
  if (!cfg_.Downloads.FreeSpace) return false;
  auto free = cfg_.Downloads.FreeSpace(downloadDir());
  if (!free) return false;
  return *free < std::max<int64_t>(needed - present, 0) + kSpareBytes;
}

void Service::writeRow(const store::Download& d) {
  // Listeners hear of the change only once the row is stored, so they don't reload an old one.
  if (cfg_.Store->UpsertDownload(base::Context::Background(), d)) {
    emitDownload(d.ShowKey, d.EpisodeKey);
  }
}

// ---- Commands ----

base::Result<void> Service::Download(const base::Context& ctx, std::string_view episodeKey) {
  if (cfg_.Downloads.Dir.empty()) return ErrDownloadsNotConfigured;
  SONAVEL_ASSIGN_OR_RETURN(auto row, cfg_.Store->GetEpisodeRow(ctx, episodeKey));
  if (!row) return ErrUnknownEpisode;
  SONAVEL_ASSIGN_OR_RETURN(auto d, cfg_.Store->GetDownload(ctx, episodeKey));
  // FilePath does more than look: if the file is gone it marks the row failed, and the download is
  // then queued afresh.
  if (d && d->State == kDownloaded && !FilePath(ctx, episodeKey).empty()) return base::Ok();
  return enqueue(ctx, episodeKey, row->Ep.ShowKey, false);
}

base::Result<void> Service::enqueue(const base::Context& ctx, std::string_view episodeKey,
                                    std::string_view showKey, bool resume) {
  {
    // A queued or running download keeps its row: rewriting a running
    // transfer's row to "queued" would misstate it. A job that is only
    // recording its end runs the command again once it is gone, so that it
    // acts on the row that job leaves.
    std::scoped_lock lock(dl_.mu);
    if (auto it = dl_.jobs.find(episodeKey); it != dl_.jobs.end()) {
      if (it->second->finishing) {
        it->second->again = resume ? DlJob::Again::kResume : DlJob::Again::kDownload;
      }
      return base::Ok();
    }
    if (dl_.pending.contains(episodeKey)) return base::Ok();
  }
  const std::string key(episodeKey);
  SONAVEL_ASSIGN_OR_RETURN(auto existing, cfg_.Store->GetDownload(ctx, key));
  store::Download d;
  d.EpisodeKey = key;
  d.ShowKey = std::string(showKey);
  d.State = kQueued;
  // The size on disk is used rather than the stored count, which can lag behind because progress
  // is saved only now and then.
  d.BytesDone = sizeOf(downloadDir() + "/" + key + ".part");
  d.BytesTotal = existing ? existing->BytesTotal : 0;
  d.RequestedAt = nowMS();
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->UpsertDownload(ctx, d));
  {
    std::scoped_lock lock(dl_.mu);
    // Checked again because the mutex was free during the store calls, and another caller may have
    // queued the same key. Without this the key could stand in the queue twice.
    if (!dl_.jobs.contains(key) && !dl_.pending.contains(key)) {
      dl_.queue.push_back(key);
      dl_.pending.insert(key);
    }
  }
  // Sent after the mutex is released. pump takes that mutex itself, so calling it with the lock
  // held would deadlock.
  emitDownload(showKey, key);
  pump();
  return base::Ok();
}

base::Result<void> Service::PauseDownload(const base::Context& ctx, std::string_view episodeKey) {
  std::optional<base::CancelFunc> stop;
  {
    std::scoped_lock lock(dl_.mu);
    if (auto it = dl_.jobs.find(episodeKey); it != dl_.jobs.end()) {
      // The reason is set before the cancel runs, because runDownload reads it once the transfer
      // has stopped. Were it set later, the stop could be recorded as a failure.
      it->second->reason = "pause";
      stop = it->second->cancel;
    } else if (dl_.pending.erase(std::string(episodeKey)) > 0) {
      std::erase(dl_.queue, episodeKey);
    }
  }
  if (stop) {
    (*stop)();  // the job records "paused" itself
    return base::Ok();
  }
  SONAVEL_ASSIGN_OR_RETURN(auto d, cfg_.Store->GetDownload(ctx, episodeKey));
  // Reached when no job runs. Rows that are finished, failed or already paused stay as they are.
  if (!d || (d->State != kQueued && d->State != kDownloading)) return base::Ok();
  return setState(ctx, episodeKey, kPaused);
}

base::Result<void> Service::ResumeDownload(const base::Context& ctx, std::string_view episodeKey) {
  SONAVEL_ASSIGN_OR_RETURN(auto d, cfg_.Store->GetDownload(ctx, episodeKey));
  if (!d) return base::Ok();
  if (d->State == kDownloaded) {
    // Only a finished download whose file is gone is fetched again.
    if (!FilePath(ctx, episodeKey).empty()) return base::Ok();
  } else if (d->State != kPaused && d->State != kFailed) {
    return base::Ok();
  }
  // The partial file is still in place after a pause, and enqueue takes its size, so the transfer
  // goes on from there. The true flag makes a job that is just ending repeat this command rather
  // than Download.
  return enqueue(ctx, episodeKey, d->ShowKey, true);
}

base::Result<void> Service::RetryDownload(const base::Context& ctx, std::string_view episodeKey) {
  return ResumeDownload(ctx, episodeKey);
}

base::Result<void> Service::CancelDownload(const base::Context& ctx, std::string_view episodeKey) {
  std::optional<base::CancelFunc> stop;
  {
    std::scoped_lock lock(dl_.mu);
    if (auto it = dl_.jobs.find(episodeKey); it != dl_.jobs.end()) {
      it->second->reason = "cancel";
      stop = it->second->cancel;
    } else if (dl_.pending.erase(std::string(episodeKey)) > 0) {
      std::erase(dl_.queue, episodeKey);
    }
  }
  if (stop) {
    (*stop)();  // the job drops the download itself
    return base::Ok();
  }
  SONAVEL_ASSIGN_OR_RETURN(auto d, cfg_.Store->GetDownload(ctx, episodeKey));
  // A finished download isn't cancelled; removing it goes through DeleteDownload, which can be
  // undone.
  if (d && d->State == kDownloaded) return base::Ok();
  return dropDownload(ctx, episodeKey);
}

base::Result<void> Service::setState(const base::Context& ctx, std::string_view episodeKey,
                                     std::string_view state) {
  SONAVEL_ASSIGN_OR_RETURN(auto d, cfg_.Store->GetDownload(ctx, episodeKey));
  if (!d) return base::Ok();
  d->State = std::string(state);
  d->Error.clear();
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->UpsertDownload(ctx, *d));
  emitDownload(d->ShowKey, d->EpisodeKey);
  return base::Ok();
}

base::Result<void> Service::dropDownload(const base::Context& ctx, std::string_view episodeKey) {
  std::string show;
  // The show key is needed only for the event, so a failed lookup leaves it empty and the drop
  // goes on. It must be read before the row is deleted.
  if (auto d = cfg_.Store->GetDownload(ctx, episodeKey); d && *d) show = (*d)->ShowKey;
  removeFile(downloadDir() + "/" + std::string(episodeKey) + ".part");
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->DeleteDownload(ctx, episodeKey));
  emitDownload(show, episodeKey);
  return base::Ok();
}

base::Result<std::optional<store::Download>> Service::GetDownload(const base::Context& ctx,
                                                                  std::string_view episodeKey) {
  return cfg_.Store->GetDownload(ctx, episodeKey);
}

// Gives a path only for a finished download whose file exists, and otherwise an empty string. A
// finished row without its file is rewritten as failed, which also lets ResumeDownload fetch the
// episode again.
std::string Service::FilePath(const base::Context& ctx, std::string_view episodeKey) {
  if (cfg_.Downloads.Dir.empty()) return "";
  auto d = cfg_.Store->GetDownload(ctx, episodeKey);
  if (!d || !*d || (*d)->State != kDownloaded || (*d)->FileName.empty()) return "";
  const std::string path = downloadDir() + "/" + (*d)->FileName;
  if (regularFile(path)) return path;
  store::Download missing = **d;
  missing.State = kFailed;
  missing.Error = "file_missing";
  missing.FileName.clear();
  missing.ValidatedAt = 0;
  if (cfg_.Store->UpsertDownload(ctx, missing)) emitDownload(missing.ShowKey, missing.EpisodeKey);
  return "";
}

// ---- Deletion and undo ----

base::Result<Service::UndoFunc> Service::DeleteDownload(const base::Context& ctx,
                                                        std::string_view episodeKey) {
  SONAVEL_ASSIGN_OR_RETURN(auto d, cfg_.Store->GetDownload(ctx, episodeKey));
  if (!d) return UndoFunc([]() -> base::Result<void> { return ErrUnknownEpisode; });
  auto t = std::make_shared<Trashed>();
  t->dl = *d;
  bool fileMissing = false;
  if (!d->FileName.empty()) {
    t->from = downloadDir() + "/" + d->FileName;
    // The file is renamed, not unlinked, so that undo is a rename back within the same directory.
    t->to = t->from + ".trash";
    if (::rename(t->from.c_str(), t->to.c_str()) != 0) {
      // A file that is already gone doesn't stop the deletion of its row. Other errors end the
      // call before the row is touched.
      if (errno != ENOENT) return files::SysError("rename", t->from, errno);
      fileMissing = true;
    }
  }
  if (auto r = cfg_.Store->DeleteDownload(ctx, episodeKey); !r) {
    // The row is still there, so the file gets its old name back and the two agree again.
    if (!t->to.empty() && !fileMissing) ::rename(t->to.c_str(), t->from.c_str());
    return r.error();
  }
  const std::string key(episodeKey);
  AfterFuncFunc after = cfg_.Downloads.AfterFunc;
  if (!after) {
    after = [this](base::Duration delay, std::function<void()> fn) -> std::function<bool()> {
      base::Timer timer = clock_.AfterFunc(delay, std::move(fn));
      return [timer]() mutable { return timer.Stop(); };
    };
  }
  // The entry holds the stop function, which holds the timer and its callback. A strong pointer in
  // that callback would close a cycle and could keep the entry alive; the trash map and the undo
  // function own it instead.
  std::weak_ptr<Trashed> weak = t;
  t->stop = after(kUndoWindow, [this, key, weak] {
    auto entry = weak.lock();
    if (!entry) return;
    {
      std::scoped_lock lock(dl_.mu);
      // The timer and undo may run at the same moment. Whichever sets done first under the mutex
      // wins, so the file is either removed or restored, not both.
      if (entry->done) return;
      entry->done = true;
      // The episode may have been downloaded and deleted again within the window. The pointers are
      // compared so that an old timer leaves the newer entry in the map.
      if (auto it = dl_.trash.find(key); it != dl_.trash.end() && it->second == entry) {
        dl_.trash.erase(it);
      }
    }
    if (!entry->to.empty()) removeFile(entry->to);
  });
  {
    std::scoped_lock lock(dl_.mu);
    dl_.trash[key] = t;
  }
  emitDownload(d->ShowKey, key);
  return UndoFunc([this, key, t, fileMissing]() -> base::Result<void> {
    {
      std::scoped_lock lock(dl_.mu);
      // Covers a second call of the same undo as well as one made after the window has closed.
      if (t->done) return ErrUndoOver;
      t->done = true;
      if (auto it = dl_.trash.find(key); it != dl_.trash.end() && it->second == t) {
        dl_.trash.erase(it);
      }
    }
    if (t->stop) t->stop();
    // A file that was already gone stays gone: the row comes back, and
    // FilePath then records it as missing.
    if (!t->to.empty() && !fileMissing && ::rename(t->to.c_str(), t->from.c_str()) != 0) {
      return files::SysError("rename", t->to, errno);
    }
    // The context of the delete command may have ended by now, so the write uses one that doesn't
    // depend on it. The row returns as it was copied before the deletion.
    SONAVEL_RETURN_IF_ERROR(cfg_.Store->UpsertDownload(base::Context::Background(), t->dl));
    emitDownload(t->dl.ShowKey, t->dl.EpisodeKey);
    return base::Ok();
  });
}

// ---- Start-up recovery ----

base::Result<void> Service::RecoverDownloads(const base::Context& ctx) {
  // Runs before the directory is looked at, so the stored states are dealt with even when no
  // download directory is set or it can't be opened.
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->PauseActiveDownloads(ctx));
  if (cfg_.Downloads.Dir.empty()) return base::Ok();
  const std::string dir = downloadDir();
  DIR* dp = ::opendir(dir.c_str());
  if (!dp) return base::Ok();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dp, ::closedir);
  auto groups = cfg_.Store->Downloads(ctx);
  // Without the list of rows nothing may be removed: keep would be empty, and finished files would
  // be deleted as strays.
  if (!groups) return base::Ok();
  std::set<std::string> keep;
  for (const store::DownloadGroup& g : *groups) {
    for (const store::DownloadRow& r : g.Items) {
      // A partial file is kept for a row in any state, since a paused or failed download resumes
      // from it. Files no row names go, such as a ".trash" file left when the program ended within
      // the undo window.
      keep.insert(r.D.EpisodeKey + ".part");
      if (!r.D.FileName.empty()) keep.insert(r.D.FileName);
    }
  }
  while (struct dirent* e = ::readdir(dp)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || keep.contains(name)) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat judges a symbolic link itself, so a stray link to a directory is unlinked and its
    // target is left alone.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    removeFile(path);
  }
  return base::Ok();
}

// ---- The queue and its jobs ----

void Service::pump() {
  std::scoped_lock lock(dl_.mu);
  // The mutex is held for the whole loop, so a key passes from pending to jobs with no moment in
  // which enqueue could find it in neither. Several slots can be filled in one call.
  while (dl_.jobs.size() < kMaxJobs && !dl_.queue.empty()) {
    const std::string key = dl_.queue.front();
    dl_.queue.erase(dl_.queue.begin());
    dl_.pending.erase(key);
    {
      std::scoped_lock closing(mu_);  // the download mutex first, then mu_
      if (closed_) return;
    }
    // Derived from the service's context, so ending that one stops the jobs too. transfer compares
    // the two to tell a closing program from a user's command.
    auto [jctx, jcancel] = base::WithCancel(ctx_);
    auto job = std::make_shared<DlJob>();
    job->cancel = jcancel;
    dl_.jobs[key] = job;
    wg_.Start("podcasts.download", [this, key, job, jctx = jctx, jcancel = jcancel] {
      runDownloadGuarded(jctx, key, job);
      jcancel();
      DlJob::Again again;
      {
        std::scoped_lock l(dl_.mu);
        if (auto it = dl_.jobs.find(key); it != dl_.jobs.end() && it->second == job) {
          // The job leaves the map before its command is repeated; otherwise enqueue would find
          // the old job and start nothing. Because again is read under the same lock, a request
          // noted while the job was in the map isn't lost.
          dl_.jobs.erase(it);
        }
        again = job->again;
      }
      const base::Context bg = base::Context::Background();
      if (again == DlJob::Again::kDownload) base::Ignore(Download(bg, key));
      if (again == DlJob::Again::kResume) base::Ignore(ResumeDownload(bg, key));
      // This job's slot is free now, so the next waiting episode can start.
      pump();
    });
  }
}

void Service::runDownloadGuarded(const base::Context& jobCtx, const std::string& episodeKey,
                                 const std::shared_ptr<DlJob>& job) {
  try {
    runDownload(jobCtx, episodeKey, job);
  } catch (...) {
    // Whatever broke, the row must not stay "downloading".
    const base::Context bg = base::Context::Background();
    {
      std::scoped_lock lock(dl_.mu);
      // From here on enqueue notes a new request in again instead of taking this job for a running
      // transfer.
      job->finishing = true;
    }
    if (auto d = cfg_.Store->GetDownload(bg, episodeKey); d && *d) {
      store::Download failed = **d;
      failed.State = kFailed;
      failed.Error = "not_playable";
      writeRow(failed);
    }
  }
}

void Service::runDownload(const base::Context& jobCtx, const std::string& episodeKey,
                          const std::shared_ptr<DlJob>& job) {
  // The job's own writes use a context that never ends, so that a paused or
  // cancelled job still records how it ended.
  const base::Context bg = base::Context::Background();
  auto row = cfg_.Store->GetEpisodeRow(bg, episodeKey);
  // A failed lookup is treated like an episode that no longer exists: without the row there is no
  // address to fetch.
  if (!row || !*row) {
    base::Ignore(dropDownload(bg, episodeKey));
    return;
  }
  const store::Episode& ep = (*row)->Ep;
  auto existing = cfg_.Store->GetDownload(bg, episodeKey);
  store::Download d;
  if (existing && *existing) {
    d = **existing;
  } else {
    d.EpisodeKey = episodeKey;
    d.ShowKey = ep.ShowKey;
    d.RequestedAt = nowMS();
  }
  d.State = kDownloading;
  d.Error.clear();
  if (!cfg_.Store->UpsertDownload(bg, d)) return;
  emitDownload(d.ShowKey, episodeKey);

  // transfer changes d as it goes, so the writes below store the byte counts it reached.
  Outcome out = transfer(jobCtx, d, ep.EnclosureURL, ep.EnclosureLength.value_or(0));
  std::string reason;
  {
    std::scoped_lock lock(dl_.mu);
    reason = job->reason;
    job->finishing = true;
  }
  // Tested before the reason, so a pause or cancel that comes after the file is complete doesn't
  // throw it away.
  if (out.code.empty() && !out.ext.empty()) {
    d.State = kDownloaded;
    d.Error.clear();
    d.FileName = d.EpisodeKey + "." + out.ext;
    d.ValidatedAt = nowMS();
    if (cfg_.Store->UpsertDownload(bg, d)) {
      emitDownload(d.ShowKey, episodeKey);
      return;
    }
    // A finished file without a row would be unknown to the rest of the service, so it is removed.
    // The code then goes on below, where a cancel or pause still counts.
    removeFile(downloadDir() + "/" + d.FileName);
    d.FileName.clear();
    d.ValidatedAt = 0;
    out = Outcome{"no_space"};
  }
  if (reason == "cancel") {
    base::Ignore(dropDownload(bg, episodeKey));
    return;
  }
  if (reason == "pause" || out.paused) {
    d.State = kPaused;
    d.Error.clear();
  } else {
    d.State = kFailed;
    // An empty code means the transfer was stopped without a failure of its own; if no reason
    // explains that, it is recorded as "network".
    d.Error = out.code.empty() ? "network" : out.code;
  }
  base::Ignore(cfg_.Store->UpsertDownload(bg, d));
  emitDownload(d.ShowKey, episodeKey);
}

// One transfer into the partial file, then the finished file. Reads the
// answer in 64 KiB chunks and saves progress at most every 256 KiB or
// 300 ms.
Service::Outcome Service::transfer(const base::Context& jobCtx, store::Download& d,
                                   const std::string& address, int64_t announced) {
  const std::string dir = downloadDir();
  if (!files::MkdirAll(dir, 0700)) return Outcome{"no_space"};
  const std::string part = dir + "/" + d.EpisodeKey + ".part";
  int64_t present = sizeOf(part);
  // A first check against the length given in the feed, before any request. It is repeated once
  // the answer states its own length.
  if (lowSpace(announced, present)) return Outcome{"no_space"};

  const base::Duration idle =
      cfg_.Downloads.IdleTimeout > base::Duration::zero() ? cfg_.Downloads.IdleTimeout : kIdle;
  const int64_t spaceCheck =
      cfg_.Downloads.spaceCheckBytes > 0 ? cfg_.Downloads.spaceCheckBytes : kSpaceCheckBytes;
  const OpenPartFunc open = cfg_.Downloads.openPart ? cfg_.Downloads.openPart : openFile;

  // A network failure or a silence while the job goes on is the job's
  // failure; the program closing pauses it; a user's pause or cancel leaves
  // the decision to the job's reason.
  auto interrupted = [&](std::string code) {
    if (!jobCtx.Done()) return Outcome{std::move(code)};
    if (ctx_.Done()) return Outcome{"", "", true};
    return Outcome{};
  };
  // For endings after which the partial file can't be built on. Network failures return without
  // it, so that a later resume can use the bytes already there.
  auto removed = [&](std::string code) {
    removeFile(part);
    d.BytesDone = 0;
    return Outcome{std::move(code)};
  };

  Outcome ans;
  for (int attempt = 0;; ++attempt) {
    auto [rctx, rcancel] = base::WithCancel(jobCtx);
    // The idle timer cancels only this request's context. jobCtx stays live, and so interrupted
    // can tell a silent server from a stopped job.
    base::Timer timer = clock_.AfterFunc(idle, [c = rcancel] { c(); });
    http::Request req{.url = address};
    // The offset is the number of bytes held: with 1000 present, "bytes=1000-" asks for the 1001st
    // byte onward.
    if (present > 0) req.headers.Set("Range", "bytes=" + std::to_string(present) + "-");
    auto resp = downloadClient().RoundTrip(rctx, std::move(req));
    if (!resp) {
      timer.StopAndWait();
      rcancel();
      return interrupted("network");
    }

    // Receiving one answer.
    ans = [&]() -> Outcome {
      const int status = resp->status;
      if (status == 200) {
        // A 200 answer carries the whole file even if a range was asked for, so the old bytes go;
        // appending to them would repeat the start.
        if (present > 0) {
          removeFile(part);
          present = 0;
        }
      } else if (status == 206) {
        auto start = rangeStart(resp->headers.Get("Content-Range"));
        // The range must begin exactly where the partial file ends, or the joined file would have
        // a gap or an overlap.
        if (!start || *start != present) return removed("http_status");
      } else if (status == 416) {
        // The server can't serve the range, perhaps because the file has become shorter. One more
        // request goes out without a Range; a second 416 is a failure.
        if (attempt == 0 && present > 0) {
          removeFile(part);
          present = 0;
          return Outcome{"", "", false, true};
        }
        return removed("http_status");
      } else {
        return Outcome{"http_status"};
      }
      // A partial answer states only the length of the rest: 3 MB present and 7 MB announced make
      // 10 MB expected. Zero means the length is unknown and turns off the checks that depend on
      // it.
      const int64_t expected = resp->contentLength >= 0 ? resp->contentLength + present : 0;
      if (expected > kMaxSize) return removed("too_large");
      // The partial file stays here, unlike in the space check during the transfer, so a retry can
      // go on from it.
      if (expected > 0 && lowSpace(expected, present)) return Outcome{"no_space"};

      const int flags = O_WRONLY | O_CREAT | (present > 0 ? O_APPEND : O_TRUNC);
      auto file = open(part, flags, 0600);
      if (!file) return Outcome{"no_space"};
      // Closes the file however the lambda ends, and so before the rename further down.
      struct Closer {
        PartFile& f;
        ~Closer() { base::Ignore(f.Close()); }
      } closer{**file};

      d.BytesDone = present;
      d.BytesTotal = expected;
      std::string sniff;
      // When resuming, the stream starts in the middle of the file, so the first bytes come from
      // disk. With 300 bytes present, the stream adds the other 724.
      if (present > 0) sniff = readHead(part, kSniff);
      int64_t written = present, sinceCheck = 0, sinceSave = 0;
      int64_t lastSave = nowMS();
      bool sniffed = false;
      std::string buf(kChunk, '\0');
      for (;;) {
        auto n = resp->body.Read(std::span<char>(buf.data(), buf.size()));
        if (!n) return interrupted("network");
        if (*n == 0) break;
        // Restarted with each chunk, so the limit applies to silence and not to the length of the
        // whole transfer.
        timer.Reset(idle);
        std::string_view chunk(buf.data(), *n);
        if (sniff.size() < kSniff) {
          sniff.append(chunk.substr(0, kSniff - sniff.size()));
        }
        // A wrong type is caught at the first 1024 bytes, before the rest is fetched. A shorter
        // file doesn't get here and is judged after the loop.
        if (!sniffed && sniff.size() >= kSniff) {
          sniffed = true;
          if (sniffAudio(sniff).empty()) return removed("wrong_type");
        }
        if (!(*file)->Write(chunk)) return removed("no_space");
        written += static_cast<int64_t>(*n);
        sinceCheck += static_cast<int64_t>(*n);
        sinceSave += static_cast<int64_t>(*n);
        // Needed beside the earlier check on the announced size, because an answer may give no
        // length.
        if (written > kMaxSize) return removed("too_large");
        if (sinceCheck >= spaceCheck) {
          sinceCheck = 0;
          // With an unknown length, expected is 0 and this asks only that the 200 MiB spare still
          // be free.
          if (lowSpace(expected, written)) return removed("no_space");
        }
        d.BytesDone = written;
        if (sinceSave >= kSaveBytes || nowMS() - lastSave >= kSaveMS) {
          sinceSave = 0;
          lastSave = nowMS();
          writeRow(d);
        }
      }
      // Catches an answer that ended early without a read error.
      if (expected != 0 && expected != written) return removed("size_mismatch");
      std::string ext = sniffAudio(sniff);
      if (ext.empty()) return removed("wrong_type");
      d.BytesDone = d.BytesTotal = written;
      return Outcome{"", std::move(ext)};
    }();
    timer.StopAndWait();
    rcancel();
    resp->body.Close();
    if (!ans.retry) break;
  }
  // Whatever ended the transfer has already dealt with the partial file, so only a complete one
  // with a known type goes on.
  if (!ans.code.empty() || ans.paused || ans.ext.empty()) return ans;

  const std::string name = d.EpisodeKey + "." + ans.ext;
  const std::string final = dir + "/" + name;
  // Both names lie in one directory, so the finished name appears in a single step with the full
  // content. The probe then sees the file under its real extension.
  if (::rename(part.c_str(), final.c_str()) != 0) return Outcome{"no_space"};
  if (cfg_.Downloads.Probe) {
    base::Result<void> probed;
    try {
      probed = cfg_.Downloads.Probe(final);
    } catch (...) {
      probed = base::Error(ErrProbePanicked);
    }
    if (!probed) {
      removeFile(final);
      d.BytesDone = 0;
      return Outcome{"not_playable"};
    }
  }
  return ans;  // the job records the finished row
}

}  // namespace sonavel::podcasts
